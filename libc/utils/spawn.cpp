#include "libc/utils/spawn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "libc/utils/utils.h"
#include "libc/utils/waitfor.h"
#include "libc/utils/which.h"

void (*spawn_preHook)(int flags, char *const av[]) = nullptr;

namespace {

constexpr int kCloseBelow = 100;  // the child closes every descriptor under this number

}  // namespace

int mx_spawnvp(int flags, const char *cmdname, char *const av[])
{
    char *full = which(cmdname);
    if (!full)
        return -1;
    if (spawn_preHook)
        spawn_preHook(flags, av);

    bool detach = flags & SPAWN_DETACH;
    bool newSession = detach && !getenv("_NO_SETSID");
    pid_t pid = fork();
    if (pid == 0) {
        if (newSession)
            setsid();
        // The child must not hold the caller's other descriptors: a pipe end kept open
        // here would keep a reader from ever seeing end of file.
        for (int fd = detach ? 0 : 3; fd < kCloseBelow; fd++)
            close(fd);
        execv(full, av);
        my_perror("utils/spawn", 43, full);
        _exit(19);  // not exit: the caller's stdio buffers must not be flushed twice
    }
    int saved = errno;
    free(full);
    errno = saved;
    if (pid < 0)
        return -1;
    if (flags & (SPAWN_NOWAIT | SPAWN_DETACH))
        return pid;

    return mxutil::waitFor(pid);
}
