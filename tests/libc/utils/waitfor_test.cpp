// The wait for one child, without a limit and until a deadline.
#include "libc/utils/waitfor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libc/utils/spawn.h"

#include "support/inchild.h"
#include "support/testutil.h"

namespace {

// A child that sleeps ms milliseconds, then exits with exitCode.
pid_t sleeper(int exitCode, unsigned ms)
{
    std::string script =
        "sleep " + std::to_string(ms / 1000.0) + "; exit " + std::to_string(exitCode);
    char sh[] = "/bin/sh", c[] = "-c";
    char *av[] = {sh, c, script.data(), nullptr};
    return mx_spawnvp(SPAWN_NOWAIT, av[0], av);
}

// The checks of waitForUntil, in a child of its own so that its children are its own.
int checks()
{
    // A child that ends in time: its status, reaped.
    pid_t quick = sleeper(3, 50);
    int status = -1;
    const long long start = mxutil::monotonicMs();
    if (mxutil::waitForUntil(quick, &status, start + 5000) != 1 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 3)
        return 10;
    if (mxutil::monotonicMs() - start > 2000)
        return 11;  // it woke when the child ended, not at the deadline
    // One that does not: 0 at the deadline, and it still runs.
    pid_t slow = sleeper(4, 5000);
    const long long before = mxutil::monotonicMs();
    if (mxutil::waitForUntil(slow, &status, before + 200) != 0)
        return 12;
    const long long waited = mxutil::monotonicMs() - before;
    if (waited < 200 || waited > 2000)
        return 13;
    if (kill(slow, 0) != 0)
        return 14;
    kill(slow, SIGKILL);
    if (mxutil::waitForUntil(slow, &status, mxutil::monotonicMs() + 5000) != 1 ||
        !WIFSIGNALED(status))
        return 15;
    // A deadline already past still reaps a child that has ended.
    pid_t done = sleeper(5, 0);
    usleep(200 * 1000);
    if (mxutil::waitForUntil(done, &status, 0) != 1 || WEXITSTATUS(status) != 5)
        return 16;
    // No such child.
    errno = 0;
    if (mxutil::waitForUntil(getpid(), &status, mxutil::monotonicMs() + 100) != -1 ||
        errno != ECHILD)
        return 17;
    return 0;
}

TEST(waitForUntil, EndsAtTheChildsEndOrTheDeadline)
{
    auto r = mxtest::inChild(checks);
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

// Without a descriptor for a pidfd it looks at the child now and then, to the same effect.
TEST(waitForUntil, WorksWithoutADescriptorToSpare)
{
    auto r = mxtest::inChild([] {
        // The lowest free descriptor taken, and none above it: the children, which close
        // everything from 3 on, still have room to start.
        const int last = open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit lim{rlim_t(last) + 1, rlim_t(last) + 1};
        if (last < 0 || setrlimit(RLIMIT_NOFILE, &lim) != 0 || open("/dev/null", O_RDONLY) >= 0)
            return 2;
        return checks();
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

}  // namespace
