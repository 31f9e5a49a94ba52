/*
 * Repeats write on the unwritten rest until len reaches zero or a call fails.
 */
#include "libc/utils/writeall.h"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        // Interrupted before any byte was taken, so p and len stay as they are.
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -1;
        // A write that takes nothing would be retried forever.
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}
