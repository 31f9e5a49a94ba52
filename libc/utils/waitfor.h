#ifndef MX_LIBC_UTILS_WAITFOR_H
#define MX_LIBC_UTILS_WAITFOR_H
// Waiting for one child of the library's own, for its sources only: no interface hands
// it out. The library installs no signal handler, but its caller may, and a signal that
// arrives while a child runs must not lose that child's status.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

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

}  // namespace mxutil

#endif
