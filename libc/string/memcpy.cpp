#include <stddef.h>
#include <stdint.h>

// Words are read and written through a may_alias type: the bytes may belong to objects of
// any type, and the optimiser must not reorder these accesses around theirs.
typedef uint32_t __attribute__((__may_alias__)) word;

// Copies as memmove does: forward when the destination lies below the source, backward
// otherwise, so overlapping areas come out right in either direction.
extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);

    if (n == 0 || da == sa)
        return dst;
    // Equally misaligned addresses are aligned byte by byte first, which takes 1 to 3
    // bytes; copies of up to 3 bytes forward and 4 backward skip that and go byte by byte.
    // Either bound keeps the aligning loop within n, and a 4-byte copy reaches no whole
    // word in either direction, so the bounds differ for that one length, in speed only.
    if (da < sa) {
        if ((da | sa) & 3) {
            if (((da ^ sa) & 3) || n <= 3) {
                while (n--)
                    *d++ = *s++;
                return dst;
            }
            for (; reinterpret_cast<uintptr_t>(d) & 3; n--)
                *d++ = *s++;
        }
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        while (n--)
            *d++ = *s++;
    } else {
        d += n;
        s += n;
        da += n;
        sa += n;
        if ((da | sa) & 3) {
            if (((da ^ sa) & 3) || n <= 4) {
                while (n--)
                    *--d = *--s;
                return dst;
            }
            for (; reinterpret_cast<uintptr_t>(d) & 3; n--)
                *--d = *--s;
        }
        for (; n >= 4; n -= 4) {
            d -= 4;
            s -= 4;
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        }
        while (n--)
            *--d = *--s;
    }
    return dst;
}
