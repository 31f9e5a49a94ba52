// The installer against a hostile local user and a hostile environment: a temporary base
// that others may change, programs of the same names elsewhere on PATH, signals at any
// moment and of every kind that ends a run, answers of mx that name no installation,
// limits, and a cleanup that meets errors. Each run gets a fresh TMPDIR and an environment
// built from scratch; test-installer's mx records its calls in the file MXTEST_LOG names.
#include "support/inchild.h"
#include "support/installerrun.h"
#include "support/memlimit.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using mxtest::announced;
using mxtest::bin;
using mxtest::ChildResult;
using mxtest::entries;
using mxtest::exited;
using mxtest::killedBy;
using mxtest::readFile;
using mxtest::TempDir;
using mxtest::writeFile;
using Args = std::vector<std::string>;
using Prep = std::function<std::string()>;

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Gives the child a mount namespace of its own, where what it mounts dies with it.
std::string privateMounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no private mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + strerror(errno);
    return "";
}

// A run of test-installer, its standard output and error in one stream.
struct Hostile : mxtest::InstallerRun {
    // Runs program with args in dir (the start directory when empty); out holds what it
    // wrote on standard output and error, in the order written. prep runs in the child just
    // before the exec, as runChild's does; whileRunning acts on the child while it runs. After
    // asNobody the child drops to nobody ahead of prep.
    ChildResult run(const Args &args, const std::vector<std::string> &extra = {},
        const Prep &prep = {}, const std::string &dir = "",
        const std::string &program = bin("test-installer"),
        const std::function<void(pid_t)> &whileRunning = {})
    {
        Args argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        if (fs::exists(log))
            fs::resize_file(log, 0);  // emptied, not removed: it may be nobody's
        return mxtest::runChild(argv, {},
            {.asNobody = copy.has_value(),
                .timeLimit = 0,
                .dir = dir.empty() ? start : dir,
                .env = env(extra),
                .exactEnv = true,
                .prep = prep,
                .errToOut = true,
                .whileRunning = whileRunning});
    }

    // A run in the start directory that does watch while the installer runs.
    ChildResult watched(const Args &args, const std::vector<std::string> &extra,
        const std::function<void(pid_t)> &watch, const Prep &prep = {})
    {
        return run(args, extra, prep, "", bin("test-installer"), watch);
    }

    std::string logText() const { return fs::exists(log) ? readFile(log) : ""; }
    // Whether mx install has begun its wait (MXTEST_INSTALL_WAIT).
    bool installWaits() const { return logText().find("waiting\n") != std::string::npos; }

    // As root, a run that must not have root's powers goes as nobody: program becomes a
    // copy that nobody can run, and the temporary base, the start directory and the log
    // are handed to nobody, and every later run drops to nobody. Returns why that cannot be
    // done, "" when it was.
    std::optional<mxtest::NobodyCopies> copy;
    std::string asNobody(std::string &program)
    {
        if (!mxtest::isRoot())
            return "";
        copy.emplace(std::vector<std::string>{"test-installer"});
        if (!copy->why.empty())
            return copy->why;
        program = (*copy)("test-installer");
        writeFile(log, "");
        if (chmod(root.c_str(), 0755) != 0 || chown(tmp.c_str(), 65534, 65534) != 0 ||
            chown(start.c_str(), 65534, 65534) != 0 || chown(log.c_str(), 65534, 65534) != 0)
            return std::string("cannot hand the test's directories to nobody: ") + strerror(errno);
        return "";
    }
};

#define SKIP_IF_SKIPPED(r)                                                                         \
    if ((r).status == exited(mxtest::kChildSkip))                                                  \
    GTEST_SKIP() << (r).out

// --- the temporary base ---------------------------------------------------------------

struct Base {
    const char *name;
    std::string below;   // the base below tmp
    mode_t mode;         // given to every directory of below
    bool otherOwner;     // the last one belongs to another user, else to the user
    std::string unsafe;  // the directory the refusal names, below tmp; empty when safe
    std::string why;
};

void PrintTo(const Base &b, std::ostream *os) { *os << b.name; }

