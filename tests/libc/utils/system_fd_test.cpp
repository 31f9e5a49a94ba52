// A thousand rounds of the shell-free process calls, succeeding and failing: afterwards the
// process holds exactly the descriptors it held before, its descriptors 0 to 2 are the same
// files, and no child is left. The children themselves hold nothing but 0 to 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libc/utils/spawnvpio.h"
#include "libc/utils/system.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

TEST(systemFds, AThousandRoundsLeaveNothingOpen)
{
    mxtest::TempDir dir;
    const std::string out = dir / "out";
    const std::string pipeline = "echo a b | cat > '" + out + "'";
    const std::string fromFile = "cat < '" + out + "'";
    mxtest::writeFile(out, "a b\n");
    const std::vector<int> before = mxtest::openFds();
    const std::string std = mxtest::stdFdsIdentity();

    // One call a round, in turn: streams both ways, a pipeline, and every fifth round a
    // command that is refused or only half started, which must clean up as completely.
    struct Broken {
        bool popen;
        const char *cmd;
    };
    const Broken broken[] = {{false, "echo x | no-such-program-here | cat"},
        {false, "cat < no-such-file-here"}, {false, "false"}, {true, "no-such-program-here"},
        {true, "echo x | no-such-program-here"}};
    int failures = 0;
    for (int i = 0; i < 1000 && !failures; i++) {
        char line[64] = "";
        FILE *f;
        switch (i % 5) {
        case 0:
        case 1:
            f = safe_popen(i % 5 ? fromFile.c_str() : "echo x", "r");
            if (!f || !fgets(line, sizeof line, f) || safe_pclose(f) != 0)
                failures++;
            break;
        case 2:
            f = safe_popen("cat > /dev/null", "w");
            if (!f || fputs("data\n", f) < 0 || safe_pclose(f) != 0)
                failures++;
            break;
        case 3:
            if (safe_system(pipeline.c_str()) != 0)
                failures++;
            break;
        default: {
            const Broken &b = broken[i / 5 % 5];
            if (b.popen ? safe_popen(b.cmd, "r") != nullptr : safe_system(b.cmd) == 0)
                failures++;
        }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mxtest::readFile(out), "a b\n");
    EXPECT_EQ(mxtest::openFds(), before);
    EXPECT_EQ(mxtest::stdFdsIdentity(), std);
    EXPECT_EQ(mxtest::leftoverChildren(), 0);
}

// With one of descriptors 0 to 2 closed, each call leaves it closed and the other two as
// they were: no saved copy or pipe end may land on the closed number and be put back.
TEST(systemFds, AClosedStandardDescriptorStaysClosed)
{
    mxtest::TempDir dir;
    const std::string out = dir / "out";
    const std::string write = "cat > '" + out + "'";
    for (int closed = 0; closed < 3; closed++) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        auto r = mxtest::inChild([&] {
            int keep = fcntl(2, F_DUPFD_CLOEXEC, 3);  // reaches the test whatever 2 becomes
            close(closed);
            const std::string before = mxtest::stdFdsIdentity();
            auto fail = [&](const char *what) {
                dprintf(keep, "%s\n", what);
                return 1;
            };
            if (safe_system("true") != 0)
                return fail("safe_system failed");
            if (mxtest::stdFdsIdentity() != before)
                return fail("safe_system changed 0 to 2");
            char line[16] = "";
            FILE *f = safe_popen("echo x", "r");
            if (!f || !fgets(line, sizeof line, f) || safe_pclose(f) != 0 || strcmp(line, "x\n"))
                return fail("reading from safe_popen failed");
            if (mxtest::stdFdsIdentity() != before)
                return fail("safe_popen r changed 0 to 2");
            f = safe_popen(write.c_str(), "w");
            if (!f || fputs("data\n", f) < 0 || safe_pclose(f) != 0)
                return fail("writing to safe_popen failed");
            if (mxtest::stdFdsIdentity() != before)
                return fail("safe_popen w changed 0 to 2");
            if (mxtest::readFile(out) != "data\n")
                return fail("the pipe's data went elsewhere");
            return fcntl(closed, F_GETFD) == -1 ? 0 : fail("the closed descriptor is open");
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// With descriptor 2, or all of 0 to 2, closed, the caller's end of the pipe still lands
// above 2: on a standard number it would be taken over by the next child's redirection.
TEST(systemFds, ThePopenStreamLandsAboveTheStandardDescriptors)
{
    for (int lowest : {2, 0}) {
        SCOPED_TRACE("descriptors " + std::to_string(lowest) + " to 2 closed");
        auto r = mxtest::inChild([&] {
            int keep = fcntl(2, F_DUPFD_CLOEXEC, 3);
            for (int fd = lowest; fd < 3; fd++)
                close(fd);
            char line[16] = "";
            FILE *f = safe_popen("echo x", "r");
            if (!f)
                return dprintf(keep, "safe_popen failed\n"), 1;
            int got = fileno(f);
            if (!fgets(line, sizeof line, f) || safe_pclose(f) != 0 || strcmp(line, "x\n"))
                return dprintf(keep, "reading failed\n"), 1;
            return got > 2 ? 0 : (dprintf(keep, "the stream is on %d\n", got), 1);
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// With 0 closed a new pipe takes 0 for one end; when that end cannot be moved above 2 (no
// descriptor is left), safe_popen fails and closes both ends, 0 staying closed.
TEST(systemFds, APipeEndThatCannotMoveIsClosedWithItsPartner)
{
    auto r = mxtest::inChild([] {
        close(0);
        for (int fd = 4; fd < 1024; fd++)
            close(fd);
        if (fcntl(3, F_GETFD) == -1 && dup2(2, 3) != 3)
            return 2;
        struct rlimit four = {4, 4};  // 0 to 3: the pipe gets 0 and a new 4 cannot be had
        if (setrlimit(RLIMIT_NOFILE, &four) != 0)
            return 3;
        if (safe_popen("echo x", "r") != nullptr)
            return 4;
        return mxtest::openFds() == std::vector<int>{1, 2, 3} ? 0 : 5;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "utils/system:201: pipe: Too many open files\n");
}

// Fills every free descriptor from 3 to 99 with /dev/null, so that the copies the calls
// save and the pipe ends they make land at 100 or above, where a child closes nothing:
// only close-on-exec keeps them from it. What the test process brought along up there
// (from whoever started it) is marked close-on-exec first, so that it does not count.
void fillBelow100()
{
    std::vector<int> open;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        open.push_back(std::stoi(e.path().filename().string()));
    for (int fd : open)
        if (fd >= 100)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    int null = ::open("/dev/null", O_RDONLY);
    for (int fd = 3; fd < 100; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            dup2(null, fd);
}

// What `ls /proc/self/fd` prints when started by each call: the child's own descriptors,
// 3 being the directory ls reads.
std::string listedBy(const std::string &how, const std::string &out)
{
    char *ls[] = {(char *)"ls", (char *)"/proc/self/fd", nullptr};
    if (how == "safe_system" || how == "pipeline") {
        std::string cmd = how == "safe_system" ? "ls /proc/self/fd > '" + out + "'"
                                               : "ls /proc/self/fd | cat > '" + out + "'";
        return safe_system(cmd.c_str()) == 0 ? mxtest::readFile(out) : "failed";
    }
    if (how == "safe_popen" || how == "popenvp") {
        FILE *f = how == "safe_popen" ? safe_popen("ls /proc/self/fd", "r") : popenvp(ls, "r");
        if (!f)
            return "failed";
        std::string got = mxtest::readAll(fileno(f));
        return safe_pclose(f) == 0 ? got : "failed";
    }
    int in = -1, listing = -1, err = -1;
    pid_t pid = spawnvpio(&in, &listing, &err, ls);
    if (pid < 0)
        return "failed";
    close(in);
    std::string got = mxtest::readAll(listing);
    close(listing);
    close(err);
    int status;
    return waitpid(pid, &status, 0) == pid && status == 0 ? got : "failed";
}

// A child holds exactly 0, 1 and 2, whatever the call saved or opened on its way, also
// when those descriptors lie beyond the range the child closes.
TEST(systemFds, AChildHoldsOnlyTheStandardDescriptors)
{
    mxtest::TempDir dir;
    const std::string out = dir / "out";
    EXPECT_EXIT(
        {
            fillBelow100();
            int bad = 0;
            for (const char *how :
                {"safe_system", "pipeline", "safe_popen", "popenvp", "spawnvpio"}) {
                std::string got = listedBy(how, out);
                if (got != "0\n1\n2\n3\n") {
                    fprintf(stderr, "%s: the child holds\n%s", how, got.c_str());
                    bad++;
                }
            }
            exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
