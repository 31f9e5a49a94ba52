/*
 * Checks spawnvpio, which starts a program with pipes on the standard streams whose pointers are
 * not null and stores the caller's end of each through them. The caller then owns those
 * descriptors and the child: it closes the input to let the child see end of file, reads the
 * outputs to their end and reaps the pid. A failed start must store -1 in each requested place and
 * leave descriptors 0 to 2 as they were.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libc/utils/spawnvpio.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

using mxtest::Reaper;
using mxtest::TempDir;

class spawnvpioTest : public mxtest::ProcessTest {};

bool closeOnExec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

TEST_F(spawnvpioTest, OutputOnlyReadsTheChildUntilItEnds)
{
    // Starting from -2 tells a variable that was never written from one that was set to -1.
    int out = -2;
    char *av[] = {(char *)"printf", (char *)"hello", nullptr};
    int pid = spawnvpio(nullptr, &out, nullptr, av);
    ASSERT_GT(pid, 0);
    Reaper child(pid);
    ASSERT_GE(out, 3);
    EXPECT_TRUE(closeOnExec(out));
    EXPECT_EQ(mxtest::readAll(out), "hello");
    close(out);
    EXPECT_EQ(child.wait(), mxtest::exited(0));
}

TEST_F(spawnvpioTest, ClosingTheInputEndsTheChild)
{
    TempDir t;
    std::string file = t / "got";
    int in = -2;
    std::string script = "cat > " + file;
    char *av[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    int pid = spawnvpio(&in, nullptr, nullptr, av);
    ASSERT_GT(pid, 0);
    Reaper child(pid);
    EXPECT_TRUE(closeOnExec(in));
    ASSERT_EQ(write(in, "data", 4), 4);
    // cat ends only at end of file, so the input must be closed before the wait or both sides
    // would block.
    close(in);
    EXPECT_EQ(child.wait(), mxtest::exited(0));
    EXPECT_EQ(mxtest::readFile(file), "data");
}

TEST_F(spawnvpioTest, AllThreeStreams)
{
    int in = -2, out = -2, err = -2;
    char *av[] = {(char *)"sh", (char *)"-c", (char *)"cat; echo oops >&2", nullptr};
    int pid = spawnvpio(&in, &out, &err, av);
    ASSERT_GT(pid, 0);
    Reaper child(pid);
    ASSERT_EQ(write(in, "x\n", 2), 2);
    // The order matters: until the input is closed cat keeps running, and reading out to its end
    // would never return. Reading err last is fine, as its five bytes fit in the pipe.
    close(in);
    EXPECT_EQ(mxtest::readAll(out), "x\n");
    EXPECT_EQ(mxtest::readAll(err), "oops\n");
    close(out);
    close(err);
    EXPECT_EQ(child.wait(), mxtest::exited(0));
}

TEST_F(spawnvpioTest, ProgramNotFoundStoresMinusOne)
{
    int in = -2, out = -2, err = -2;
    char *av[] = {(char *)"mx-no-such-program", nullptr};
    EXPECT_EQ(spawnvpio(&in, &out, &err, av), -1);
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(err, -1);
}

// With room for one pipe only, the second stream fails: the first is put back and its
// pipe closed, and nothing is started.
TEST_F(spawnvpioTest, PipeFailureOnALaterStreamPutsTheFirstBack)
{
    auto r = mxtest::inChild([] {
        // A lower limit does not close what is already open, so inherited descriptors go first;
        // otherwise one of them could occupy 3, 4 or 5 and the failure would come at another step.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        std::string before = mxtest::stdFdsIdentity();
        struct rlimit lim = {6, 6};  // 0 to 5: one pipe and one saved copy
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 2;
        int in = -2, out = -2;
        char *av[] = {(char *)"true", nullptr};
        int pid = spawnvpio(&in, &out, nullptr, av);
        // The first stream had already succeeded, yet its variable must read -1 too, since its
        // pipe is closed again.
        if (pid != -1 || in != -1 || out != -1)
            return 3;
        if (mxtest::stdFdsIdentity() != before)
            return 4;
        if (mxtest::openFds() != std::vector<int>{0, 1, 2})
            return 5;
        return 0;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
    EXPECT_EQ(r.err, "utils/spawnvpio:35: pipe: Too many open files\n");
}

}  // namespace
