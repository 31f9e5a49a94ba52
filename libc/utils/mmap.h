#ifndef MX_LIBC_UTILS_MMAP_H
#define MX_LIBC_UTILS_MMAP_H
// A run of bytes with a cursor: a whole file mapped by mopen, or a caller's memory range
// wrapped by mrange. Invariants: mmap <= where <= end and end == mmap + size; an empty run
// has size 0, null pointers and no mapping. Records are zero-filled heap blocks released
// only by mclose; the bytes of a mopen record stay valid until then.

struct mmap {
    char *mmap;         // first byte of the run; null for an empty run
    unsigned int size;  // number of bytes in the run
    char *where;        // the cursor: next byte to be looked at
    char *end;          // one past the last byte; null for an empty run
    int flags;          // MMAP_OWNED: unmap and close in mclose; MMAP_BINARY: mode had 'b'
    int fd;             // descriptor of the mapped file while the map lives, or -1
};
typedef struct mmap MMAP;

enum { MMAP_OWNED = 1, MMAP_BINARY = 2 };

// Maps the whole of file, shared: read-write when mode begins with 'w' (changes reach the
// file), else read-only. A directory, device or empty file gives an empty run. Failure
// reports "utils/mmap:35:" (open), ":40:" (status) or ":67:" (map) with file and the
// system's text, and returns null with nothing left open. A file whose size does not fit
// the size field is refused at the map step with EFBIG.
MMAP *mopen(const char *file, const char *mode);

// A record over the caller's bytes [start, stop), which must outlive it; start == stop
// gives an empty run. A mode beginning with 'b' sets MMAP_BINARY.
MMAP *mrange(char *start, char *stop, const char *mode);

// Unmaps and closes what the record owns, then frees it. Nothing for null.
void mclose(MMAP *m);

// The byte at the cursor as a signed char value (so 255 reads as -1), or -1 at the end.
// The cursor does not move. A null record fails the assertion "m".
int mpeekc(MMAP *m);

unsigned int msize(MMAP *m);

// Sets the cursor to mmap + off. Offsets below 0 or above size are clamped to the run, so
// the cursor never leaves it. A null record fails the assertion "m".
void mseekto(MMAP *m, long off);

// The cursor's offset, where - mmap. A null record fails the assertion "m".
long mtell(MMAP *m);

// Compares the line at the cursor with sf, one text line ending in a newline; "\r\n" on
// either side matches a bare newline. Returns 1 (equal; cursor moved past the newline),
// 2 (the run's unterminated last line equals sf; cursor at the end), 3 (different),
// 4 (run at its end, sf null or empty), 5 (sf null or empty), 6 (run at its end, sf not
// empty); only 1 and 2 move the cursor. An sf without its newline never matches (3).
// A NUL byte met on both sides before the newline fails the assertion "*g && *s".
int mcmp(MMAP *gf, const char *sf);

#endif
