#include <stddef.h>
#include <stdint.h>

// The word is stored through a may_alias type: the area may hold objects of any type.
typedef uint32_t __attribute__((__may_alias__)) word;

extern "C" void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    unsigned char b = static_cast<unsigned char>(c);

    // Short areas cost more to align than to fill byte by byte.
    if (n <= 11) {
        while (n--)
            *d++ = b;
        return dst;
    }
    word w = b * 0x01010101u;
    for (; reinterpret_cast<uintptr_t>(d) & 3; n--)
        *d++ = b;
    for (; n >= 4; n -= 4, d += 4)
        *reinterpret_cast<word *>(d) = w;
    while (n--)
        *d++ = b;
    return dst;
}
