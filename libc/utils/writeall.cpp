#include "libc/utils/writeall.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        // A descriptor left non-blocking by whoever shares it refuses while its reader
        // lags; its data is only late, not lost.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd room = {fd, POLLOUT, 0};
            if (poll(&room, 1, -1) < 0 && errno != EINTR)
                return -1;
            continue;
        }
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
