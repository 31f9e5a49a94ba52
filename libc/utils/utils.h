#ifndef MX_LIBC_UTILS_UTILS_H
#define MX_LIBC_UTILS_UTILS_H
// The smallest layer of the library: the one diagnostic form for failed system calls,
// line-end trimming, and the assertion stop that every module uses for its invariants.

// Writes "file:line: " to standard error, then msg, ": " and the system's text for the
// current errno, as perror does (a null or empty msg gives the system's text alone).
// file is the reporting source's name without extension ("utils/mmap"), line the call's.
void my_perror(const char *file, int line, const char *msg);

// Removes every newline and carriage return at the end of s, in place.
// Returns 1 when the end moved, else 0. A null s fails the assertion "s".
int chomp(char *s);

// Stops the process after writing "file:line: func: Assertion `expr' failed." to standard
// error. file is the source name as diagnostics give it ("utils/lines"), not __FILE__.
[[noreturn]] void my_assert_fail(const char *file, int line, const char *func, const char *expr);

// MY_ASSERT("utils/lines", n > 1) checks an invariant and names the source, the line of the
// check, the function and the expression's text; MY_ASSERT_AT also fixes the line number.
#define MY_ASSERT_AT(file, line, expr)                                                             \
    ((expr) ? (void)0 : my_assert_fail((file), (line), __func__, #expr))
#define MY_ASSERT(file, expr) MY_ASSERT_AT(file, __LINE__, expr)

#endif
