// The extractor's record loop run in the test's own process through its seam (mivo.h),
// with openat wrapped (--wrap=openat): a case raises SIGINT from inside the create of the
// file, just before or just after the real call. The signal must wait until the file is
// recorded as the run's own, so that it ends the run with the file removed.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mivo.h"
#include "support/archive.h"
#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

extern "C" int __real_openat(int dir, const char *name, int flags, ...);

namespace {

enum class When { none, before, after };

When raiseAt = When::none;  // where the create of "f" raises SIGINT
bool armed = false;         // set in the child only, around mivo_main
int blockedInCreate = -1;   // whether SIGINT was blocked during that create

bool sigintBlocked()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1;
}

}  // namespace

extern "C" int __wrap_openat(int dir, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    const bool ours = armed && (flags & O_CREAT) && strcmp(name, "f") == 0;
    if (ours) {
        blockedInCreate = sigintBlocked();
        if (raiseAt == When::before)
            raise(SIGINT);
    }
    int fd = __real_openat(dir, name, flags, mode);
    if (ours && raiseAt == When::after)
        raise(SIGINT);
    return fd;
}

namespace {

struct Case {
    const char *name;
    When when;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SignalInCreate : public testing::TestWithParam<Case> {};

// A signal raised just before or just after the create ends the run by that signal and
// leaves no file; without one, the file is made with SIGINT blocked around its create and
// the run leaves the signal mask as it found it.
TEST_P(SignalInCreate, LeavesNoFile)
{
    const Case &c = GetParam();
    mxtest::TempDir t;
    auto r = mxtest::inChild(
        [&] {
            sigset_t none, after;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            raiseAt = c.when;
            armed = true;
            char arg0[] = "mivo", arg1[] = "-iqm";
            char *argv[] = {arg0, arg1, nullptr};
            int rc = mivo_main(2, argv);
            armed = false;
            sigprocmask(SIG_BLOCK, nullptr, &after);
            if (blockedInCreate != 1)
                fprintf(stderr, "SIGINT not blocked in the create\n");
            for (int sig = 1; sig < NSIG; sig++)
                if (sigismember(&after, sig) == 1)
                    fprintf(stderr, "signal %d left blocked\n", sig);
            return rc;
        },
        {.input = mxtest::Archive().file("f", "abc", 0644).end(), .dir = t.path});
    if (c.when == When::none) {
        EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(mxtest::readFile(t / "f"), "abc");
    } else {
        EXPECT_EQ(r.status, mxtest::killedBy(SIGINT)) << r.err;
        EXPECT_EQ(mxtest::listTree(t.path), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(mivoCreate, SignalInCreate,
    testing::Values(Case{"JustAfterTheCreate", When::after},
        Case{"JustBeforeTheCreate", When::before}, Case{"NoSignal", When::none}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
