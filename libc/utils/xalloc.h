#ifndef MX_LIBC_UTILS_XALLOC_H
#define MX_LIBC_UTILS_XALLOC_H
// Memory that is there or ends the process: the library's one answer to an exhausted
// heap. A caller of these never sees a null result, so no entry, line or name can go
// missing silently. On failure they write "utils/xalloc:N: out of memory" (N names the
// routine) to standard error and end the process with status 1.
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

// malloc, calloc and realloc that never return null; a size of 0 still gives a block.
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);

// A new heap copy of s, and of at most n bytes of s (always NUL-terminated).
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);

// getline that ends the process when the line cannot be held; -1 only at the end of the
// file or after a read error (errno set), as getline.
ssize_t xgetline(char **line, size_t *size, FILE *f);

// The same ending for what learns of an exhausted heap otherwise: the C++ runtime's
// std::bad_alloc (xnewFailed, number 16), and a thread that cannot be started for want of
// memory (xthreadFailed, number 17). The shipped programs' terminate handler calls them.
[[noreturn]] void xnewFailed(void);
[[noreturn]] void xthreadFailed(void);

// Says that the process is already ending (called from an exit handler or on the way to
// a signal's default action): from now on the family ends with _exit(1), because calling
// exit again from inside exit is undefined.
void xexiting(void);

#endif
