/*
 * Measures the leading run of s made up of bytes from set.
 */
#include <stddef.h>

extern "C" size_t strspn(const char *s, const char *set)
{
    // A table by byte value, so set is scanned just once.
    bool in[256] = {};
    for (; *set; set++)
        in[static_cast<unsigned char>(*set)] = true;
    size_t n = 0;
    while (s[n] && in[static_cast<unsigned char>(s[n])])
        n++;
    return n;
}
