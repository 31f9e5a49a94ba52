#ifndef MX_LIBC_UTILS_FD_H
#define MX_LIBC_UTILS_FD_H
// The library's own holder of an open descriptor, for its sources and the programs built
// on it: no interface hands it out. It closes the descriptor on every return path. A
// descriptor that was written to is closed with close() instead, whose result counts: a
// file system may report only there that the data did not arrive (a full quota, a
// network file system).
#include <unistd.h>

#include <utility>

namespace mxutil {

struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int d) : fd(d) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Closes the descriptor now. Returns close's result: 0, or -1 with errno set. The
    // descriptor is gone either way, so the holder is empty afterwards.
    int close() { return ::close(std::exchange(fd, -1)); }

    // Hands the descriptor over to the caller, who closes it from now on.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace mxutil

#endif
