// The extractor's record loop run in the test's own process through its seam (runRecords,
// mivo.h), on the disk with a probe that raises SIGINT from inside the create of the file,
// just before or just after the call, or from the close of a file that failed its
// checksum. The file must stay the run's own to remove until it is recorded or gone, so
// that the signal ends the run with no file left. Its observer sees and skips entries.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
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

namespace {

// What an observer of runRecords saw, one line an entry: "entry KIND PATH SIZE TARGET MODE"
// when offered, "done PATH MODE" once made.
struct Seen {
    std::string log;
    std::vector<std::string> skip;
};

const char *kindName(EntryKind k)
{
    return k == EntryKind::file ? "file" : k == EntryKind::symlink ? "symlink" : "hardlink";
}

int onEntry(void *data, const mivoEntry *e)
{
    Seen &s = *static_cast<Seen *>(data);
    char mode[16];
    snprintf(mode, sizeof mode, e->mode < 0 ? "-" : "%o", e->mode);
    s.log += std::string("entry ") + kindName(e->kind) + " " + e->path + " " +
             std::to_string(e->size) + " " + (e->target ? e->target : "-") + " " + mode + "\n";
    for (const auto &name : s.skip)
        if (name == e->path)
            return 1;
    return 0;
}

void onDone(void *data, const mivoEntry *e)
{
    Seen &s = *static_cast<Seen *>(data);
    char mode[16];
    snprintf(mode, sizeof mode, e->mode < 0 ? "-" : "%o", e->mode);
    s.log += std::string("done ") + e->path + " " + mode + "\n";
}

}  // namespace

// The observer of runRecords sees each entry's kind, size, target and mode, and the entries
// it skips are read and checked whole but make nothing, in both modes.
TEST(mivoCreate, AnObserverSeesAndSkipsEntries)
{
    const std::string expected = "entry file a 3 - -\n"
                                 "done a 640\n"
                                 "entry symlink l 1 a 777\n"
                                 "entry file d/b 1 - -\n"
                                 "entry hardlink h 1 a 644\n"
                                 "done h 644\n";
    const std::string good = mxtest::Archive()
                                 .file("a", "abc", 0640)
                                 .symlink("l", "a")
                                 .file("d/b", "b")
                                 .hardlink("h", "a")
                                 .end();
    const std::string damaged =
        mxtest::Archive().file("a", "abc", 0640).file("d/b", "b").badChecksum().end();
    for (int extract : {1, 0}) {
        for (bool bad : {false, true}) {
            mxtest::TempDir t;
            mxtest::writeFile(t / "in", bad ? damaged : good);
            auto r = mxtest::inChild([&] {
                int in = open((t / "in").c_str(), O_RDONLY);
                if (in < 0 || mkdir((t / "out").c_str(), 0777) != 0 ||
                    chdir((t / "out").c_str()) != 0)
                    return 99;
                Seen seen{"", {"l", "d/b"}};
                const mivoObserver observer = {onEntry, onDone, &seen};
                const mivoRecords records = {in, extract, &observer, nullptr};
                int rc = runRecords(&records);
                fputs(seen.log.c_str(), stdout);
                return rc;
            });
            const std::string what = std::string(extract ? "extract" : "list") +
                                     (bad ? ", a skipped file fails its checksum" : "");
            if (bad) {
                EXPECT_EQ(r.status, mxtest::exited(1)) << what;
                EXPECT_EQ(r.err, "Checksum mismatch 6422626:6422627 for d/b\n") << what;
                EXPECT_EQ(r.out, "entry file a 3 - -\ndone a 640\nentry file d/b 1 - -\n") << what;
            } else {
                EXPECT_EQ(r.status, mxtest::exited(0)) << what << r.err;
                EXPECT_EQ(r.out, expected) << what;
            }
            const std::vector<std::string> made =
                extract ? std::vector<std::string>{"a", "h"} : std::vector<std::string>{};
            EXPECT_EQ(
                mxtest::listTree(t / "out"), bad && extract ? std::vector<std::string>{"a"} : made)
                << what;
        }
    }
}
