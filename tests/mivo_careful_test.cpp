// What a careful user expects of the extractor beyond a correct tree: nobody else reads a
// file while it is written, a signal or a size limit leaves no partial file, -f never
// loses what it cannot replace, -p judges as -i does, and damaged fields, output errors,
// deep paths and directories moved during the run are handled. The cases that hold mivo
// in the middle of a run feed it through a pipe and go on only once it waits for input.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libc/utils/fd.h"
#include "libc/utils/signals.h"
#include "libc/utils/writeall.h"
#include "support/archive.h"
#include "support/child.h"
#include "support/inchild.h"
#include "support/mivo.h"
#include "support/testutil.h"

using mxtest::Archive;
using mxtest::exited;
using mxtest::listTree;
using mxtest::WaitStatus;
namespace fs = std::filesystem;

namespace {

const std::string kPayload(200000, 'p');  // several blocks, so that a run can stop inside it

// A row's description as its test name.
template <class Row>
std::string rowName(const testing::TestParamInfo<Row> &info)
{
    return mxtest::testName(info.param.name);
}

// A row in a failure message: its name, not its bytes.
template <class Row>
requires requires(const Row &r) { r.name; }
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// mivo -iqm started on a pipe that the test feeds piece by piece, its messages on another
// pipe. The child has umask mask, every signal that mivo handles at its default (but
// ignored, when it is not 0, as a background job or nohup leaves it) and unblocked, and no
// core file. The destructor kills a child that was not finished.
struct HeldMivo {
    mxtest::HeldChild child;
    const pid_t pid;
    const mxutil::Fd &feed;  // the write end of its standard input
    const mxutil::Fd &err;   // the read end of its standard error

    explicit HeldMivo(
        const std::string &dir, mode_t mask = 022, bool nonblocking = false, int ignored = 0)
        : child({mxtest::bin("mivo"), "-iqm"}, {.in = mxtest::kPipe, .err = mxtest::kPipe},
              {.timeLimit = 0,
                  .dir = dir,
                  .prep = [mask, nonblocking, ignored]() -> std::string {
                      struct rlimit nocore = {0, 0};
                      setrlimit(RLIMIT_CORE, &nocore);
                      umask(mask);
                      if (ignored)
                          signal(ignored, SIG_IGN);
                      if (nonblocking)
                          fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
                      return "";
                  }}),
          pid(child.pid), feed(child.in), err(child.err)
    {
        // A mivo that gave up early must fail the checks, not kill the test as it is fed.
        signal(SIGPIPE, SIG_IGN);
    }

    bool send(const std::string &data) { return writeAll(feed.fd, data.data(), data.size()) == 0; }

    // Whether mivo has read everything sent and sleeps in its wait for more (or has ended),
    // with path present when it is not empty.
    bool waiting(const std::string &path = "") const
    {
        return (path.empty() || fs::exists(fs::symlink_status(path))) &&
               mxtest::drainedAndStill(feed.fd, pid);
    }

