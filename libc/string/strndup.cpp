#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern "C" char *strncpy(char *dst, const char *src, size_t n);

// Always n + 1 bytes, the string's first n bytes padded with NULs. Null when memory is
// exhausted, and for an n so large that n + 1 wraps around to a tiny allocation.
extern "C" char *strndup(const char *s, size_t n)
{
    if (n + 1 == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    char *copy = static_cast<char *>(malloc(n + 1));
    if (!copy)
        return nullptr;
    strncpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}
