#include <stddef.h>
#include <stdlib.h>

extern "C" size_t strlen(const char *s);
extern "C" void *memcpy(void *dst, const void *src, size_t n);

// Null when memory is exhausted (errno ENOMEM, from malloc).
extern "C" char *strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, s, n);
    return copy;
}
