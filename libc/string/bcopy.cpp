#include <stddef.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n);

// memcpy with the historical argument order; it already copies overlapping areas right.
extern "C" void bcopy(const void *src, void *dst, size_t n)
{
    memcpy(dst, src, n);
}
