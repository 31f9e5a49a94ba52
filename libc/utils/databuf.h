#ifndef MX_LIBC_UTILS_DATABUF_H
#define MX_LIBC_UTILS_DATABUF_H
// The growable data buffer: bytes gathered piece by piece in memory chunks and pulled up
// into one block at the end. Its code lives beside the line arrays it is built on.
// Memory that cannot be had ends the process ("out of memory", xalloc.h).
#include <stdint.h>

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
char **data_append(char **space, const void *str, int len, int gift);

// data_append of the characters of str, without its NUL.
char **str_append(char **space, const char *str, int gift);

// Total bytes appended; 0 for a null buffer.
uint32_t data_length(char **space);

// Consumes the buffer and returns one new heap block of all its bytes in order, with a NUL
// after them when null is set; stores their number through bytep when given. A null
// buffer gives a new empty string when null is set, else a null pointer.
char *_pullup(uint32_t *bytep, char **space, int null);

#endif
