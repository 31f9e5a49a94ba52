/*
 * The join happens inside buf: first goes in, is trimmed there, and second is appended at n.
 */
#include "libc/utils/concat_path.h"

#include <cstring>

void concat_path(char *buf, const char *first, const char *second)
{
    if (!first || !*first) {
        const char *s = second ? second : "";
        memmove(buf, s, strlen(s) + 1);
        return;
    }
    if (buf != first)
        memmove(buf, first, strlen(first) + 1);
    if (!second || !*second)
        return;
    size_t n = strlen(buf);
    // A lone '.' stays, but '/.' shrinks to '/', so 'b' then gives '/b'.
    if (n > 1 && buf[n - 2] == '/' && buf[n - 1] == '.')
        buf[--n] = '\0';
    if (*second == '/')
        second++;
    if (buf[n - 1] != '/')
        buf[n++] = '/';
    strcpy(buf + n, second);
}
