#include "libc/utils/spawnvpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libc/utils/fd.h"
#include "libc/utils/spawn.h"
#include "libc/utils/utils.h"

namespace {

constexpr const char *kPipeCheck[3] = {"p0[0] > 1", "p1[0] > 1", "p2[0] > 1"};
constexpr const char *kCopyCheck[3] = {"old0 > 0", "old1 > 0", "old2 > 0"};

void check(bool ok, int line, const char *text)
{
    if (!ok)
        my_assert_fail("utils/spawnvpio", line, "spawnvpio", text);
}

}  // namespace

int spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[])
{
    int *want[3] = {fd0, fd1, fd2};
    mxutil::Fd mine[3];         // the caller's end of each pipe, handed over on success
    int old[3] = {-1, -1, -1};  // the caller's own descriptor N while the child's end is on it
    int pid = -1;
    int n;

    for (n = 0; n < 3; n++) {
        if (!want[n])
            continue;
        int p[2];
        // Both ends are close-on-exec; the one moved onto N loses the flag in dup2.
        if (pipe2(p, O_CLOEXEC) < 0) {
            my_perror("utils/spawnvpio", 35, "pipe");
            break;
        }
        check(p[0] > 1, __LINE__, kPipeCheck[n]);
        old[n] = fcntl(n, F_DUPFD_CLOEXEC, 3);  // never onto 0 to 2, which are being moved
        check(old[n] > 0, __LINE__, kCopyCheck[n]);
        int theirs = n == 0 ? p[0] : p[1];
        mine[n].fd = n == 0 ? p[1] : p[0];
        int rc = dup2(theirs, n);
        check(rc != -1, __LINE__, "rc != -1");
        close(theirs);
    }
    // A pipe that could not be made leaves the streams before it redirected: they are
    // put back below and the call fails without starting anything.
    const bool allMade = n == 3;
    if (allMade)
        pid = mx_spawnvp(SPAWN_NOWAIT, av[0], av);

    int err = errno;
    for (n = 0; n < 3; n++) {
        if (!want[n])
            continue;
        if (old[n] >= 0) {
            int rc = dup2(old[n], n);
            check(rc != -1, __LINE__, "rc != -1");
            close(old[n]);
        }
        if (pid < 0 && mine[n].fd >= 0)
            mine[n].close();
        *want[n] = mine[n].release();
    }
    errno = err;
    return pid;
}