struct TemporaryBase : Hostile, testing::WithParamInterface<Base> {};

// A base where another user could rename the temporary directory away and put a link in
// its place is refused before anything is made, naming the directory and the reason.
TEST_P(TemporaryBase, IsRefusedWhenOthersCouldReplaceTheDirectory)
{
    const Base &b = GetParam();
    if (b.otherOwner && !mxtest::isRoot())
        GTEST_SKIP() << "handing a directory to another user needs root";
    std::string base = tmp;
    for (size_t at = 0; at != std::string::npos;) {
        size_t slash = b.below.find('/', at);
        base += "/" + b.below.substr(at, slash == std::string::npos ? slash : slash - at);
        fs::create_directory(base);
        ASSERT_EQ(chmod(base.c_str(), b.mode), 0);
        at = slash == std::string::npos ? slash : slash + 1;
    }
    ASSERT_EQ(chown(base.c_str(), b.otherOwner ? 65534 : geteuid(), static_cast<gid_t>(-1)), 0);
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1", "TMPDIR=" + base});
    if (b.unsafe.empty()) {
        EXPECT_EQ(r.status, exited(0)) << r.out;
        EXPECT_TRUE(fs::exists(start + "/inst/mx"));
    } else {
        EXPECT_EQ(r.status, exited(1));
        EXPECT_EQ(r.out, "installer: the temporary base is not safe: " + tmp + "/" + b.unsafe +
                             " " + b.why +
                             ", so another user could replace the temporary directory; set "
                             "TMPDIR to a directory of your own\n");
        EXPECT_EQ(logText(), "") << "nothing may be started";
        EXPECT_FALSE(fs::exists(start + "/inst"));
    }
    EXPECT_TRUE(entries(base).empty());
}

const char kWritable[] = "may be written by other users and is not sticky";

