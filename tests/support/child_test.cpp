// The children that runChild cannot serve: what a held child gets of the test process, and
// a swapper that outlives nothing. Each test checks afterwards that no descriptor and no
// child was left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/child.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

class heldChild : public mxtest::ProcessTest {};
class swapper : public mxtest::ProcessTest {};

// A held child reads and writes its pipes while the test holds the other ends, and gets
// none of the test's other descriptors and none of its ignored signals.
TEST_F(heldChild, GetsOnlyItsPipesAndDefaultSignals)
{
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // not closed on exec
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    std::string out;
    mxtest::WaitStatus status;
    {
        mxtest::HeldChild c(
            {"/bin/sh", "-c", "read x; echo \"$x\"; ls /proc/$$/fd; grep SigIgn /proc/$$/status"},
            {.in = mxtest::kPipe, .out = mxtest::kPipe});
        sigaction(SIGTERM, &old, nullptr);
        ASSERT_EQ(write(c.in.fd, "hello\n", 6), 6);
        c.in.close();
        out = mxtest::readAll(c.out.fd);
        status = c.wait();
    }
    close(leak[0]);
    close(leak[1]);
    EXPECT_EQ(status, mxtest::exited(0));
    const std::string ignoredAt = "SigIgn:\t";
    const size_t at = out.find(ignoredAt);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, at), "hello\n0\n1\n2\n");
    // The standard signals; the C library keeps two real-time ones for itself, which a
    // sanitizer runtime may leave ignored and no program can set.
    const unsigned long long ignored = std::stoull(out.substr(at + ignoredAt.size()), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << out;
}

// A test that ends without its swapper's destructor, as a crash or a time limit would end
// it, takes the swapper along.
TEST_F(swapper, DiesWithTheProcessThatStartedIt)
{
    auto r = mxtest::inChild([] {
        auto *s = new mxtest::Swapper([] {
            usleep(1000);
            return true;
        });
        printf("%d\n", s->pid);
        return 0;  // leaves without stopping it
    });
    const pid_t pid = atoi(r.out.c_str());
    ASSERT_GT(pid, 0) << r.err;
    auto gone = [pid] {
        const std::string stat = mxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    const bool died = mxtest::waitUntil(gone);
    if (!died)
        kill(pid, SIGKILL);
    EXPECT_TRUE(died) << "the swapper outlived the process that started it";
}

// A step that returns false ends the swapper by itself; the scope's end then only reaps.
TEST_F(swapper, EndsWhenItsStepSaysSo)
{
    mxtest::TempDir t;
    mxtest::Swapper s([&] {
        mxtest::writeFile(t / "ran", "");
        return false;
    });
    EXPECT_TRUE(mxtest::waitUntil([&] { return access((t / "ran").c_str(), F_OK) == 0; }));
}

}  // namespace
