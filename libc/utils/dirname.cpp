/*
 * The name is scanned from its end and cut with NULs in place; the allocating form does this to a
 * private copy.
 */
#include "libc/utils/dirname.h"

#include "libc/utils/xalloc.h"

#include <cstdlib>
#include <cstring>

namespace {
const char kDot[] = ".";
const char kRoot[] = "/";
}  // namespace

char *dirname(char *path)
{
    size_t n = strlen(path);
    if (n == 0)
        return const_cast<char *>(kDot);
    while (n > 0 && path[n - 1] == '/')
        n--;
    if (n == 0)
        return const_cast<char *>(kRoot);
    // 'a/b//' is now 'a/b'; the next scans take n to 2, then 1, leaving 'a'.
    path[n] = '\0';
    while (n > 0 && path[n - 1] != '/')
        n--;
    if (n == 0)
        return const_cast<char *>(kDot);
    while (n > 0 && path[n - 1] == '/')
        n--;
    path[n] = '\0';
    return n ? path : const_cast<char *>(kRoot);
}

char *dirname_alloc(const char *path)
{
    char *copy = xstrdup(path);
    char *d = dirname(copy);
    if (d == copy)
        return copy;
    // d is a constant here, not part of copy.
    free(copy);
    return xstrdup(d);
}