INSTANTIATE_TEST_SUITE_P(installerHostile, TemporaryBase,
    testing::Values(Base{"WorldWritable", "b", 0777, false, "b", kWritable},
        Base{"GroupWritable", "b", 0770, false, "b", kWritable},
        Base{"StickyOfAnotherUser", "b", 01777, true, "b", "belongs to another user"},
        Base{"BelowAWritableParent", "p/b", 0777, false, "p", kWritable},
        Base{"StickyOfTheUser", "b", 01777, false, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The base is used by its real name: a link to it cannot be re-pointed under the run.
TEST_F(Hostile, ALinkedBaseIsUsedByItsRealName)
{
    fs::create_directory(root + "/real");
    fs::create_directory_symlink(root + "/real", root + "/link");
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1", "TMPDIR=" + root + "/link"});
    ASSERT_EQ(r.status, exited(0)) << r.out;
    EXPECT_EQ(fs::path(announced(r.out)).parent_path(), root + "/real");
}

TEST_F(Hostile, AStartInTheRootWithARelativeBaseNamesItOnce)
{
    ChildResult r = run({}, {"TMPDIR=tmp"}, {}, "/");
    ASSERT_EQ(r.status, exited(0)) << r.out;
    EXPECT_TRUE(std::regex_match(announced(r.out), std::regex("/tmp/mxsetup[0-9]+"))) << r.out;
    EXPECT_EQ(count(r.out, "Cleaning up temp files in mxsetup"), 1u) << r.out;
}

TEST_F(Hostile, AColonInTheStartDirectoryOfARelativeBaseIsRefused)
{
    const std::string colon = root + "/a:b";
    fs::create_directories(colon + "/rel");
    ChildResult r = run({}, {"TMPDIR=rel"}, {}, colon);
    EXPECT_EQ(r.status, exited(1));
    EXPECT_EQ(r.out,
        "installer: the name of the temporary directory may not contain ':': " + colon + "/rel\n");
    EXPECT_TRUE(entries(colon + "/rel").empty());
}

// As nobody with umask 777 the directory is made without permissions and cannot be
// entered: the run says so and removes it.
TEST_F(Hostile, ADirectoryThatCannotBeEnteredIsReportedAndRemoved)
{
    std::string program = bin("test-installer");
    if (std::string why = asNobody(program); !why.empty())
        GTEST_SKIP() << why;
    ChildResult r = run(
        {"inst"}, {"MX_NOLINKS=1"},
        [] {
            umask(0777);
            return "";
        },
        "", program);
    SKIP_IF_SKIPPED(r);
    EXPECT_EQ(r.status, exited(1));
    const std::string dir = announced(r.out);
    EXPECT_NE(r.out.find("extractor:406: " + dir + ": Permission denied\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

// --- only the installer's own programs run ---------------------------------------------

// On a base mounted noexec, programs of the same names on the caller's PATH must not run
// in place of the unpacked ones.
TEST_F(Hostile, OnANoexecBaseNothingElseOfTheSameNameRuns)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting a noexec tmpfs needs root";
    const std::string planted = root + "/planted", ran = root + "/ran";
    for (const char *name : {"mivo.exe", "mx"})
        writeFile(planted + "/" + name, "#!/bin/sh\necho \"$0 $*\" >> \"" + ran + "\"\n", 0755);
    const std::string mnt = tmp;
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1", "PATH=" + planted + ":" + path}, [mnt] {
        std::string why = privateMounts();
        if (why.empty() && mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOEXEC, "size=64m") != 0)
            why = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return why;
    });
    SKIP_IF_SKIPPED(r);
    EXPECT_EQ(r.status, exited(1));
    EXPECT_NE(r.out.find("mx install failed because it was unabled to execute mivo in " +
                         announced(r.out) + ".\n"),
        std::string::npos)
        << r.out;
    // mx bin may ask the planted mx where it is installed: that is the caller's own mx.
    const std::string calls = fs::exists(ran) ? readFile(ran) : "";
    EXPECT_EQ(calls.find("mivo.exe"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("install"), std::string::npos) << calls;
}

// --- signals ---------------------------------------------------------------------------

struct EndingSignal : Hostile, testing::WithParamInterface<int> {};

// A signal sent to the installer alone during the hand-over reaches mx install as the
// same signal; the installer says that the destination may be incomplete, removes its
// directory and ends by that signal.
TEST_P(EndingSignal, ReachesTheChildAndLeavesNothingBehind)
{
    const int sig = GetParam();
    ChildResult r = watched({"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_WAIT=1"}, [&](pid_t pid) {
        ASSERT_TRUE(mxtest::waitUntil([&] { return installWaits(); }))
            << "mx install never started";
        kill(pid, sig);
    });
    if (HasFatalFailure())  // the watch failed and killed the run
        return;
    EXPECT_EQ(r.status, killedBy(sig)) << r.out;
    std::string abbrev = sigabbrev_np(sig);
    EXPECT_NE(logText().find("install ended by " + abbrev + "\n"), std::string::npos) << logText();
    EXPECT_NE(r.out.find("installer: the installation in " + start + "/inst may be incomplete\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(installerHostile, EndingSignal,
    testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
        SIGPROF, SIGXCPU),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// installer DEST 2>&1 | head -n 2: the reader goes away after two lines, and the
// installer's next line meets a broken pipe.
TEST_F(Hostile, AReaderThatGoesAwayLeavesNothingBehind)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string seen;
    ChildResult r = watched(
        {"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_WAIT=1", "MXTEST_INSTALL_SLEEP=0.3"},
        [&](pid_t) {
            close(p[1]);
            char ch;
            while (count(seen, "\n") < 2 && read(p[0], &ch, 1) == 1)
                seen += ch;
            close(p[0]);
        },
        [&] {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            return "";
        });
    EXPECT_EQ(r.status, killedBy(SIGPIPE)) << seen;
    EXPECT_TRUE(entries(tmp).empty());
}

// A signal ignored at start stays ignored, for the installer and its children alike.
TEST_F(Hostile, ASignalIgnoredAtStartStaysIgnored)
{
    ChildResult r = watched(
        {"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_WAIT=1", "MXTEST_INSTALL_SLEEP=1"},
        [&](pid_t pid) {
            ASSERT_TRUE(mxtest::waitUntil([&] { return installWaits(); }));
            kill(pid, SIGHUP);
        },
        [] {
            signal(SIGHUP, SIG_IGN);
            return "";
        });
    if (HasFatalFailure())  // the watch failed and killed the run
        return;
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
    EXPECT_TRUE(entries(tmp).empty());
}

// Whether the child pid has ended, without reaping it: its runner does that.
bool ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits up to limit for the child pid to end; kills it when it does not. Says whether it
// ended by itself.
bool endsWithin(pid_t pid, std::chrono::seconds limit)
{
    if (mxtest::waitUntil([&] { return ended(pid); }, limit))
        return true;
    kill(pid, SIGKILL);
    return false;
}

// An upgrade whose config is a FIFO with no writer: the copy refuses it at once instead
// of waiting for a writer, and the upgrade goes on.
TEST_F(Hostile, AFifoAsTheConfigBlocksNothing)
{
    const std::string existing = root + "/existing";
    writeFile(existing + "/mx",
        readFile(std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex/mx"), 0755);
    ASSERT_EQ(mkfifo((existing + "/config").c_str(), 0600), 0);
    ChildResult r = watched({"-u"}, {"PATH=" + existing + ":" + path}, [](pid_t pid) {
        EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(5))) << "the upgrade did not end";
    });
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_NE(r.out.find("utils/filecopy:21: " + existing + "/config: Invalid argument\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

// With /proc out of sight the signal still reaches the child.
TEST_F(Hostile, ASignalReachesTheChildWithoutProc)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "hiding /proc needs root";
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "the sanitizers' leak check cannot run without /proc";
    ChildResult r = watched(
        {"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_WAIT=1"},
        [&](pid_t pid) {
            // a child that ends first skipped, or failed below
            ASSERT_TRUE(mxtest::waitUntil([&] { return installWaits() || ended(pid); }))
                << "mx install never started";
            if (ended(pid))
                return;
            kill(pid, SIGTERM);
            EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(3))) << "SIGTERM did not end the run";
        },
        [] {
            std::string why = privateMounts();
            if (why.empty() && mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0)
                why = std::string("cannot hide /proc: ") + strerror(errno);
            return why;
        });
    if (HasFatalFailure())  // the watch failed and killed the run
        return;
    SKIP_IF_SKIPPED(r);
    EXPECT_EQ(r.status, killedBy(SIGTERM)) << r.out;
    EXPECT_NE(logText().find("install ended by TERM\n"), std::string::npos) << logText();
    EXPECT_TRUE(entries(tmp).empty());
}

// A write past the file size limit fails and is reported; it does not kill the run.
TEST_F(Hostile, AWritePastTheFileSizeLimitIsReported)
{
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1"}, [] {
        rlimit lim{16384, 16384};  // less than mivo.exe inflates to, static or not
        setrlimit(RLIMIT_FSIZE, &lim);
        signal(SIGXFSZ, SIG_DFL);
        return "";
    });
    EXPECT_EQ(r.status, exited(1)) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("extractor:4[23]6: [^\n]*: File too large\n")))
        << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

// The installer ignores nothing that its children would inherit: the product's mx starts
// with every signal at its default, SIGXFSZ included, though a write of the installer's own
// past the limit fails with EFBIG.
TEST_F(Hostile, TheHandOverStartsWithNoSignalIgnored)
{
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1"}, [] {
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        return "";
    });
    ASSERT_EQ(r.status, exited(0)) << r.out;
    if (!fs::exists("/proc/self/status"))
        GTEST_SKIP() << "no /proc to read the hand-over's signal dispositions from";
    // Signals 1 to 31 only: the C library keeps some of the real-time ones for itself, and
    // whoever started the test may have left those ignored.
    std::smatch m;
    const std::string text = logText();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("sigign ([0-9a-f]+)\n"))) << text;
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16) & 0x7ffffffful, 0u) << text;
}

