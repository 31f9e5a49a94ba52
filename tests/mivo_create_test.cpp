// The extractor's record loop run in the test's own process through its seam (mivo.h),
// with openat and close wrapped (--wrap=openat,--wrap=close): a case raises SIGINT from
// inside the create of the file, just before or just after the real call, or from the
// close of a file that failed its checksum. The file must stay the run's own to remove
// until it is recorded or gone, so that the signal ends the run with no file left.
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
extern "C" int __real_close(int fd);

namespace {

enum class When { none, before, after, failedClose };

When raiseAt = When::none;  // where the create or the close of "f" raises SIGINT
bool armed = false;         // set in the child only, around mivo_main
int fileFd = -1;            // the descriptor that create gave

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
    if (ours && raiseAt == When::before)
        raise(SIGINT);
    int fd = __real_openat(dir, name, flags, mode);
    if (ours)
        fileFd = fd;
    if (ours && raiseAt == When::after)
        raise(SIGINT);
    return fd;
}

extern "C" int __wrap_close(int fd)
{
    int rc = __real_close(fd);
    if (armed && fd == fileFd && raiseAt == When::failedClose)
        raise(SIGINT);
    return rc;
}

namespace {

struct Case {
    const char *name;
    When when;
    bool badChecksum = false;  // the file fails, and its failure path closes it
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SignalInCreate : public testing::TestWithParam<Case> {};

// A signal raised just before or just after the create, or as a failed file is closed,
// ends the run by that signal and leaves no file; without one, the file is made and the
// run leaves the signal mask and the action of SIGINT as it found them.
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
            struct sigaction act;
            if (sigaction(SIGINT, nullptr, &act) != 0 || act.sa_handler != SIG_DFL)
                fprintf(stderr, "SIGINT's action not put back\n");
            for (int sig = 1; sig < NSIG; sig++)
                if (sigismember(&after, sig) == 1)
                    fprintf(stderr, "signal %d left blocked\n", sig);
            return rc;
        },
        {.input = c.badChecksum ? mxtest::Archive().file("f", "abc", 0644).badChecksum().end()
                                : mxtest::Archive().file("f", "abc", 0644).end(),
            .dir = t.path});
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
        Case{"JustBeforeTheCreate", When::before}, Case{"NoSignal", When::none},
        Case{"InTheCloseOfAFailedFile", When::failedClose, true}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
