/*
 * Compares at most n bytes, as unsigned values.
 */
#include <stddef.h>

extern "C" int strncmp(const char *a, const char *b, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    if (n == 0)
        return 0;
    // Stops on the nth byte, leaving it to the return: n = 1 compares one pair.
    while (--n && *p && *p == *q) {
        p++;
        q++;
    }
    return *p - *q;
}
