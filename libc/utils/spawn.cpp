#include "libc/utils/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "libc/utils/utils.h"
#include "libc/utils/waitfor.h"
#include "libc/utils/which.h"

void (*spawn_preHook)(int flags, char *const av[]) = nullptr;
const sigset_t *spawn_holdSignals = nullptr;
void (*spawn_started)(pid_t pid) = nullptr;

namespace {

constexpr int kCloseBelow = 100;  // the child closes every descriptor under this number

// In the child, before the held signals are let through: a handler of the caller's would
// take a pending signal and let the exec go on as if none had come.
void defaultHeldSignals(const sigset_t *held)
{
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa {};
        if (sigismember(held, sig) == 1 && sigaction(sig, nullptr, &sa) == 0 &&
            sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)
            signal(sig, SIG_DFL);
    }
}

// Made before the fork: the child writes the exec's errno into it, and the write end
// closes on a successful exec, so the caller reads either that errno or end of file. A
// pipe that cannot be made (no descriptors left) leaves the exit code 19 as the only sign.
struct ExecReport {
    int fd[2] = {-1, -1};
    ExecReport()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~ExecReport()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // In the caller: the exec's errno, or 0 when the program runs (or nothing is known).
    int failure()
    {
        if (fd[0] < 0)
            return 0;
        close(fd[1]);
        fd[1] = -1;
        int err = 0;
        ssize_t n;
        while ((n = read(fd[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        return n == static_cast<ssize_t>(sizeof err) ? err : 0;
    }
};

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
    const sigset_t *held = spawn_holdSignals;
    ExecReport report;
    sigset_t mask;
    if (held)
        sigprocmask(SIG_BLOCK, held, &mask);
    pid_t pid = fork();
    if (pid == 0) {
        if (held) {
            defaultHeldSignals(held);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
        }
        if (newSession)
            setsid();
        else if (flags & SPAWN_GROUP)
            setpgid(0, 0);
        // The child must not hold the caller's other descriptors: a pipe end kept open
        // here would keep a reader from ever seeing end of file.
        for (int fd = detach ? 0 : 3; fd < kCloseBelow; fd++)
            if (fd != report.fd[1])
                close(fd);
        execv(full, av);
        const int err = errno;
        my_perror("utils/spawn", 43, full);
        if (report.fd[1] >= 0 && write(report.fd[1], &err, sizeof err) < 0) {
            // the exit code still says it
        }
        _exit(19);  // not exit: the caller's stdio buffers must not be flushed twice
    }
    int saved = errno;
    // Both sides set the group, so that it exists before the caller can signal it.
    if (pid > 0 && (flags & SPAWN_GROUP) && !newSession)
        setpgid(pid, pid);
    if (pid > 0 && spawn_started)
        spawn_started(pid);
    if (held)
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    free(full);
    errno = saved;
    if (pid < 0)
        return -1;
    if (int err = report.failure()) {
        mxutil::waitFor(pid);
        errno = err;
        return -1;
    }
    if (flags & (SPAWN_NOWAIT | SPAWN_DETACH))
        return pid;

    return mxutil::waitFor(pid);
}
