/*
 * Copies at most n bytes, padding with NULs.
 */
#include <stddef.h>

extern "C" char *strncpy(char *dst, const char *src, size_t n)
{
    char *d = dst;
    for (; n && *src; n--)
        *d++ = *src++;
    // With n or more bytes in src, no terminator is written.
    for (; n; n--)
        *d++ = '\0';
    return dst;
}
