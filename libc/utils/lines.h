#ifndef MX_LIBC_UTILS_LINES_H
#define MX_LIBC_UTILS_LINES_H
// A line array is one heap block of pointer-sized slots: slot 0 holds the capacity N,
// slots 1..k the entries (never null, no gaps), the rest null. The null pointer is the
// empty array. The array never owns its entries: whoever removes them says, through a
// freep function, whether they are released. An allocation that fails ends the process
// ("out of memory", xalloc.h): no entry is ever dropped for want of memory.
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
// cache. n below 2 fails the assertion "n > 1".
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
// null); null for a null array or one without entries.
char *joinLines(const char *sep, char **space);

// Appends a heap copy of each run of characters not in delim; runs of delimiters never
// make empty pieces. Returns tokens (still null when it was and nothing was found).
char **splitLine(const char *line, const char *delim, char **tokens);

// Appends a heap copy of each line of the text: the text before each newline, less its
// trailing carriage returns, then what follows the last newline when anything does. The
// empty text gives one empty line. Returns tokens, unchanged for a null line.
char **splitLineToLines(const char *line, char **tokens);

#endif