    // Ends its input, then reaps it. Returns its wait status; *text gets its messages.
    WaitStatus finish(std::string *text)
    {
        child.in.close();
        *text = mxtest::readAll(err.fd);
        return child.wait();
    }
};

// The archive of one file of kPayload bytes, cut inside the payload: what a held run gets
// first.
std::string firstHalf(const std::string &archive) { return archive.substr(0, archive.size() / 2); }

std::string setfaclPath()
{
    for (const char *p : {"/usr/bin/setfacl", "/bin/setfacl"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// --- A file being written is its owner's alone ---

struct Exposure {
    const char *name;
    mode_t umask;
    const char *defaultAcl;  // given to the directory with setfacl -d -m, or none
};

class NewFileIsPrivate : public testing::TestWithParam<Exposure> {};

// While mivo is held inside the payload of a file archived 0600, the file has no bits for
// group or others, and another user can open it neither to read nor to write.
TEST_P(NewFileIsPrivate, WhileItIsWritten)
{
    const Exposure &x = GetParam();
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root, to try the file as another user";
    mxtest::TempDir root;
    chmod(root.path.c_str(), 0755);
    const std::string work = root / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    chmod(work.c_str(), 0755);
    if (x.defaultAcl) {
        const std::string setfacl = setfaclPath();
        if (setfacl.empty())
            GTEST_SKIP() << "setfacl is not installed (Debian's package acl)";
        auto r = mxtest::run({setfacl, "-d", "-m", x.defaultAcl, work});
        if (r.code != 0)
            GTEST_SKIP() << "this file system takes no default ACL: " << r.err;
    }
    const std::string file = work + "/secret";
    const std::string archive = Archive().file("secret", kPayload, 0600).end();
    HeldMivo m(work, x.umask);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(m.send(firstHalf(archive)));
    EXPECT_TRUE(mxtest::waitUntil([&] { return m.waiting(file); }))
        << "mivo never stopped inside the payload";
    struct stat st;
    EXPECT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "mode while written: " << std::oct << (st.st_mode & 07777);
    auto tried = mxtest::inChild(
        [&] {
            if (access(work.c_str(), X_OK) != 0) {
                fprintf(stderr, "%s is out of reach: %s\n", work.c_str(), strerror(errno));
                return mxtest::kChildSkip;
            }
            int opened = 0;
            if (int fd = open(file.c_str(), O_RDONLY); fd >= 0) {
                fprintf(stderr, "opened to read\n");
                opened = 1;
                close(fd);
            }
            if (int fd = open(file.c_str(), O_WRONLY); fd >= 0) {
                fprintf(stderr, "opened to write\n");
                opened = 1;
                close(fd);
            }
            return opened;
        },
        {.asNobody = true});
    EXPECT_TRUE(m.send(archive.substr(firstHalf(archive).size())));
    std::string text;
    EXPECT_EQ(m.finish(&text), exited(0)) << text;
    if (tried.code == mxtest::kChildSkip)
        GTEST_SKIP() << tried.err;
    EXPECT_EQ(tried.code, 0) << "another user " << tried.err;
    EXPECT_EQ(mxtest::modeOf(file), "600");
    EXPECT_EQ(mxtest::readFile(file), kPayload);
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, NewFileIsPrivate,
    testing::Values(Exposure{"umask 022", 022, nullptr}, Exposure{"umask 000", 0, nullptr},
        Exposure{"default ACL granting others rw", 022, "o::rw,g::rw"}),
    rowName<Exposure>);

// --- Signals and the file size limit ---

// Over the file size limit the write fails, as a full disk would make it fail: reported,
// the partial file removed, status 1, instead of a death by SIGXFSZ.
TEST(mivoCareful, FileSizeLimitFailsTheWrite)
{
    mxtest::TempDir dir;
    const std::string archive = Archive().file("big", std::string(4 << 20, 'b')).end();
    auto c = mxtest::inChild([&] {
        struct rlimit limit = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto r = mxtest::mivo({"-iqm"}, archive, dir.path);
        std::ostringstream s;
        s << WaitStatus(r.status) << "\n" << r.err;
        fprintf(stderr, "%s", s.str().c_str());
        return 0;
    });
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.err, "exited 1\n../mivo:822: big: File too large\n");
    EXPECT_EQ(listTree(dir.path), std::vector<std::string>{});
}

struct Ending {
    const char *name;
    int sig;
};

class EndingSignal : public testing::TestWithParam<Ending> {};

// Each signal that ends the run, delivered while a file is half written, removes that file
// and then ends mivo by the same signal.
TEST_P(EndingSignal, RemovesThePartialFile)
{
    const Ending &e = GetParam();
    mxtest::TempDir dir;
    const std::string archive = Archive().file("d/part", kPayload).end();
    HeldMivo m(dir.path);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(m.send(firstHalf(archive)));
    EXPECT_TRUE(mxtest::waitUntil([&] { return m.waiting(dir / "d/part"); }))
        << "mivo never stopped inside the payload";
    EXPECT_EQ(kill(m.pid, e.sig), 0);
    std::string text;
    WaitStatus s = m.finish(&text);
    EXPECT_TRUE(WIFSIGNALED(s.raw) && WTERMSIG(s.raw) == e.sig) << s << ": " << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(listTree(dir.path), std::vector<std::string>{"d"});
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, EndingSignal,
    testing::Values(Ending{"QUIT", SIGQUIT}, Ending{"USR1", SIGUSR1}, Ending{"USR2", SIGUSR2},
        Ending{"ALRM", SIGALRM}, Ending{"VTALRM", SIGVTALRM}, Ending{"PROF", SIGPROF},
        Ending{"XCPU", SIGXCPU}),
    rowName<Ending>);

class EndingSignalAfterAFile : public testing::TestWithParam<int> {};

// A file that is complete is the run's result, whatever ends the run after it: a signal
// while mivo waits for the next record leaves it as it was made.
TEST_P(EndingSignalAfterAFile, LeavesTheFile)
{
    const int sig = GetParam();
    mxtest::TempDir dir;
    HeldMivo m(dir.path);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(m.send(Archive().file("d/f", "abc", 0640).bytes()));  // no terminator
    EXPECT_TRUE(mxtest::waitUntil([&] { return m.waiting(dir / "d/f"); }))
        << "mivo never waited after the file";
    EXPECT_EQ(kill(m.pid, sig), 0);
    std::string text;
    WaitStatus s = m.finish(&text);
    EXPECT_EQ(s, mxtest::killedBy(sig)) << text;
    EXPECT_EQ(listTree(dir.path), (std::vector<std::string>{"d", "d/f"}));
    EXPECT_EQ(mxtest::readFile(dir / "d/f"), "abc");
    EXPECT_EQ(mxtest::modeOf(dir / "d/f"), "640");
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, EndingSignalAfterAFile,
    testing::ValuesIn(mxutil::kEndingSignals),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Sends sig to a mivo started with ignored set to SIG_IGN while it waits in the middle of a
// payload; the run must go on to its end as if nothing had come.
void signalInThePayloadChangesNothing(int sig, int ignored)
{
    mxtest::TempDir dir;
    const std::string archive = Archive().file("d/part", kPayload).end();
    HeldMivo m(dir.path, 022, false, ignored);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(m.send(firstHalf(archive)));
    EXPECT_TRUE(mxtest::waitUntil([&] { return m.waiting(dir / "d/part"); }))
        << "mivo never stopped inside the payload";
    EXPECT_EQ(kill(m.pid, sig), 0);
    EXPECT_TRUE(m.send(archive.substr(firstHalf(archive).size())));
    std::string text;
    EXPECT_EQ(m.finish(&text), exited(0)) << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(mxtest::readFile(dir / "d/part"), kPayload);
}

class IgnoredEndingSignal : public testing::TestWithParam<int> {};

// A signal that mivo was started with ignored (nohup ignores SIGHUP, a background job of
// a shell without job control SIGINT and SIGQUIT) stays ignored.
TEST_P(IgnoredEndingSignal, StaysIgnored)
{
    signalInThePayloadChangesNothing(GetParam(), GetParam());
}

// SIGXFSZ only makes a write past the file size limit fail; sent while mivo waits for the
// rest of a payload, it cuts no read short.
TEST(mivoCareful, FileSizeSignalCutsNoReadShort) { signalInThePayloadChangesNothing(SIGXFSZ, 0); }

INSTANTIATE_TEST_SUITE_P(mivoCareful, IgnoredEndingSignal,
    testing::ValuesIn(mxutil::kEndingSignals),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// The manual page names every signal after which mivo cleans up.
TEST(mivoCareful, ManualNamesTheEndingSignals)
{
    const std::string page = mxtest::readFile(std::string(MX_SOURCE_DIR) + "/man/mivo.1");
    for (int sig : mxutil::kEndingSignals) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        EXPECT_NE(page.find(name), std::string::npos) << name;
    }
}

// --- -f never loses a file ---

struct Replace {
    const char *name;
    std::string archive;
    std::string err;
};

class ForceKeeps : public testing::TestWithParam<Replace> {};

// A link record that fails under -f leaves the file that stood at its name exactly as it was.
TEST_P(ForceKeeps, WhatItCouldNotReplace)
{
    const Replace &x = GetParam();
    mxtest::TempDir dir;
    mxtest::writeFile(dir / "keep", "keep", 0640);
    auto r = mxtest::mivo({"-iqmf"}, x.archive, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, x.err);
    EXPECT_EQ(mxtest::modeOf(dir / "keep"), "640");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "keep")));
    EXPECT_EQ(mxtest::readFile(dir / "keep"), "keep");
}

std::string mismatch(const std::string &payload, const std::string &path)
{
    const uint32_t sum = mxtest::archiveSum(payload);
    return "Checksum mismatch " + std::to_string(sum) + ":" + std::to_string(sum + 1) + " for " +
           path + "\n";
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, ForceKeeps,
    testing::Values(Replace{"symbolic link with a wrong checksum",
                        Archive().symlink("keep", "x").badChecksum().end(), mismatch("x", "keep")},
        Replace{"hard link with a wrong checksum",
            Archive().file("t", "t").hardlink("keep", "t").badChecksum().end(),
            mismatch("t", "keep")},
        Replace{"hard link to a missing target", Archive().hardlink("keep", "missing").end(),
            "../mivo:755: keep: No such file or directory\n"},
        Replace{"hard link to a directory", Archive().file("d/x", "x").hardlink("keep", "d").end(),
            "../mivo:755: keep: Operation not permitted\n"},
        // Only a name that is taken is replaced: under a name of its own the link would be
        // made, and only its rename would fail, with another error.
        Replace{"link at a free name ending in a slash", Archive().symlink("new/", "x").end(),
            "../mivo:701: new/: No such file or directory\n"}),
    rowName<Replace>);

// -f makes its link under a temporary name first: one that is taken already is passed
// over, and none is left, also where the rename finds the same file at the entry's name
// and so leaves the temporary name in place.
TEST(mivoCareful, ForceLeavesNoTemporaryName)
{
    mxtest::TempDir dir;
    const std::string archive = Archive().file("f", "x").hardlink("h", "f").end();
    for (int run = 0; run < 2; run++) {
        auto r = mxtest::mivo({"-iqmf"}, archive, dir.path);
        EXPECT_EQ(r.code, 0) << "run " << run << ": " << r.err;
        EXPECT_EQ(listTree(dir.path), (std::vector<std::string>{"f", "h"})) << "run " << run;
    }
    struct stat st;
    EXPECT_EQ(stat((dir / "h").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    // The temporary names are made of the process id and a count from 0: the prep, run in
    // the process that becomes mivo, takes both names and says the pid.
    mxtest::TempDir taken;
    auto r =
        mxtest::mivo({"-iqmf"}, Archive().file("f", "x").file("g", "y").hardlink("g", "f").end(),
            taken.path, {.prep = []() -> std::string {
                const std::string pid = std::to_string(getpid());
                for (const char *n : {"0", "1"}) {
                    const std::string name = ".mivo-" + pid + "-" + n, text = n + std::string("\n");
                    mxutil::Fd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                    if (fd.fd < 0 || writeAll(fd.fd, text.data(), text.size()) != 0)
                        return "cannot take " + name;
                }
                const std::string line = pid + "\n";
                return writeAll(1, line.data(), line.size()) == 0 ? "" : "cannot say the pid";
            }});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string pid = r.out.substr(0, r.out.find('\n'));
    const std::string first = ".mivo-" + pid + "-0", second = ".mivo-" + pid + "-1";
    EXPECT_EQ(listTree(taken.path), (std::vector<std::string>{first, second, "f", "g"}));
    EXPECT_EQ(mxtest::readFile(taken / "g"), "x");
    EXPECT_EQ(mxtest::readFile(taken / first), "0\n");
    EXPECT_EQ(mxtest::readFile(taken / second), "1\n");
}

// --- A non-blocking input that pauses between records ---

struct Pause {
    const char *name;
    std::string rest;  // what comes after the pause, before the input ends
    std::vector<std::string> tree;
};

class NonBlockingPause : public testing::TestWithParam<Pause> {};

// A non-blocking standard input that runs dry right after a record is waited on there as
// inside a record; only a read of 0 bytes ends the archive.
TEST_P(NonBlockingPause, AtARecordBoundary)
{
    const Pause &x = GetParam();
    mxtest::TempDir dir;
    HeldMivo m(dir.path, 022, true);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(m.send(Archive().file("f", kPayload).bytes()));  // no terminator
    EXPECT_TRUE(mxtest::waitUntil([&] { return m.waiting(dir / "f"); }))
        << "mivo never read the pipe dry";
    m.send(x.rest);  // fails when mivo has given up, which the checks below then show
    std::string text;
    EXPECT_EQ(m.finish(&text), exited(0)) << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(listTree(dir.path), x.tree);
    EXPECT_EQ(mxtest::readFile(dir / "f"), kPayload);
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, NonBlockingPause,
    testing::Values(Pause{"then the terminator", "   0", {"f"}},
        Pause{"then the end of input", "", {"f"}},
        Pause{
            "then one more record", Archive().file("g", "g").end().bytes().substr(10), {"f", "g"}}),
    rowName<Pause>);

// --- Damaged fields ---

struct Damage {
    const char *name;
    std::string archive;
    std::string err;  // a pattern for the whole of standard error
    std::vector<std::string> tree;
};

class DamagedField : public testing::TestWithParam<Damage> {};

// Every numeric field is read as strictly as the length and a file's mode, and a path that
// holds a NUL byte is refused: -i makes nothing for the entry, and -p fails the same way.
TEST_P(DamagedField, IsRefused)
{
    const Damage &x = GetParam();
    for (const char *args : {"-iqm", "-pqm"}) {
        mxtest::TempDir dir;
        auto r = mxtest::mivo({args}, x.archive, dir.path);
        EXPECT_EQ(r.code, 1) << args;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(x.err))) << args << ": " << r.err;
        EXPECT_EQ(
            listTree(dir.path), std::string(args) == "-iqm" ? x.tree : std::vector<std::string>{})
            << args;
    }
}

// The message of a damaged number: "Bad", what the field is, " for " and the path.
std::string badField(const std::string &path) { return "Bad [^\n]* for " + path + "\n"; }

INSTANTIATE_TEST_SUITE_P(mivoCareful, DamagedField,
    testing::Values(Damage{"checksum of letters",
                        Archive().file("e", "").checksum("garbage!!!").end(), badField("e"), {}},
        Damage{"checksum with a letter tail",
            Archive().file("f", "abc").checksum("38404390zz").end(), badField("f"), {}},
        Damage{"symbolic-link mode of letters", Archive().symlink("l", "x").mode("zzz").end(),
            "Bad mode for l\n", {}},
        Damage{"hard-link mode of letters",
            Archive().file("t", "t").hardlink("h", "t").mode("zzz").end(), "Bad mode for h\n",
            {"t"}},
        Damage{"link length with a letter tail",
            Archive().symlink("l", "x").typeSize("SLNK0001xy").end(), badField("l"), {}},
        Damage{"NUL in the path", Archive().file(std::string("a\0b", 3), "x").end(),
            "Unsafe path in mivo: a\\\\x00b\n", {}},
        Damage{"NUL in a symbolic link's target",
            Archive().symlink("l", std::string("a\0b", 3)).end(),
            "Unsafe path in mivo: a\\\\x00b\n", {}}),
    rowName<Damage>);

// --- -p judges as -i does in an empty directory ---

struct Listing {
    const char *name;
    std::string archive;
    int code;  // what -i gives in an empty directory
};

class ListingAgrees : public testing::TestWithParam<Listing> {};

// A file t, n links l1 -> l2 ... -> t, then a file at l1.
std::string linkChain(int n)
{
    Archive a;
    a.file("t", "t");
    for (int i = n; i >= 1; i--)
        a.symlink("l" + std::to_string(i), i == n ? "t" : "l" + std::to_string(i + 1));
    return a.file("l1", "x").end();
}

// -p gives each archive the status and the messages that -i gives it in an empty
// directory, and creates nothing.
TEST_P(ListingAgrees, WithExtracting)
{
    const Listing &x = GetParam();
    mxtest::TempDir a, b;
    auto extracted = mxtest::mivo({"-iqm"}, x.archive, a.path);
    auto listed = mxtest::mivo({"-pqm"}, x.archive, b.path);
    EXPECT_EQ(extracted.code, x.code) << extracted.err;
    EXPECT_EQ(listed.code, extracted.code);
    EXPECT_EQ(listed.err, extracted.err);
    EXPECT_EQ(listTree(b.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, ListingAgrees,
    testing::Values(Listing{"file through a link to its own directory",
                        Archive().symlink("s", ".").file("s/x", "x").end(), 1},
        Listing{"file through a file", Archive().file("f", "x").file("f/x", "y").end(), 1},
        Listing{"name ending in a slash", Archive().file("a/", "x").end(), 1},
        Listing{"hard link to a name never recorded", Archive().hardlink("h", "nowhere").end(), 1},
        Listing{"same name, other contents", Archive().file("a", "x").file("a", "y").end(), 1},
        Listing{"same name, other size", Archive().file("a", "x").file("a", "yy").end(), 1},
        Listing{
            "same name, a file then a link", Archive().file("a", "x").symlink("a", "x").end(), 1},
        Listing{"same name, two links", Archive().symlink("l", "x").symlink("l", "y").end(), 1},
        // These pass both ways: a repeat with the same contents is skipped, and a hard link
        // to a symbolic link links the link itself.
        Listing{"same name, same contents", Archive().file("a", "x").file("a", "x").end(), 0},
        Listing{"hard link to a symbolic link",
            Archive().symlink("l", "x").hardlink("h", "l").end(), 0},
        Listing{"components of 255 bytes",
            Archive()
                .file(std::string(255, 'a') + "/" + std::string(255, 'b'), "x")
                .hardlink(
                    std::string(255, 'c'), std::string(255, 'a') + "/" + std::string(255, 'b'))
                .symlink(std::string(255, 'a') + "/" + std::string(255, 'd'), std::string(255, 'b'))
                .end(),
            0},
        // The kernel follows 40 links in one lookup and no more; the file at the chain's
        // start meets the chain's end as what is in its way.
        Listing{"a file over a chain of 40 links", linkChain(40), 1},
        Listing{"a file over a chain of 41 links", linkChain(41), 1}),
    rowName<Listing>);

// Every ordered pair of these records, with and without -f: -p ends as -i does in an empty
// directory, message for message. The records share their names, so that each meets the
// others as what is in its way, what lies above it, or what it links to.
TEST(mivoCareful, ListingAgreesOnEveryPair)
{
    using Add = std::function<void(Archive &)>;
    const std::string longName(256, 'n');
    const std::vector<std::pair<const char *, Add>> records = {
        {"file a", [](Archive &a) { a.file("a", "x"); }},
        {"file a, other contents", [](Archive &a) { a.file("a", "y"); }},
        {"file a/b", [](Archive &a) { a.file("a/b", "x"); }},
        {"file a/", [](Archive &a) { a.file("a/", "x"); }},
        {"file b", [](Archive &a) { a.file("b", "x"); }},
        {"file with a long name", [&](Archive &a) { a.file("d/" + longName, "x"); }},
        {"symlink a to .", [](Archive &a) { a.symlink("a", "."); }},
        {"symlink a to b", [](Archive &a) { a.symlink("a", "b"); }},
        {"symlink a to /", [](Archive &a) { a.symlink("a", "/"); }},
        {"symlink a/b", [](Archive &a) { a.symlink("a/b", "x"); }},
        {"hard link b to a", [](Archive &a) { a.hardlink("b", "a"); }},
        {"hard link a to b", [](Archive &a) { a.hardlink("a", "b"); }},
        {"hard link c to a/b", [](Archive &a) { a.hardlink("c", "a/b"); }},
        {"hard link c to a/", [](Archive &a) { a.hardlink("c", "a/"); }},
    };
    for (const char *flags : {"-iqm", "-iqmf"}) {
        for (const auto &[first, addFirst] : records) {
            for (const auto &[second, addSecond] : records) {
                Archive archive;
                addFirst(archive);
                addSecond(archive);
                const std::string bytes = archive.end();
                mxtest::TempDir a, b;
                auto extracted = mxtest::mivo({flags}, bytes, a.path);
                std::string list = flags;
                list[1] = 'p';
                auto listed = mxtest::mivo({list}, bytes, b.path);
                EXPECT_EQ(listed.code, extracted.code) << flags << ": " << first << ", " << second;
                EXPECT_EQ(listed.err, extracted.err) << flags << ": " << first << ", " << second;
                EXPECT_EQ(listTree(b.path), std::vector<std::string>{});
            }
        }
    }
}

// --- Output errors of -e ---

class EchoToFull : public testing::TestWithParam<const char *> {};

// With -e the names of the links go to standard output; when it cannot take them, the run
// says so and fails.
TEST_P(EchoToFull, IsReported)
{
    mxtest::TempDir dir;
    auto r = mxtest::mivo({GetParam()},
        Archive().file("f", "x").symlink("l", "f").hardlink("h", "f").end(), dir.path,
        {.out = "/dev/full"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(mivoCareful, EchoToFull, testing::Values("-iqme", "-pqme"),
    [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param + 1); });

// A write of the names that failed in the middle of the run fails it, even when the rest
// goes out at the close: standard output is a non-blocking pipe, full while the first
// names are written and emptied before the run ends.
TEST(mivoCareful, EchoLostBeforeTheCloseIsReported)
{
    mxtest::TempDir dir;
    Archive a;
    for (int i = 0; i < 100; i++)
        a.symlink(std::string(96, 'l') + std::to_string(1000 + i), "t");
    const std::string links = a.bytes();
    signal(SIGPIPE, SIG_IGN);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    mxutil::Fd outRead(out[0]), outWrite(out[1]);
    const std::string page(4096, 'f');
    while (write(out[1], page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    mxtest::HeldChild child({mxtest::bin("mivo"), "-iqme"},
        {.in = mxtest::kPipe, .out = out[1], .err = mxtest::kPipe},
        {.timeLimit = 0, .dir = dir.path});
    outWrite.close();
    const pid_t pid = child.pid;
    EXPECT_TRUE(writeAll(child.in.fd, links.data(), links.size()) == 0);
    EXPECT_TRUE(mxtest::waitUntil([&] { return mxtest::drainedAndStill(child.in.fd, pid); }))
        << "mivo never waited for more";
    std::string drained = mxtest::readAll(out[0]);
    EXPECT_EQ(drained.find_first_not_of('f'), std::string::npos) << "names got through";
    EXPECT_TRUE(writeAll(child.in.fd, "   0", 4) == 0);
    child.in.close();
    std::string text = mxtest::readAll(child.err.fd);
    EXPECT_EQ(child.wait(), exited(1)) << text;
    EXPECT_EQ(text.rfind("../mivo:981: standard output: ", 0), 0u) << text;
    std::string rest = mxtest::readAll(out[0]);
    EXPECT_NE(rest.find("1099\n"), std::string::npos) << "the close wrote nothing";
}

// --- An existing file that cannot be read ---

// As an ordinary user, a second extraction of a file archived 000 cannot read the file now
// there: it says so with the system's text, not that the file is another one.
TEST(mivoCareful, UnreadableExistingFile)
{
    mxtest::NobodyCopies copies({"mivo"});
    if (!copies.why.empty())
        GTEST_SKIP() << copies.why;
    const std::string work = copies.dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    chmod(work.c_str(), 0777);
    const std::string archive = Archive().file("t/m000", "abc", 0).end();
    auto c = mxtest::inChild(
        [&] {
            auto first = mxtest::run({copies("mivo"), "-iqm"}, archive, work);
            if (first.code != 0 || mxtest::modeOf(work + "/t/m000") != "000") {
                fprintf(stderr, "first run: %d, mode %s, %s\n", first.code,
                    mxtest::modeOf(work + "/t/m000").c_str(), first.err.c_str());
                return 2;
            }
            auto again = mxtest::run({copies("mivo"), "-iqm"}, archive, work);
            fprintf(stderr, "%d\n%s", again.code, again.err.c_str());
            return 0;
        },
        {.asNobody = true});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_TRUE(std::regex_match(c.err, std::regex("1\n[^\n]*: t/m000: Permission denied\n")))
        << c.err;
}

// --- A parent directory that cannot be made ---

TEST(mivoCareful, ParentThatCannotBeMadeIsReported)
{
    mxtest::TempDir dir;
    auto r = mxtest::mivo({"-iqm"}, Archive().file("f", "x").file("f/x/g", "y").end(), dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err, "\n../mivo:957: f/x/g: Not a directory\n../mivo:802: f/x/g: Not a directory\n");
    EXPECT_EQ(listTree(dir.path), std::vector<std::string>{"f"});
}

// A parent that this user may not make: line 957 says why, and the line 802 after it what
// the open, tried once more, meets below the directory that is still not there.
TEST(mivoCareful, ParentThatCannotBeMadeByThisUser)
{
    mxtest::NobodyCopies copies({"mivo"});
    if (!copies.why.empty())
        GTEST_SKIP() << copies.why;
    const std::string work = copies.dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
    chmod(work.c_str(), 0777);
    ASSERT_EQ(mkdir((work + "/ro").c_str(), 0555), 0);
    chmod((work + "/ro").c_str(), 0555);
    auto c = mxtest::inChild(
        [&] {
            auto r =
                mxtest::run({copies("mivo"), "-iqm"}, Archive().file("ro/x/f", "x").end(), work);
            fprintf(stderr, "%d\n%s", r.code, r.err.c_str());
            return 0;
        },
        {.asNobody = true});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.err,
        "1\n\n../mivo:957: ro/x/f: Permission denied\n../mivo:802: ro/x/f: No such file or "
        "directory\n");
    EXPECT_EQ(listTree(work), std::vector<std::string>{"ro"});
}

// A parent that cannot be made for a name too long: the open tried once more meets that
// name in the directory made before it, and fails as an open in an existing d/ fails.
TEST(mivoCareful, ParentWithANameTooLong)
{
    const std::string path = "d/" + std::string(256, 'n') + "/f";
    mxtest::TempDir dir;
    auto r = mxtest::mivo({"-iqm"}, Archive().file(path, "x").end(), dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "\n../mivo:957: " + path + ": File name too long\n../mivo:802: " + path +
                         ": File name too long\n");
    EXPECT_EQ(listTree(dir.path), std::vector<std::string>{"d"});
}

// --- Deep paths under a low descriptor limit ---

// 400 levels with 64 descriptors: files, links and a second deep branch in between, so that
// the outer levels are left and found again.
TEST(mivoCareful, DeepPathsWithFewDescriptors)
{
    std::string deep, other;
    for (int i = 0; i < 400; i++) {
        deep += "d/";
        other += "e/";
    }
    const std::string archive = Archive()
                                    .file(deep + "f", "1")
                                    .file(other + "g", "2")
                                    .file(deep + "h", "3")
                                    .hardlink(deep + "l", deep + "f")
                                    .symlink(deep + "s", "f")
                                    .file("top", "4")
                                    .end();
    mxtest::TempDir dir;
    auto r = mxtest::mivo({"-iqm"}, archive, dir.path, {.prep = mxtest::limit(RLIMIT_NOFILE, 64)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mxtest::readFile(dir / (deep + "f")), "1");
    EXPECT_EQ(mxtest::readFile(dir / (other + "g")), "2");
    EXPECT_EQ(mxtest::readFile(dir / (deep + "h")), "3");
    EXPECT_EQ(mxtest::readFile(dir / (deep + "l")), "1");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / (deep + "s"), ec), "f") << ec.message();
    EXPECT_EQ(mxtest::readFile(dir / "top"), "4");
}

// A limit of n descriptors for mivo, which has only 0 to 2 open: none of the few left to it
// is taken already by what the tests inherited.
std::function<std::string()> fewDescriptors(int n)
{
    return mxtest::limit(RLIMIT_NOFILE, static_cast<unsigned long>(n));
}

std::string levels(const char *name, int n)
{
    std::string path;
    for (int i = 0; i < n; i++)
        path += std::string(name) + "/";
    return path;
}

// With two descriptors free, the walk down to a link's directory runs out of them at the
// third level: it closes the outer ones and opens that level again.
TEST(mivoCareful, LinksWithTwoDescriptorsFree)
{
    const std::string deep = levels("d", 10);
    mxtest::TempDir dir;
    auto r = mxtest::mivo({"-iqm"},
        Archive().file("d/f", "x").symlink(deep + "s", "t").hardlink("d/h", "d/f").end(), dir.path,
        {.prep = fewDescriptors(5)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / (deep + "s"), ec), "t") << ec.message();
    EXPECT_EQ(mxtest::readFile(dir / "d/h"), "x");
}

// A file at every depth down to 100 levels: whatever number of levels is open, one
// descriptor is left for the file.
TEST(mivoCareful, FilesAtEveryDepthWithFewDescriptors)
{
    Archive a;
    for (int depth = 1; depth <= 100; depth++)
        a.file(levels("d", depth) + "f", std::to_string(depth));
    const std::string archive = a.end();
    for (int limit : {16, 64}) {
        mxtest::TempDir dir;
        auto r = mxtest::mivo({"-iqm"}, archive, dir.path, {.prep = fewDescriptors(limit)});
        EXPECT_EQ(r.code, 0) << "limit " << limit << ": " << r.err.substr(0, 200);
        EXPECT_EQ(mxtest::readFile(dir / (levels("d", 100) + "f")), "100") << "limit " << limit;
    }
}

// Hard links between deep branches with few descriptors: the entry's chain and the
// target's each give up levels to the other, and a name higher up a chain whose outer
// levels were closed finds them again.
TEST(mivoCareful, DeepHardLinksWithFewDescriptors)
{
    const std::string d400 = levels("d", 400), d200 = levels("d", 200);
    const std::string e400 = levels("e", 400), d100 = levels("d", 100);
    const std::string archive = Archive()
                                    .file(d400 + "f", "1")
                                    .file(d200 + "g", "2")
                                    .hardlink(d400 + "h", d400 + "f")
                                    .hardlink(d200 + "i", d200 + "g")
                                    .hardlink(e400 + "j", d400 + "f")
                                    .hardlink(d100 + "k", e400 + "j")
                                    .hardlink(d200 + "l", d100 + "k")
                                    .end();
    for (int limit : {16, 64}) {
        mxtest::TempDir dir;
        auto r = mxtest::mivo({"-iqm"}, archive, dir.path, {.prep = fewDescriptors(limit)});
        EXPECT_EQ(r.code, 0) << "limit " << limit << ": " << r.err.substr(0, 200);
        for (const std::string &name :
            {d400 + "f", d400 + "h", e400 + "j", d100 + "k", d200 + "l"}) {
            EXPECT_EQ(mxtest::readFile(dir / name), "1")
                << "limit " << limit << ": " << name.size();
        }
        for (const std::string &name : {d200 + "g", d200 + "i"})
            EXPECT_EQ(mxtest::readFile(dir / name), "2")
                << "limit " << limit << ": " << name.size();
    }
}

// Under a limit of 5 to 7 the margin kept for the file is one descriptor: the levels
// opened again after outer ones were closed take the lower numbers, and only the count held
// shows how few are left. A create that meets EMFILE all the same has the outer levels
// closed and is tried once more. Both modes, the model's descriptors under the same limit.
TEST(mivoCareful, FilesWithTheFewestDescriptors)
{
    Archive a;
    for (int depth = 1; depth <= 8; depth++)
        a.file(levels("d", depth) + "f", std::to_string(depth));
    const std::string archive = a.end();
    for (int limit : {4, 5, 6, 7}) {
        mxtest::TempDir dir;
        auto r = mxtest::mivo({"-iqm"}, archive, dir.path, {.prep = fewDescriptors(limit)});
        // One below, the file's own descriptor is one too many, in both modes alike.
        if (limit > 4) {
            EXPECT_EQ(r.code, 0) << "limit " << limit << ": " << r.err;
            EXPECT_EQ(mxtest::readFile(dir / (levels("d", 8) + "f")), "8") << "limit " << limit;
        }
        mxtest::TempDir listed;
        auto l = mxtest::mivo({"-pqm"}, archive, listed.path, {.prep = fewDescriptors(limit)});
        EXPECT_EQ(l.code, r.code) << "list, limit " << limit << ": " << l.err;
        EXPECT_EQ(l.err, r.err) << "list, limit " << limit;
    }
}

}  // namespace