TEST_F(Hostile, AnIgnoredSigchldIsNoFailure)
{
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1"}, [] {
        signal(SIGCHLD, SIG_IGN);
        return "";
    });
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
}

// --- the answers of mx bin and mx pwd ----------------------------------------------------

struct Answer {
    const char *name;
    // the caller's mx, %D standing for a directory that holds an mx, %N for one without
    std::string script;
};

void PrintTo(const Answer &a, std::ostream *os) { *os << a.name; }

struct MxAnswer : Hostile, testing::WithParamInterface<Answer> {};

// An answer counts only when mx exits 0 and names an absolute directory that holds an
// executable mx; otherwise there is no installation to upgrade.
TEST_P(MxAnswer, ThatIsNoInstallationIsNotUpgraded)
{
    const std::string existing = root + "/existing", other = root + "/other";
    writeFile(other + "/mx", "#!/bin/sh\nexit 0\n", 0755);
    fs::create_directory(root + "/nomx");
    writeFile(existing + "/mx",
        "#!/bin/sh\n" +
            std::regex_replace(std::regex_replace(GetParam().script, std::regex("%D"), other),
                std::regex("%N"), root + "/nomx"),
        0755);
    ChildResult r = run({"-u"}, {"PATH=" + existing + ":" + path}, {}, root);
    EXPECT_EQ(r.status, exited(1));
    EXPECT_EQ(r.out.rfind("You requested an automatic upgrade", 0), 0u) << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(installerHostile, MxAnswer,
    testing::Values(Answer{"EchoesItsArguments", "echo \"$@\"\n"},
        Answer{"PrintsItsUsage", "echo 'Usage: mx [-v] file'; exit 2\n"},
        Answer{"FailsAfterAnAnswer", "echo %D; exit 1\n"},
        Answer{"NamesADirectoryWithoutMx", "echo %N\n"},
        Answer{"PwdNamesADirectoryWithoutMx",
            "case $1 in bin) echo %D ;; pwd) echo \"${0%/mx}/../nomx\" ;; esac\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- limits known at the start -------------------------------------------------------

// A name of exactly n bytes below root, of directories of at most 200 characters.
std::string nameOf(const std::string &root, size_t n)
{
    std::string name = root;
    while (name.size() < n) {
        const size_t left = n - name.size() - 1;
        name += "/" + std::string(std::min<size_t>(200, left), 'd');
        if (n - name.size() == 1)  // a lone '/' would end the name
            name.back() = 'e', name += "e";
    }
    return name.substr(0, n);
}

const char kTooLong[] = "installer: a name or command line would exceed 1023 bytes: ";

// The hand-over's command line is checked for the longest temporary name the run can
// take: 1023 bytes go, 1024 stop before anything is made.
TEST_F(Hostile, AHandOverOf1024BytesStopsAtTheStart)
{
    const std::string program = tmp + "/mxsetup4294967295-xxxxxx/marrowdex/mx install ";
    for (size_t line : {size_t{1023}, size_t{1024}}) {
        SCOPED_TRACE(line);
        const std::string dest = nameOf(root + "/dest", line - program.size());
        ASSERT_EQ(program.size() + dest.size(), line);
        ChildResult r = run({dest}, {"MX_NOLINKS=1"});
        if (line == 1023) {
            EXPECT_EQ(r.status, exited(0)) << r.out;
            EXPECT_TRUE(fs::exists(dest + "/mx"));
        } else {
            EXPECT_EQ(r.status, exited(1));
            EXPECT_EQ(r.out.rfind(kTooLong, 0), 0u) << r.out;
            EXPECT_EQ(logText(), "");
        }
        EXPECT_TRUE(entries(tmp).empty());
    }
}

TEST_F(Hostile, AnInstallationOf1020BytesStopsAGraphicalRun)
{
    const std::string existing = nameOf(root + "/e", 1020);
    writeFile(existing + "/mx",
        readFile(std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex/mx"), 0755);
    ChildResult r = run({}, {"PATH=" + existing + ":" + path});
    EXPECT_EQ(r.status, exited(1));
    EXPECT_EQ(r.out.rfind(kTooLong, 0), 0u) << r.out;
    EXPECT_TRUE(entries(tmp).empty());
}

// mx installtool can take its program, its subcommand and 96 arguments.
TEST_F(Hostile, TooManyArgumentsForTheGraphicalToolStopAtTheStart)
{
    for (int n : {96, 97, 99}) {
        SCOPED_TRACE(n);
        Args args(n, "-x");
        ChildResult r = run(args, {"DISPLAY=:9"});
        if (n == 96) {
            EXPECT_EQ(r.status, exited(0)) << r.out;
        } else {
            EXPECT_EQ(r.status, exited(1));
            EXPECT_EQ(r.out, "installer: mx installtool takes at most 96 arguments, not " +
                                 std::to_string(n) + "\n");
            EXPECT_EQ(logText(), "");
        }
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// --- the end of a run ------------------------------------------------------------------

TEST_F(Hostile, AProductThatRemovesTheTemporaryDirectoryEndsCleanly)
{
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_RMTEMP=1"});
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_EQ(r.out.find("extractor:"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
    EXPECT_TRUE(entries(tmp).empty());
}

// An error that time cannot clear is not waited out: one attempt, no sleeping.
TEST_F(Hostile, TheCleanupDoesNotWaitOutAnErrorThatStays)
{
    const auto t0 = std::chrono::steady_clock::now();
    ChildResult r = run({"inst"}, {"MX_NOLINKS=1", "MXTEST_INSTALL_DEEP=1"}, [] {
        rlimit lim{20, 20};  // a walk that holds a descriptor for each level runs out
        setrlimit(RLIMIT_NOFILE, &lim);
        return "";
    });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << r.out;
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_LE(count(r.out, "rmtree("), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Cleaning up temp files"), 1u) << r.out;
    for (auto &e : entries(tmp))
        fs::remove_all(tmp + "/" + e);
}

// A base held read-only for about 2.5 s: the first removals fail, a later one succeeds.
TEST_F(Hostile, ADirectoryBusyForAWhileIsRemovedOnALaterTry)
{
    std::string program = bin("test-installer");
    if (std::string why = asNobody(program); !why.empty())
        GTEST_SKIP() << why;
    ChildResult r = run({}, {"MXTEST_HOLD_BASE=2.5"}, {}, "", program);
    SKIP_IF_SKIPPED(r);
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_GE(count(r.out, "rmtree("), 2u) << "the base was not held long enough: " << r.out;
    EXPECT_TRUE(entries(tmp).empty()) << r.out;
}

// --- the installer's own file ----------------------------------------------------------

// The loader named by the program's PT_INTERP, or "" for a static program.
std::string interpreterOf(const std::string &program)
{
    const std::string img = readFile(program);
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    if (img.size() < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
        return "";
    auto *ph = reinterpret_cast<const Elf64_Phdr *>(img.data() + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_INTERP)
            return std::string(img.data() + ph[i].p_offset);  // NUL-terminated
    return "";
}

// Run through the dynamic loader, /proc/self/exe names the loader; the installer still
// finds its own file, which backs the mapping of its payload.
TEST_F(Hostile, RunThroughTheLoaderItFindsItsOwnFile)
{
    const std::string loader = interpreterOf(bin("test-installer"));
    if (loader.empty())
        GTEST_SKIP() << "a static program has no loader to run it through";
    ChildResult r = run({bin("test-installer"), "inst"}, {"MX_NOLINKS=1"}, {}, "", loader);
    EXPECT_EQ(r.status, exited(0)) << r.out;
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
}

// --- unpacking -----------------------------------------------------------------------

// A close of the inflated member that fails, as a full quota or a network file system
// may report only there, stops the run with its own report.
TEST(installerHostileUnpack, AFailingCloseOfTheInflatedMemberIsReported)
{
    TempDir t;
    const std::string dir = t / "d", member = t / "m";
    fs::create_directory(dir);
    writeFile(t / "in", std::string(10000, 'x'));
    auto gz = mxtest::run({bin("mx-gzmember"), t / "in", t / "gz"});
    ASSERT_EQ(gz.code, 0) << gz.err;
    writeFile(member, readFile(t / "gz").substr(4));
    auto r = mxtest::run({bin("mx-unpack-close-probe"), dir, "mivo.exe", member}, "", t.path,
        {"MXTEST_FAIL_CLOSE=mivo.exe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "extractor:436: " + dir + "/mivo.exe: Input/output error\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
