#ifndef MX_LIBC_UTILS_WAITFOR_H
#define MX_LIBC_UTILS_WAITFOR_H
// Waiting for one child, without a limit or until a deadline. The library installs no
// signal handler, but its caller may, and a signal that arrives while a child runs must
// not lose that child's status. The wait with a deadline needs no thread, no alarm and no
// handler of its own, so that a program that wakes now and then (to draw its progress)
// can call it in a loop.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace mxutil {

// Waits until the child pid ends, waiting again after EINTR, and returns its raw wait
// status; -1 when it cannot be waited for (errno from waitpid).
inline int waitFor(pid_t pid)
{
    int status;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? status : -1;
}

// The monotonic clock (CLOCK_MONOTONIC) in milliseconds: the clock of waitForUntil.
inline long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the child pid ends or monotonicMs() reaches deadlineMs, whichever comes
// first, going on after EINTR. Returns 1 when it ended (reaped; *status its raw wait
// status), 0 at the deadline (the child goes on, unreaped), -1 with errno when it cannot
// be waited for. It sleeps in poll on a pidfd of the child; where the kernel has none
// (before Linux 5.3) or no descriptor is left, it looks at the child every 10 ms.
inline int waitForUntil(pid_t pid, int *status, long long deadlineMs)
{
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    int result;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            result = 1;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result = -1;
            break;
        }
        const long long left = deadlineMs - monotonicMs();
        if (left <= 0) {
            result = 0;
            break;
        }
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        } else {
            const long long ms = std::min<long long>(left, 10);
            struct timespec ts = {0, static_cast<long>(ms * 1000000)};
            nanosleep(&ts, nullptr);
        }
    }
    if (fd >= 0) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return result;
}

}  // namespace mxutil

#endif
