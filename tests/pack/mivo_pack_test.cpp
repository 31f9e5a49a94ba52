// The archive writer, checked byte for byte against the archive builder and by handing its
// output to the extractor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mx_version.h"
#include "pack/pack.h"
#include "support/archive.h"
#include "support/child.h"
#include "support/inchild.h"
#include "support/memlimit.h"
#include "support/testutil.h"
#include "libc/utils/fd.h"

using mxtest::Archive;

namespace {

mxtest::RunResult pack(
    const std::vector<std::string> &args, const std::string &dir, const std::string &input = "")
{
    std::vector<std::string> argv = {mxtest::bin("mivo-pack")};
    argv.insert(argv.end(), args.begin(), args.end());
    return mxtest::run(argv, input, dir);
}

struct stat statOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A tree of every kind the format carries: files in the byte order "a-b" < "a/..." that
// a walk by directory would get wrong, an empty file, links and a second name of a file.
void makeSample(const mxtest::TempDir &src)
{
    mkdir((src / "a").c_str(), 0755);
    mkdir((src / "a/deep").c_str(), 0700);
    mxtest::writeFile(src / "a-b", "1", 0644);
    mxtest::writeFile(src / "a/x", "22", 0755);
    mxtest::writeFile(src / "a/deep/empty", "", 0600);
    ASSERT_EQ(chmod((src / "a/x").c_str(), 0775), 0);
    ASSERT_EQ(symlink("deep/empty", (src / "a/l").c_str()), 0);
    ASSERT_EQ(link((src / "a/x").c_str(), (src / "z").c_str()), 0);
}

TEST(mivoPack, WritesPathsInByteOrder)
{
    mxtest::TempDir src;
    makeSample(src);
    const std::string want = Archive()
                                 .file("a-b", "1", 0644)
                                 .file("a/deep/empty", "", 0600)
                                 .symlink("a/l", "deep/empty", 0777)
                                 .file("a/x", "22", 0775)
                                 .hardlink("z", "a/x", 0775)
                                 .end();
    auto r = pack({"a", "a-b", "z"}, src.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Archive()
                         .file("a/deep/empty", "", 0600)
                         .symlink("a/l", "deep/empty", 0777)
                         .file("a/x", "22", 0775)
                         .file("a-b", "1", 0644)
                         .hardlink("z", "a/x", 0775)
                         .end()
                         .bytes());
    r = pack({"."}, src.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
    r = pack(
        {}, src.path, "a-b\na/\nz\n");  // names on standard input; a repeated name adds nothing
    EXPECT_EQ(r.code, 0) << r.err;
    auto again = pack({"a-b", "a", "z", "a-b"}, src.path);
    EXPECT_EQ(r.out, again.out);

    r = pack({"-p", "a-b", "z", "a/l"}, src.path);
    EXPECT_EQ(r.out, Archive(false)
                         .file("a-b", "1")
                         .file("z", "22")
                         .symlink("a/l", "deep/empty", 0777)
                         .end()
                         .bytes());
}

TEST(mivoPack, RoundTripThroughMivo)
{
    mxtest::TempDir src, dst, plain;
    makeSample(src);
    mxtest::writeFile(src / "a/deep/big", std::string(1 << 20, 'b') + "end", 0666);
    ASSERT_EQ(chmod((src / "a/deep/big").c_str(), 0666), 0);
    auto r = mxtest::run({"/bin/sh", "-c", "cd \"$2\" && \"$0\" $3 . | (cd \"$4\" && \"$1\" $5)",
        mxtest::bin("mivo-pack"), mxtest::bin("mivo"), src.path, "", dst.path, "-iqm"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *name : {"a-b", "a/x", "a/deep/empty", "a/deep/big"}) {
        EXPECT_EQ(mxtest::readFile(dst / name), mxtest::readFile(src / name)) << name;
        EXPECT_EQ(statOf(dst / name).st_mode, statOf(src / name).st_mode) << name;
    }
    char target[64] = {};
    EXPECT_GT(readlink((dst / "a/l").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "deep/empty");
    EXPECT_EQ(statOf(dst / "z").st_ino, statOf(dst / "a/x").st_ino);

    r = mxtest::run({"/bin/sh", "-c", "cd \"$2\" && \"$0\" $3 . | (cd \"$4\" && \"$1\" $5)",
        mxtest::bin("mivo-pack"), mxtest::bin("mivo"), src.path, "-p", plain.path, "-iq"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(statOf(plain / "a/x").st_mode & 07777, 0444u);
    EXPECT_EQ(mxtest::readFile(plain / "a/deep/big"), mxtest::readFile(src / "a/deep/big"));
}

// Every spelling of a name gives the same archive, in which it appears once, and that
// archive extracts.
TEST(mivoPack, CleansTheNamesItIsGiven)
{
    mxtest::TempDir src;
    makeSample(src);
    const std::string once = pack({"a", "a-b"}, src.path).out;
    const std::vector<std::string> spellings[] = {
        {"a", "./a", "a-b"},
        {"./a/", "a-b", "a//"},
        {"a/.", ".//a-b", "a", "./a-b/"},
    };
    for (const auto &names : spellings) {
        auto r = pack(names, src.path);
        EXPECT_EQ(r.code, 0) << names[1] << ": " << r.err;
        EXPECT_EQ(r.out, once) << names[1];
        mxtest::TempDir dst;
        auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
        EXPECT_EQ(x.code, 0) << names[1] << ": " << x.err;
    }
    EXPECT_EQ(pack({"./a/deep/empty"}, src.path).out,
        Archive().file("a/deep/empty", "", 0600).end().bytes());
    EXPECT_EQ(pack({"./"}, src.path).out, pack({"."}, src.path).out);
}

TEST(mivoPack, RefusesNamesOutsideItsDirectory)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    for (const char *name : {"/etc", "../f", "a/../f", ".."}) {
        auto r = pack({"f", name}, src.path);
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find(std::string("refusing ") + name), std::string::npos) << r.err;
    }
}

// The stream ends with the error record of the reason, which mivo reports as its status.
TEST(mivoPack, GivesUpWithAnErrorRecord)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    auto r = pack({"f", "missing"}, src.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, Archive().file("f", "x", 0644).error(2).bytes());
    EXPECT_EQ(r.err, "mivo-pack: missing: No such file or directory\n");

    // A file of the process file system reads longer than its status says; the record then
    // carries a checksum that cannot match, so that no reader keeps the file.
    r = pack({"stat"}, "/proc/self");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: stat: file changed size\n");
    EXPECT_EQ(r.out, Archive().file("stat", "", 0444).checksum("0000000001").error(5).bytes());
    mxtest::TempDir dst;
    auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
    EXPECT_EQ(x.code, 1);
    EXPECT_EQ(x.err, "Checksum mismatch 0:1 for stat\n");
}

// A file that reads shorter than its status says (as sysfs files do) is filled up to
// its size, so that the stream stays well formed, under a checksum that cannot match.
TEST(mivoPack, FileShorterThanItsSize)
{
    const std::string dir = "/sys/devices/system/cpu";
    struct stat st {};
    if (stat((dir + "/online").c_str(), &st) != 0)
        GTEST_SKIP() << "no sysfs here";
    std::string data = mxtest::readFile(dir + "/online");
    ASSERT_LT(data.size(), static_cast<size_t>(st.st_size));
    data.resize(st.st_size, '\0');
    char spoiled[11];
    snprintf(spoiled, sizeof spoiled, "%010u", mxtest::archiveSum(data) ^ 1);
    auto r = pack({"online"}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: online: file changed size\n");
    EXPECT_EQ(r.out,
        Archive().file("online", data, st.st_mode & 0777).checksum(spoiled).error(5).bytes());
}

// Root reads every file, so as root the writer runs as nobody, from a copy nobody can reach.
TEST(mivoPack, UnreadableFile)
{
    std::optional<mxtest::NobodyCopies> copy;
    std::string program = mxtest::bin("mivo-pack");
    if (mxtest::isRoot()) {
        copy.emplace(std::vector<std::string>{"mivo-pack"});
        if (!copy->why.empty())
            GTEST_SKIP() << copy->why;
        program = (*copy)("mivo-pack");
    }
    mxtest::TempDir src;
    ASSERT_EQ(chmod(src.path.c_str(), 0755), 0);
    mxtest::writeFile(src / "secret", "x", 0);
    // a directory that cannot be opened is "open failed" too, not a failed lstat
    ASSERT_EQ(mkdir((src / "locked").c_str(), 0), 0);
    auto c = mxtest::inChild(
        [&] {
            for (const char *name : {"secret", "locked"}) {
                auto r = mxtest::run({program, name}, "", src.path);
                if (r.code != 1 || r.out != Archive().error(4).bytes() ||
                    r.err != std::string("mivo-pack: ") + name + ": Permission denied\n") {
                    fprintf(stderr, "%s: exit %d, stderr: %s", name, r.code, r.err.c_str());
                    return 1;
                }
            }
            return 0;
        },
        {.asNobody = true});
    EXPECT_EQ(c.code, 0) << c.err;
}

// Runs the writer in dir through sh with its standard output redirected to target, for
// outputs that a pipe cannot stand for: a file, /dev/full.
mxtest::RunResult packTo(
    const std::vector<std::string> &args, const std::string &dir, const std::string &target)
{
    std::vector<std::string> argv = {"/bin/sh", "-c",
        "out=$1; shift; exec \"$0\" \"$@\" > \"$out\"", mxtest::bin("mivo-pack"), target};
    argv.insert(argv.end(), args.begin(), args.end());
    return mxtest::run(argv, "", dir);
}

// Runs the writer in dir on args with its standard output a pipe that the test reads up to
// the first appearance of mark. Then act runs while the writer waits on the full pipe (the
// entry being packed must be far larger than its blocks and the pipe), then the rest is read.
mxtest::RunResult packStalled(const std::vector<std::string> &args, const std::string &dir,
    const std::string &mark, const std::function<void()> &act)
{
    mxtest::TempDir errDir;
    const std::string errFile = errDir / "err";
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    mxutil::Fd r(ends[0]), w(ends[1]);
    mxutil::Fd err(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_GE(err.fd, 0) << errFile;
    std::vector<std::string> argv = {mxtest::bin("mivo-pack")};
    argv.insert(argv.end(), args.begin(), args.end());
    mxtest::HeldChild child(argv, {.out = w.fd, .err = err.fd}, {.timeLimit = 0, .dir = dir});
    w.close();
    err.close();
    mxtest::RunResult res;
    static char buf[64 << 10];
    bool acted = false;
    for (ssize_t n; (n = read(r.fd, buf, sizeof buf)) > 0;) {
        res.out.append(buf, n);
        if (!acted && res.out.find(mark) != std::string::npos) {
            acted = true;
            act();
        }
    }
    const int status = child.wait().raw;
    EXPECT_NE(status, -1) << "no status to reap";
    EXPECT_TRUE(acted) << "never saw " << mark;
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    res.err = mxtest::readFile(errFile);
    return res;
}

// A chain of n directories d1/d2/.../dn below top, whose path it returns.
std::string makeChain(const std::string &top, int n)
{
    std::string path = top;
    for (int i = 1; i <= n; i++) {
        path += "/d" + std::to_string(i);
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    }
    return path;
}

// Deep trees pack and extract with a few descriptors: the walk keeps no descriptor for
// every level it is below.
TEST(mivoPack, DeepTreeUnderALowDescriptorLimit)
{
    mxtest::TempDir src, dst, store;
    mkdir((src / "t").c_str(), 0755);
    std::string deep = makeChain(src / "t", 40);
    mxtest::writeFile(deep + "/leaf", "deep");
    mxtest::writeFile(src / "t/d1/d2/side", "side");
    auto r = mxtest::run({"/bin/sh", "-c",
        "ulimit -n 16 && cd \"$2\" && \"$0\" t > \"$4\" && cd \"$3\" && \"$1\" -iqm < \"$4\"",
        mxtest::bin("mivo-pack"), mxtest::bin("mivo"), src.path, dst.path, store / "a.mivo"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mxtest::readFile(dst.path + deep.substr(src.path.size()) + "/leaf"), "deep");
    EXPECT_EQ(mxtest::readFile(dst / "t/d1/d2/side"), "side");
    // the bound the core states, and no descriptor more, besides the standard three
    for (rlim_t extra : {0, 1}) {
        mxtest::ChildOptions options;
        options.dir = src.path;
        const rlim_t n = 3 + mivopack::kMaxDescriptors - extra;
        options.prep = [n] {
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            struct rlimit limit = {n, n};
            return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::string() : "no descriptor limit";
        };
        auto at = mxtest::runChild({mxtest::bin("mivo-pack"), "t"}, {}, options);
        EXPECT_EQ(at.code, extra ? 1 : 0) << n << ": " << at.err;
    }
}

// A directory moved away while the walk is below it is no longer the level the walk came
// from: the archive ends with error record 5, never with entries of another directory.
TEST(mivoPack, DirectoryMovedWhileBelowIt)
{
    mxtest::TempDir src;
    mkdir((src / "t").c_str(), 0755);
    std::string deep = makeChain(src / "t", 40);
    mxtest::writeFile(deep + "/big", std::string(16 << 20, 'b'));
    mxtest::writeFile(src / "t/d1/z", "after");
    const std::string d38 = deep.substr(0, deep.rfind("/d39"));
    const std::string d37 =
        d38.substr(src.path.size() + 1, d38.rfind("/d38") - src.path.size() - 1);
    auto r = packStalled({"t"}, src.path, "/big0016777216",
        [&] { ASSERT_EQ(rename(d38.c_str(), (src / "t/moved").c_str()), 0); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: " + d37 + ": replaced by another file while it was packed\n");
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "  -5");
    EXPECT_EQ(r.out.find("t/d1/z"), std::string::npos);
}

// A file packed by its name, then replaced by a directory before a later name walks over
// it: mivo would refuse the entries below it, and so does the writer.
TEST(mivoPack, DirectoryWhereAFileWasWritten)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    mxtest::writeFile(src / "big", std::string(16 << 20, 'b'));
    auto r = packStalled({"f", "big", "."}, src.path, "big0016777216", [&] {
        ASSERT_EQ(unlink((src / "f").c_str()), 0);
        ASSERT_EQ(mkdir((src / "f").c_str(), 0755), 0);
        mxtest::writeFile(src / "f/x", "below");
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: f: a directory where the archive holds a file or link\n");
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "  -1");
    EXPECT_EQ(r.out.find("f/x"), std::string::npos);
}

// Another process swaps a file for another regular file of the same file system between
// its lstat and its open, over and over: some run sees it and reports the change.
TEST(mivoPack, FileSwappedForAnotherFile)
{
    mxtest::TempDir top;
    mkdir((top / "tree").c_str(), 0755);
    mkdir((top / "swap").c_str(), 0755);
    for (int i = 0; i < 100; i++) {
        mxtest::writeFile(top / ("tree/f" + std::to_string(i)), "tree");
        mxtest::writeFile(top / ("swap/f" + std::to_string(i)), "swap");
    }
    mxtest::Swapper swapper([&] {
        for (int i = 0; i < 100; i++) {
            std::string name = "/f" + std::to_string(i);
            renameat2(AT_FDCWD, (top / "tree" + name).c_str(), AT_FDCWD,
                (top / "swap" + name).c_str(), RENAME_EXCHANGE);
        }
        return true;
    });
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; i++) {
        auto r = pack({"tree"}, top.path);
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.err;
        if (r.code == 1) {
            ASSERT_NE(r.err.find(": changed before it was opened\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.substr(r.out.size() - 4), "  -4");
            seen = true;
        }
    }
    EXPECT_TRUE(seen) << "no run saw a file swapped between its lstat and its open";
}

// A name covered by a directory also given adds nothing.
TEST(mivoPack, NameBelowAGivenDirectoryAddsNothing)
{
    mxtest::TempDir src;
    makeSample(src);
    auto whole = pack({"a"}, src.path);
    ASSERT_EQ(whole.code, 0) << whole.err;
    for (const std::vector<std::string> &names :
        {std::vector<std::string>{"a", "a/x"}, {"a/x", "a"}, {"a", "a/deep"}, {"a", "a/l"}}) {
        auto r = pack(names, src.path);
        EXPECT_EQ(r.code, 0) << names[1] << ": " << r.err;
        EXPECT_EQ(r.out.size(), whole.out.size()) << names[0] << " " << names[1];
    }
    EXPECT_EQ(pack({"a", "a/x"}, src.path).out, whole.out);
    // the current directory holds every other name
    auto all = pack({"."}, src.path);
    for (const std::vector<std::string> &names :
        {std::vector<std::string>{".", "a"}, {".", "a/x", "z"}})
        EXPECT_EQ(pack(names, src.path).out, all.out) << names[0] << " " << names[1];
}

// An option it does not know is a usage error, before anything is read or written.
TEST(mivoPack, UnknownOption)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    for (const char *option : {"-x", "-px", "--plain"}) {
        auto r = pack({option, "f"}, src.path);
        EXPECT_EQ(r.code, 2) << option;
        EXPECT_EQ(r.out, "") << option;
        EXPECT_EQ(r.err, "usage: mivo-pack [-p] [name ...]\n") << option;
    }
}

// Names on standard input with CRLF line ends and blank lines are the names as arguments.
TEST(mivoPack, NameListLineEnds)
{
    mxtest::TempDir src;
    makeSample(src);
    auto args = pack({"a-b", "a", "z"}, src.path);
    ASSERT_EQ(args.code, 0) << args.err;
    for (const char *list : {"a-b\r\na\r\nz\r\n", "a-b\n\na\n\n\nz", "\na-b\r\n\r\na\nz\n"}) {
        auto r = pack({}, src.path, list);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, args.out) << list;
    }
}

// Names that cannot be recorded are refused before anything is written, and shown escaped.
struct Refused {
    const char *label;
    std::vector<std::string> args;
    std::string input, err;
};
void PrintTo(const Refused &r, std::ostream *os) { *os << r.label; }
class mivoPackRefuses : public testing::TestWithParam<Refused> {};

TEST_P(mivoPackRefuses, NothingWritten)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "t", "x");
    auto r = pack(GetParam().args, src.path, GetParam().input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Table, mivoPackRefuses,
    testing::Values(Refused{"Empty", {""}, "", "mivo-pack: refusing : a name cannot be empty\n"},
        Refused{
            "EmptyAfterOthers", {"t", ""}, "", "mivo-pack: refusing : a name cannot be empty\n"},
        Refused{"NulOnStdin", {}, std::string("t\0x\n", 4),
            "mivo-pack: refusing t\\x00x: a name cannot hold a NUL byte\n"},
        Refused{"NulThenDotDot", {}, std::string("t\nt/a\0../../etc/passwd\n", 24),
            "mivo-pack: refusing t/a\\x00../../etc/passwd: a name cannot hold a NUL byte\n"},
        Refused{"EscapeShown", {"/\x1b[2J\xc2\x9b"}, "",
            "mivo-pack: refusing /\\x1b[2J\\xc2\\x9b: names must be relative, without \"..\"\n"}),
    [](const testing::TestParamInfo<Refused> &info) { return std::string(info.param.label); });

// What cannot be recorded ends the stream with an error record, which the reader reports
// as an incomplete archive: each way of giving up is non-zero and well formed.
struct GiveUp {
    const char *label;
    std::vector<std::string> args;
    std::string out;  // the whole stream
    std::string err;
};
void PrintTo(const GiveUp &g, std::ostream *os) { *os << g.label; }
class mivoPackGivesUp : public testing::TestWithParam<GiveUp> {};

// A tree with a link target and a path of exactly 1023 bytes, and each one byte longer.
void makeLimits(const mxtest::TempDir &src)
{
    ASSERT_EQ(symlink(std::string(1023, 't').c_str(), (src / "l1023").c_str()), 0);
    ASSERT_EQ(symlink(std::string(1024, 't').c_str(), (src / "l1024").c_str()), 0);
    // p/ then 4 directories of 200 bytes, 5 slashes in all: 1023 = 1 + 5 + 800 + 217
    std::string dir = "p";
    for (int i = 0; i < 4; i++) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir((src / dir).c_str(), 0755), 0);
    }
    mxtest::writeFile(src / (dir + "/" + std::string(217, 'f')), "x");
    mxtest::writeFile(src / (dir + "/" + std::string(218, 'g')), "y");
}

std::string longPath(char last, size_t n)
{
    std::string path = "p";
    for (int i = 0; i < 4; i++)
        path += "/" + std::string(200, 'd');
    return path + "/" + std::string(n, last);
}

TEST_P(mivoPackGivesUp, WithItsErrorRecord)
{
    mxtest::TempDir src;
    mkdir((src / "p").c_str(), 0755);
    makeLimits(src);
    mkdir((src / "t").c_str(), 0755);
    mxtest::writeFile(src / "t/a", "hi");
    ASSERT_EQ(symlink("t", (src / "l").c_str()), 0);
    auto r = pack(GetParam().args, src.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
    mxtest::TempDir dst;
    auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
    EXPECT_NE(x.code, 0);
    EXPECT_NE(x.err.find("Incomplete archive: "), std::string::npos) << x.err;
}

INSTANTIATE_TEST_SUITE_P(Table, mivoPackGivesUp,
    testing::Values(GiveUp{"Missing", {"t/a", "nothere"}, Archive().file("t/a", "hi").error(2),
                        "mivo-pack: nothere: No such file or directory\n"},
        GiveUp{"LinkTarget1024", {"l1023", "l1024"},
            Archive().symlink("l1023", std::string(1023, 't')).error(3),
            "mivo-pack: l1024: link target not 1 to 1023 bytes\n"},
        GiveUp{"Path1024", {longPath('f', 217), longPath('g', 218)},
            Archive().file(longPath('f', 217), "x").error(1),
            "mivo-pack: " + longPath('g', 218) + ": name longer than 1023 bytes\n"},
        GiveUp{"PathThroughARecordedLink", {"l", "l/a"}, Archive().symlink("l", "t").error(1),
            "mivo-pack: refusing l/a: a path through l, which the archive holds as a file or "
            "link\n"},
        GiveUp{"LinkOverARecordedDirectory", {"l/a", "l"}, Archive().file("l/a", "hi").error(1),
            "mivo-pack: l: a file or link where the archive holds a directory\n"}),
    [](const testing::TestParamInfo<GiveUp> &info) { return std::string(info.param.label); });

// The largest size the format holds is packed whole; one byte more is refused before any
// byte of it is read. Sparse files, so that they cost no disk.
TEST(mivoPack, LargestFile)
{
    mxtest::TempDir src;
    for (auto [name, size] : {std::pair{"max", 4294967295LL}, std::pair{"over", 4294967296LL}}) {
        mxutil::Fd fd(open((src / name).c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(ftruncate(fd.fd, size), 0) << name;
    }
    auto over = pack({"over"}, src.path);
    EXPECT_EQ(over.code, 1);
    EXPECT_EQ(over.out, Archive().error(1).bytes());
    EXPECT_EQ(over.err, "mivo-pack: over: larger than 4294967295 bytes\n");

    // Four gigabytes are counted as they pass, never held.
    std::string cmd = "cd '" + src.path + "' && '" + mxtest::bin("mivo-pack") + "' max";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    static char buf[1 << 20];
    std::string head, tail;
    uint64_t total = 0;
    while (size_t n = fread(buf, 1, sizeof buf, p)) {
        if (head.size() < 64)
            head.append(buf, std::min<size_t>(n, 64 - head.size()));
        tail = n >= 64 ? std::string(buf + n - 64, 64) : (tail + std::string(buf, n));
        total += n;
    }
    EXPECT_EQ(pclose(p), 0);
    const std::string start = "MIVO vm1.40003max4294967295";
    EXPECT_EQ(head.substr(0, start.size()), start);
    EXPECT_EQ(total, start.size() + 4294967295ULL + 17);
    // 4 GiB of zero bytes sum to 0
    EXPECT_EQ(tail.substr(tail.size() - 17), "0000000000644   0");
}

TEST(mivoPack, OutputErrorsFail)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    auto r = packTo({"f"}, src.path, "/dev/full");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: standard output: No space left on device\n");
}

// Runs the writer on args in dir with its standard output a pipe, left non-blocking when
// nonBlocking, that the test reads slowly; after limit bytes (when not npos) it closes its
// end. SIGPIPE is ignored, as a caller may leave it. Returns what was read, with the
// writer's status and the processor time it used.
struct PipeRun {
    int code = -1;
    std::string out, err;
    double cpu = 0;  // seconds, user and system
};
PipeRun packIntoPipe(const std::vector<std::string> &args, const std::string &dir, bool nonBlocking,
    size_t limit = std::string::npos)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    mxutil::Fd r(ends[0]), w(ends[1]);
    if (nonBlocking) {
        EXPECT_EQ(fcntl(w.fd, F_SETFL, O_NONBLOCK), 0);
    }
    mxtest::TempDir errDir;
    const std::string errFile = errDir / "err";
    mxutil::Fd err(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_GE(err.fd, 0) << errFile;
    std::vector<std::string> argv = {mxtest::bin("mivo-pack")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child holds only its own end, so that the reader's close is seen.
    mxtest::HeldChild child(argv, {.out = w.fd, .err = err.fd},
        {.timeLimit = 0, .dir = dir, .prep = []() -> std::string {
             signal(SIGPIPE, SIG_IGN);
             return "";
         }});
    w.close();
    err.close();
    PipeRun res;
    static char buf[64 << 10];
    for (ssize_t n; res.out.size() < limit && (n = read(r.fd, buf, sizeof buf)) > 0; usleep(2000))
        res.out.append(buf, std::min<size_t>(n, limit - res.out.size()));
    r.close();
    int status = 0;
    struct rusage use {};
    const pid_t pid = child.release();  // reaped here, for the processor time it used
    EXPECT_EQ(wait4(pid, &status, 0, &use), pid);
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    res.err = mxtest::readFile(errFile);
    res.cpu = use.ru_utime.tv_sec + use.ru_stime.tv_sec +
              (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    return res;
}

// A pipe left non-blocking refuses writes while its reader lags: the writer waits for room,
// and the whole archive arrives.
TEST(mivoPack, NonBlockingOutputWithASlowReader)
{
    mxtest::TempDir src;
    const std::string data = mxtest::noise(16 << 20);
    mxtest::writeFile(src / "f", data);
    auto whole = pack({"f"}, src.path);
    ASSERT_EQ(whole.code, 0) << whole.err;
    auto r = packIntoPipe({"f"}, src.path, true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == whole.out) << r.out.size() << " of " << whole.out.size() << " bytes";
}

// A reader that goes away after a few blocks: the write fails, the writer says so, and it
// reads no more of the file (four gigabytes, sparse, that would take seconds to read).
TEST(mivoPack, NothingWrittenAfterAFailedWrite)
{
    mxtest::TempDir src;
    {
        mxutil::Fd fd(open((src / "max").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(ftruncate(fd.fd, 4294967295LL), 0);
    }
    auto r = packIntoPipe({"max"}, src.path, false, 3 << 20);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: standard output: Broken pipe\n");
    EXPECT_EQ(r.out.size(), size_t(3 << 20));
    EXPECT_EQ(r.out.substr(0, 27), "MIVO vm1.40003max4294967295");
    EXPECT_LT(r.cpu, 0.5) << "the file was read on after the output failed";
}

// The archive's own file is left out, not packed while it grows.
TEST(mivoPack, LeavesOutItsOwnOutput)
{
    mxtest::TempDir src, dst;
    makeSample(src);
    mxtest::writeFile(src / "a/big", std::string(3 << 20, 'b'));
    auto r = packTo({"."}, src.path, "out.mivo");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "mivo-pack: out.mivo: the archive being written, left out\n");
    auto x =
        mxtest::run({mxtest::bin("mivo"), "-iqm"}, mxtest::readFile(src / "out.mivo"), dst.path);
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(mxtest::readFile(dst / "a/big"), std::string(3 << 20, 'b'));
    EXPECT_NE(access((dst / "out.mivo").c_str(), F_OK), 0);
}

// FIFOs are never opened, and their names are shown escaped.
TEST(mivoPack, LeavesOutAFifoShownEscaped)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    ASSERT_EQ(mkfifo((src / "\x1b]0;\x9b").c_str(), 0644), 0);
    auto r = pack({"."}, src.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, Archive().file("f", "x").end().bytes());
    EXPECT_EQ(r.err, "mivo-pack: \\x1b]0;\\x9b: not a file, link or directory, left out\n");
}

// A terminal gets no archive; names are read from a terminal with a word saying so.
TEST(mivoPack, Terminals)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    mxutil::Fd m(master);
    std::string slave = ptsname(master);
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    const std::string program = mxtest::bin("mivo-pack");
    auto toTerminal =
        mxtest::run({"/bin/sh", "-c", "exec \"$0\" f > \"$1\"", program, slave}, "", src.path);
    EXPECT_EQ(toTerminal.code, 1);
    EXPECT_EQ(toTerminal.err, "mivo-pack: refusing to write an archive to a terminal\n");

    // names from the terminal: one line, then the end of input
    ASSERT_EQ(write(master, "f\n\x04", 3), 3);
    auto fromTerminal =
        mxtest::run({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", program, slave}, "", src.path);
    EXPECT_EQ(fromTerminal.code, 0) << fromTerminal.err;
    EXPECT_EQ(fromTerminal.err, "mivo-pack: reading names from standard input, one per line\n");
    EXPECT_EQ(fromTerminal.out, Archive().file("f", "x").end().bytes());
}

// Another process swaps, over names in the tree, a link to a file only root may read, a
// FIFO, and a link to a directory outside: whatever the timing, no archive holds a byte
// from outside the tree and no run blocks.
TEST(mivoPack, SwapRace)
{
    mxtest::TempDir top;
    const std::string secret = "SECRET-BYTES-FROM-OUTSIDE";
    mkdir((top / "outside").c_str(), 0700);
    mxtest::writeFile(top / "outside/key", secret, 0600);
    mkdir((top / "tree").c_str(), 0755);
    mkdir((top / "tree/sub").c_str(), 0755);
    mxtest::writeFile(top / "tree/f", "file", 0644);
    mxtest::writeFile(top / "tree/p", "pipe", 0644);
    mxtest::writeFile(top / "tree/sub/key", "inside", 0644);
    mkdir((top / "swap").c_str(), 0755);
    ASSERT_EQ(symlink((top / "outside/key").c_str(), (top / "swap/f").c_str()), 0);
    ASSERT_EQ(mkfifo((top / "swap/p").c_str(), 0644), 0);
    ASSERT_EQ(symlink((top / "outside").c_str(), (top / "swap/sub").c_str()), 0);

    mxtest::Swapper swapper([&] {
        for (const char *name : {"f", "p", "sub"})
            renameat2(AT_FDCWD, (top / "tree/" + name).c_str(), AT_FDCWD,
                (top / "swap/" + name).c_str(), RENAME_EXCHANGE);
        return true;
    });

    int complete = 0, gaveUp = 0;
    for (int i = 0; i < 300; i++) {
        auto r =
            mxtest::run({"/usr/bin/timeout", "-s", "KILL", "10", mxtest::bin("mivo-pack"), "tree"},
                "", top.path);
        ASSERT_TRUE(r.code == 0 || r.code == 1) << "run " << i << ": " << r.code << " " << r.err;
        ASSERT_EQ(r.out.find(secret), std::string::npos) << "run " << i;
        ASSERT_GE(r.out.size(), 14u);
        std::string end = r.out.substr(r.out.size() - 4);
        if (r.code == 0) {
            EXPECT_EQ(end, "   0");
            complete++;
        } else {
            EXPECT_TRUE(end == "  -4" || end == "  -2" || end == "  -3") << end << r.err;
            gaveUp++;
        }
    }
    EXPECT_GT(complete + gaveUp, 0);
    RecordProperty("complete", complete);
    RecordProperty("gave_up", gaveUp);
}

// A list of names on a standard input that the writer cannot read as it expects: every
// name arrives, or the run reports why and fails with an archive that mivo fails on too.
TEST(mivoPack, NameListOnAnAwkwardInput)
{
    mxtest::TempDir src;
    makeSample(src);
    const std::string want = pack({"a-b", "a", "z"}, src.path).out;
    const std::string program = mxtest::bin("mivo-pack");
    // non-blocking, with the names late: the writer waits for them
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        mxutil::Fd r(ends[0]), w(ends[1]);
        ASSERT_EQ(fcntl(r.fd, F_SETFL, O_NONBLOCK), 0);
        mxtest::ChildOptions options;
        options.dir = src.path;
        options.prep = [&] {
            w.close();
            return dup2(r.fd, 0) == 0 ? std::string() : std::string("no dup2");
        };
        options.whileRunning = [&](pid_t) {
            r.close();
            for (const char *part : {"a-b\na", "\n", "z"}) {
                usleep(200000);
                ASSERT_GT(write(w.fd, part, strlen(part)), 0);
            }
            w.close();
        };
        auto late = mxtest::runChild({program}, {}, options);
        EXPECT_EQ(late.code, 0) << late.err;
        EXPECT_EQ(late.out, want);
    }
    // closed, or a directory: a report, status 1, and an archive that ends in error
    for (const char *input : {"<&-", "< ."}) {
        auto r = mxtest::run(
            {"/bin/sh", "-c", std::string("exec \"$0\" ") + input, program}, "", src.path);
        EXPECT_EQ(r.code, 1) << input;
        EXPECT_EQ(r.out, Archive().error(1).bytes()) << input;
        EXPECT_NE(r.err.find("mivo-pack: standard input: "), std::string::npos) << r.err;
        mxtest::TempDir dst;
        auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
        EXPECT_NE(x.code, 0) << input;
    }
}

// --help stands alone, like --version: the usage with every option on standard output,
// status 0, even when standard output is a terminal.
TEST(mivoPack, HelpListsEveryOption)
{
    mxtest::TempDir dir;
    auto r = mxtest::run({mxtest::bin("mivo-pack"), "--help"}, "", dir.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: mivo-pack [-p] [name ...]\n", 0), 0u) << r.out;
    for (const char *option : {"\n  -p ", "\n  --help ", "\n  --version "})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    // with another word it is an option like any other: a usage error
    auto other = mxtest::run({mxtest::bin("mivo-pack"), "--help", "f"}, "", dir.path);
    EXPECT_EQ(other.code, 2);
    EXPECT_EQ(other.err, "usage: mivo-pack [-p] [name ...]\n");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    mxutil::Fd m(master);
    auto tty = mxtest::run(
        {"/bin/sh", "-c", "exec \"$0\" --help > \"$1\"", mxtest::bin("mivo-pack"), ptsname(master)},
        "", dir.path);
    EXPECT_EQ(tty.code, 0);
    EXPECT_EQ(tty.err, "");
}

// Out of memory, for the output's blocks or for the writer thread's stack: xalloc's one
// line and status 1, never a core. The stream may then lack its terminator.
TEST(mivoPack, OutOfMemoryEndsAsXallocDoes)
{
    if (mxtest::addressSanitized() || !MX_STATIC_LINK)
        GTEST_SKIP() << "the limits below are set for the statically linked program";
    mxtest::TempDir src;
    makeSample(src);
    for (rlim_t kib : {3000, 8000}) {
        mxtest::ChildOptions options;
        options.dir = src.path;
        options.prep = [kib] {
            struct rlimit limit = {kib << 10, kib << 10};
            return setrlimit(RLIMIT_AS, &limit) == 0 ? std::string() : "no address space limit";
        };
        auto r = mxtest::runChild({mxtest::bin("mivo-pack"), "."}, {}, options);
        EXPECT_EQ(r.status, mxtest::exited(1)) << kib;
        EXPECT_TRUE(r.err == "utils/xalloc:16: out of memory\n" ||
                    r.err == "utils/xalloc:17: out of memory\n")
            << kib << ": " << r.err;
    }
}

// --version names the build, set once for every program; alone it is no name to pack.
TEST(mivoPack, VersionNamesTheBuild)
{
    mxtest::TempDir dir;
    auto r = mxtest::run({mxtest::bin("mivo-pack"), "--version"}, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "mivo-pack " MX_VERSION " for Linux " MX_ARCH "\n");
    EXPECT_EQ(r.err, "");
}

TEST(mivoPack, InstallPutsBothProgramsInBin)
{
    mxtest::TempDir prefix;
    auto r =
        mxtest::run({"/usr/bin/env", "cmake", "--install", MX_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *p : {"bin/mivo", "bin/mivo-pack"})
        EXPECT_EQ(access((prefix / p).c_str(), X_OK), 0) << p;
    // the installer is built for one product tree, to be shipped, not installed
    EXPECT_NE(access((prefix / "bin/installer").c_str(), F_OK), 0);
}

}  // namespace
