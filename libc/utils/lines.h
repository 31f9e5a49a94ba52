#ifndef MX_LIBC_UTILS_LINES_H
#define MX_LIBC_UTILS_LINES_H
// A line array is one heap block of pointer-sized slots: slot 0 holds the capacity N,
// slots 1..k the entries (never null, no gaps), the rest null. The null pointer is the
// empty array. The array never owns its entries: whoever removes them says, through a
// freep function, whether they are released.

// ---- line arrays ----

#include <stdint.h>

// Entry release function given to the operations that remove entries (free, or null).
typedef void (*lines_freep)(void *);

// The count cache: the entry count of one array, so that filling it needs no scans.
// addLine_lastp is the cached array, the all-ones address when none is; addLine_lasti its
// number of entries. Only addLine and popLine keep it exact; allocLines, freeLines,
// removeLineN and every removal of removeLine clear it.
extern char **addLine_lastp;
extern int addLine_lasti;

// Returns a new zero-filled array of n slots (room for n - 1 entries) and clears the count
// cache. n below 2 fails the assertion "n > 1"; an exhausted heap fails "space".
char **allocLines(int n);

// Appends line (any non-null pointer; the array takes the pointer itself) and returns the
// array, which may have moved: callers always store the result back. A null array starts
// at 16 slots and a full one doubles first, so addLine(space, 0) yields an array that has
// a free slot.
char **addLine(char **space, void *line);

// Number of entries, which is also the index of the last one; 0 for a null array.
int nLines(char **space);

// Reverses the order of the entries in place.
void reverseLines(char **space);

// qsort comparators over two slots. string_sort: strcmp of the strings. number_sort: the
// strings read as base-10 integers the way strtol does (no digits: 0; clamped to the
// 32-bit range), ties broken by string_sort.
int string_sort(const void *a, const void *b);
int number_sort(const void *a, const void *b);

// Sorts the entries with qsort and compar (string_sort when null).
void sortLines(char **space, int (*compar)(const void *, const void *));

// Sorts with string_sort and removes each entry equal to the one before it, passing the
// removed ones to freep when given; the first of each run of equal strings stays.
void uniqLines(char **space, lines_freep freep);

// 1 when both arrays are non-null and hold equal strings in the same order, else 0.
int sameLines(char **p, char **p2);

// Passes every entry to freep when given, then frees the block and clears the count
// cache. Nothing for a null array.
void freeLines(char **space, lines_freep freep);

// Removes every entry whose string equals s, keeping the order of the others and passing
// each removed entry to freep when given. Returns the number removed.
int removeLine(char **space, const char *s, lines_freep freep);

// Removes slot rm (passed to freep when given, even when null) and moves later entries
// down one slot. space must be a real array and 0 < rm < capacity (assertions "rm > 0",
// "rm < (int)(long)space[0]").
void removeLineN(char **space, int rm, lines_freep freep);

// Removes the last entry and returns it, now the caller's; null for a null or empty array.
void *popLine(char **space);

// Appends a heap copy of each line of file, without its newline and the carriage returns
// just before it, and returns the array. A null name or a file that cannot be opened
// leaves space as it was, silently. Lines of any length are read whole, and a last line
// without a newline is kept as it stands.
char **file2Lines(char **space, const char *file);

// Writes each entry and a newline to file, created or truncated. Returns 0, or -1 when
// file is null, cannot be opened, or a write or the close fails. A null array gives an
// empty file.
int lines2File(char **space, const char *file);

// Returns a new heap string of the entries with sep between them (nothing when sep is
// null); null for a null array or one without entries. Exits with status 1 after a
// diagnostic when the result cannot be allocated.
char *joinLines(const char *sep, char **space);

// Appends a heap copy of each run of characters not in delim; runs of delimiters never
// make empty pieces. Returns tokens (still null when it was and nothing was found).
char **splitLine(const char *line, const char *delim, char **tokens);

// Appends a heap copy of each line of the text: the text before each newline, less its
// trailing carriage returns, then what follows the last newline when anything does. The
// empty text gives one empty line. Returns tokens, unchanged for a null line.
char **splitLineToLines(const char *line, char **tokens);

// ---- growable data buffer ----
// A data buffer is a line array (null until its first byte) whose slot 1 holds a dinfo
// header and whose slots 2..len[1] hold memory chunks in append order. The buffer owns
// the header and every chunk, handed-over blocks included; _pullup releases them all.
struct dinfo {
    char *buf;        // current chunk that small pieces go into; null when there is none
    uint32_t buflen;  // allocated size of the current chunk
    uint32_t left;    // bytes still free at its end
    uint32_t bytes;   // total bytes appended
    // One value per slot of the array: len[0] the capacity it was sized for, len[1] the
    // slot of the last chunk (1 while there is none), len[i] the bytes used in chunk i.
    uint16_t len[];
};

// Appends len bytes (0 to 65535; "len < 64<<10") of str and returns the buffer, which may
// have moved. With gift non-zero the heap block str becomes the buffer's: the caller must
// not touch it again. A buffer holds at most 32766 chunks, as far as the 16-bit slot
// numbers reach; a piece that needs one more fails the assertion "s->len[1] < 32767".
// Exits with status 1 after a diagnostic when memory runs out.
char **data_append(char **space, const void *str, int len, int gift);

// data_append of the characters of str, without its NUL.
char **str_append(char **space, const char *str, int gift);

// Total bytes appended; 0 for a null buffer.
uint32_t data_length(char **space);

// Consumes the buffer and returns one new heap block of all its bytes in order, with a NUL
// after them when null is set; stores their number through bytep when given. A null
// buffer gives a new empty string when null is set, else a null pointer.
char *_pullup(uint32_t *bytep, char **space, int null);

// ---- command splitting and quoting ----

// A token list is a line array of heap strings in command-line order. Each token is
// followed in memory by its NUL and one kind byte: SHELL_WORD for an argument,
// SHELL_OPERATOR for "|", "<", ">", ">>", "N<", "N>", "N>&M" or "N<&M". Only that byte
// tells a quoted "|" (a word) from a pipe. Release a list with freeLines(list, free).
enum { SHELL_WORD = 0, SHELL_OPERATOR = 1 };

// What shellSplitTokens found wrong with a line; 0 when nothing.
enum { SHELLSPLIT_OK = 0, SHELLSPLIT_SQUOTE, SHELLSPLIT_DQUOTE, SHELLSPLIT_UNHANDLED };

// Cuts line into tokens by the fixed grammar (quotes, backslash, pipes, redirections) and
// stores the list, null when the line holds no token, through tokens. Returns SHELLSPLIT_OK,
// or the kind of syntax error with *tokens null and nothing left allocated.
int shellSplitTokens(const char *line, char ***tokens);

// shellSplitTokens for callers that cannot go on after a syntax error: returns the list
// (null for an empty or blank line), or prints the error with the whole line to standard
// error and exits with status 1.
char **shellSplit(const char *line);

// Returns a new heap string that shellSplit reads back as exactly one word equal to in:
// in itself when it holds no special character, else in double quotes with a backslash
// before every double quote and backslash. The empty string becomes "" (two quotes).
char *shellquote(const char *in);

#endif
