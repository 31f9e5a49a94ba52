// The extractor's record loop run in the test's own process through its seam (runRecords,
// mivo.h), on the disk with a probe that raises SIGINT from inside the create of the file,
// just before or just after the call, or from the close of a file that failed its
// checksum. The file must stay the run's own to remove until it is recorded or gone, so
// that the signal ends the run with no file left.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mivo.h"
#include "support/archive.h"
#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace {

enum class When { none, before, after, failedClose };

struct Case {
    const char *name;
    When when;
    bool badChecksum = false;  // the file fails, and its failure path closes it
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Where the create or the close of "f" raises SIGINT.
struct Plan {
    When when;
    int fileFd = -1;  // the descriptor that the create gave
};

int onBefore(void *data, mivoCall call, const char *name, int)
{
    const Plan &p = *static_cast<Plan *>(data);
    if (call == mivoOpen && strcmp(name, "f") == 0 && p.when == When::before)
        raise(SIGINT);
    return 0;
}

int onAfter(void *data, mivoCall call, const char *name, int fd, int rc)
{
    Plan &p = *static_cast<Plan *>(data);
    if (call == mivoOpen && strcmp(name, "f") == 0) {
        p.fileFd = rc;
        if (p.when == When::after)
            raise(SIGINT);
    }
    if (call == mivoClose && fd == p.fileFd && p.when == When::failedClose)
        raise(SIGINT);
    return 0;
}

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
            Plan plan = {c.when};
            const mivoProbe probe = {onBefore, onAfter, &plan};
            const mivoRecords records = {0, 1, nullptr, &probe};
            int rc = runRecords(&records);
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
