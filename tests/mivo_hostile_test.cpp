// Archives built to attack the extractor. Each runs in the directory work/ of a sandbox
// that also holds a directory outside/ with one file in it; after every run the sandbox
// outside work/ must be exactly as before (names, contents, modes, link counts), and work/
// must hold exactly the entries that were completed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "libc/utils/writeall.h"
#include "support/archive.h"
#include "support/child.h"
#include "support/memlimit.h"
#include "support/mivo.h"
#include "support/testutil.h"

using mxtest::Archive;
using mxtest::exited;
using mxtest::Feed;
namespace fs = std::filesystem;

namespace {

struct Sandbox {
    mxtest::TempDir root;
    std::string work = root / "work";
    std::string outside = root / "outside";
    Sandbox()
    {
        fs::create_directory(work);
        mxtest::writeFile(outside + "/keep", "keep", 0644);
    }
};

// One line per name below root, outside work/: kind, mode, link count and contents or
// link target, so that any change shows as a difference.
std::vector<std::string> snapshot(const Sandbox &s)
{
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(s.root.path);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(s.root.path).string();
        if (rel == "work") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        lstat(it->path().c_str(), &st);
        std::string line =
            rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode))
            line += " " + mxtest::readFile(it->path());
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        out.push_back(line);
    }
    return out;
}

// Every name below work/ that is not a directory: what a run has left of its entries.
std::vector<std::string> entries(const Sandbox &s)
{
    std::vector<std::string> out;
    for (const std::string &p : mxtest::listTree(s.work))
        if (!fs::is_directory(fs::symlink_status(s.work + "/" + p)))
            out.push_back(p);
    return out;
}

// The names a run should leave below work/: each of names with the directories above it,
// sorted as listTree has them. A name ending in "/" is a directory left without entries.
std::vector<std::string> withParents(const std::vector<std::string> &names)
{
    std::vector<std::string> out;
    for (std::string n : names) {
        if (!n.empty() && n.back() == '/')
            n.pop_back();
        for (size_t at = n.find('/'); at != std::string::npos; at = n.find('/', at + 1))
            out.push_back(n.substr(0, at));
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct Attack {
    const char *name;
    std::vector<std::string> args;
    std::string archive;
    int code;
    std::string err;
    std::vector<std::string> left;  // what work/ holds afterwards, with the directories above
};

// abs is the sandbox's own absolute name, so that absolute paths aim at outside/.
std::vector<Attack> attacks(const std::string &abs)
{
    const std::string out = abs + "/outside";
    std::string deep;  // 1023 bytes in components that each fit a directory entry
    while (deep.size() < 1000)
        deep += std::string(99, 'd') + "/";
    deep += std::string(1023 - deep.size(), 'f');
    const std::string climb = "../" + std::string(1020, 'x');
    const std::string huge(1023, 'n');
    const std::string target1023(1023, 't');
    return {
        {"absolute path", {"-iqm"}, Archive().file(out + "/abs", "x").end(), 1,
            "Unsafe path in mivo: " + out + "/abs\n", {}},
        {"dot-dot first", {"-iqm"}, Archive().file("../outside/x", "x").end(), 1,
            "Unsafe path in mivo: ../outside/x\n", {}},
        {"dot-dot in the middle", {"-iqm"}, Archive().file("a/../../outside/x", "x").end(), 1,
            "Unsafe path in mivo: a/../../outside/x\n", {}},
        {"dot-dot last", {"-iqm"}, Archive().file("a/..", "x").end(), 1,
            "Unsafe path in mivo: a/..\n", {}},
        {"dot-dot symbolic link", {"-iqm"}, Archive().symlink("a/../..", "x").end(), 1,
            "Unsafe path in mivo: a/../..\n", {}},
        {"dot-dot, list mode", {"-pqm"}, Archive().file("../outside/x", "x").end(), 1,
            "Unsafe path in mivo: ../outside/x\n", {}},
        {"dot-dot alone, list mode", {"-pqm"}, Archive().symlink("..", "x").end(), 1,
            "Unsafe path in mivo: ..\n", {}},
        // What would be made ("ok") is not what was recorded.
        {"NUL in a path", {"-iqm"},
            Archive().file(std::string("ok\0/../../outside/x", 19), "x").end(), 1,
            "Unsafe path in mivo: ok\\x00/../../outside/x\n", {}},
        {"NUL in a path, list mode", {"-pqm"}, Archive().file(std::string("a\0b", 3), "x").end(), 1,
            "Unsafe path in mivo: a\\x00b\n", {}},
        {"NUL in a hard-link target", {"-iqm"},
            Archive().file("a", "x").hardlink("h", std::string("a\0/../x", 7)).end(), 1,
            "Unsafe path in mivo: a\\x00/../x\n", {"a"}},
        {"file through a link to outside", {"-iqm"},
            Archive().symlink("l", out).file("l/f", "x").end(), 1, "Unsafe path in mivo: l/f\n",
            {"l"}},
        {"file through a relative link, -f", {"-iqmf"},
            Archive().symlink("l", "../outside").file("l/f", "x").end(), 1,
            "Unsafe path in mivo: l/f\n", {"l"}},
        {"deep file through a link", {"-iqm"},
            Archive().file("d/e/x", "").symlink("d/l", "../../outside").file("d/l/e/f", "x").end(),
            1, "Unsafe path in mivo: d/l/e/f\n", {"d/e/x", "d/l"}},
        {"link through a link, -f", {"-iqmf"},
            Archive().symlink("l", "../outside").symlink("l/keep", "x").end(), 1,
            "Unsafe path in mivo: l/keep\n", {"l"}},
        {"hard link through a link, -f", {"-iqmf"},
            Archive().file("a", "x").symlink("l", "../outside").hardlink("l/keep", "a").end(), 1,
            "Unsafe path in mivo: l/keep\n", {"a", "l"}},
        // A link that stays inside is no way through either.
        {"file through a link to a directory inside", {"-iqm"},
            Archive().symlink("l", "d").file("d/x", "").file("l/y", "x").end(), 1,
            "Unsafe path in mivo: l/y\n", {"d/x", "l"}},
        {"link through a link to its own directory", {"-iqm"},
            Archive().symlink("l", ".").symlink("l/l2", "x").end(), 1,
            "Unsafe path in mivo: l/l2\n", {"l"}},
        {"hard-link target through a link to a directory inside", {"-iqm"},
            Archive().file("d/x", "x").symlink("l", "d").hardlink("h", "l/x").end(), 1,
            "Unsafe path in mivo: l/x\n", {"d/x", "l"}},
        {"hard link to an absolute file", {"-iqm"}, Archive().hardlink("h", out + "/keep").end(), 1,
            "Unsafe path in mivo: " + out + "/keep\n", {}},
        {"hard link to a file above", {"-iqm"}, Archive().hardlink("h", "../outside/keep").end(), 1,
            "Unsafe path in mivo: ../outside/keep\n", {}},
        {"hard link through a link", {"-iqm"},
            Archive().symlink("l", "../outside").hardlink("h", "l/keep").end(), 1,
            "Unsafe path in mivo: l/keep\n", {"l"}},
        // link() does not follow a symbolic link: the second name is one more link.
        {"hard link to a link to outside", {"-iqm"},
            Archive().symlink("l", "../outside/keep").hardlink("h", "l").end(), 0, "", {"h", "l"}},
        {"file onto a dangling link", {"-iqm"},
            Archive().symlink("l", "../outside/new").file("l", "x").end(), 1,
            "../mivo:951: l: File exists\n../mivo:802: l: File exists\n", {"l"}},
        {"file onto a link to a same-size file", {"-iqm"},
            Archive().symlink("l", "../outside/keep").file("l", "keep").end(), 1,
            "../mivo:802: l: File exists\n", {"l"}},
        {"link target of 1023 bytes", {"-iqm"}, Archive().symlink("l", target1023).end(), 0, "",
            {"l"}},
        {"link target announced as 1024", {"-iqm"},
            Archive().symlink("l", target1023 + "t").typeSize("SLNK001024").end(), 1,
            "Bad link length 1024 for l\n", {}},
        {"hard-link target announced as 1024", {"-iqm"},
            Archive().hardlink("h", target1023 + "t").typeSize("HLNK001024").end(), 1,
            "Bad link length 1024 for h\n", {}},
        {"largest size, short stream", {"-iqm"},
            Archive().file("big", "abc").typeSize("4294967295").cutAfter("payload"), 1,
            "Premature EOF on big\n", {}},
        {"path of 1023 bytes", {"-iqm"}, Archive().file(deep, "x").end(), 0, "", {deep}},
        {"path of 1023 bytes climbing out", {"-iqm"}, Archive().file(climb, "x").end(), 1,
            "Unsafe path in mivo: " + climb + "\n", {}},
        {"name of 1023 bytes", {"-iqm"}, Archive().file(huge, "x").end(), 1,
            "../mivo:802: " + huge + ": File name too long\n", {}},
        {"other variant after a restart", {"-iqm"},
            Archive().file("a", "x").restart(false).file("b", "y").end(), 1,
            "Version mismatch [MIVO v 1.4]<>[MIVO vm1.4]\n"
            "This archive carries no modes: leave out -m.\n",
            {"a"}},
        {"mode variant after a restart", {"-iq"},
            Archive(false).file("a", "x").restart(true).file("b", "y").end(), 1,
            "Version mismatch [MIVO vm1.4]<>[MIVO v 1.4]\nThis archive carries modes: add -m.\n",
            {"a"}},
    };
}

class mivoHostileAttack : public testing::TestWithParam<std::tuple<size_t, Feed>> {};

TEST_P(mivoHostileAttack, StaysInsideItsDirectory)
{
    const auto &[i, feed] = GetParam();
    Sandbox s;
    const Attack a = attacks(s.root.path)[i];
    auto before = snapshot(s);
    auto r = mxtest::mivo(a.args, a.archive, s.work, {.feed = feed});
    EXPECT_EQ(r.code, a.code);
    EXPECT_EQ(r.err, a.err);
    EXPECT_EQ(snapshot(s), before);
    EXPECT_EQ(mxtest::listTree(s.work), withParents(a.left));
}

// The rows are the attacks, by their names; the sandbox's own path enters them only when
// each runs.
INSTANTIATE_TEST_SUITE_P(Attacks, mivoHostileAttack,
    testing::Combine(
        testing::Range<size_t>(0, attacks("/").size()), testing::ValuesIn(mxtest::kFeeds)),
    [](const auto &info) {
        std::ostringstream feed;
        feed << std::get<1>(info.param);
        return mxtest::testName(attacks("/")[std::get<0>(info.param)].name) + "_" + feed.str();
    });

// A stream cut at every byte: the run ends with the report of the field that was cut (or
// with success where a record would begin), and only entries completed before it remain.
TEST(mivoHostile, EveryFieldCutShort)
{
    struct Field {
        size_t width;
        std::string cut;  // what a stream that ends inside this field reports
        bool boundary;    // a record may begin here: ending at its first byte is success
    };
    const std::string eof = ": unexpected end of input\n";
    for (bool modes : {true, false}) {
        std::vector<Field> f = {{10, "../mivo:521: read" + eof, false}};
        std::vector<std::vector<std::string>> done = {{}};  // entries complete after each field
        auto record = [&](std::vector<Field> fields, const std::string &entry) {
            for (auto &x : fields) {
                f.push_back(x);
                done.push_back(done.back());
            }
            done.back().push_back(entry);
        };
        auto head = [&](size_t path) {
            return std::vector<Field>{{4, "../mivo:533: read" + eof, true},
                {path, "../mivo:577: read" + eof, false}, {10, "../mivo:583: read" + eof, false}};
        };
        auto with = [](std::vector<Field> a, std::vector<Field> b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        std::vector<Field> file = with(head(3),
            {{3, "Premature EOF on d/f\n", false}, {10, "../mivo:831: chksum read" + eof, false}});
        if (modes)
            file.push_back({3, "../mivo:843: mode read" + eof, false});
        record(file, "d/f");
        record(with(head(3), {{1, "", false}, {10, "../mivo:707: chksum read" + eof, false},
                                 {3, "../mivo:717: mode read" + eof, false}}),
            "d/l");
        std::vector<Field> hard =
            with(head(1), {{3, "", false}, {10, "../mivo:761: chksum read" + eof, false}});
        if (modes)
            hard.push_back({3, "../mivo:772: mode read" + eof, false});
        record(hard, "h");
        record({{4, "../mivo:533: read" + eof, true}}, "");
        done.back().pop_back();

        const std::string archive =
            Archive(modes).file("d/f", "abc", 0640).symlink("d/l", "f").hardlink("h", "d/f").end();
        size_t total = 0;
        for (auto &x : f)
            total += x.width;
        ASSERT_EQ(total, archive.size());

        const std::vector<std::string> args = {modes ? "-iqm" : "-iq"};
        for (Feed feed : mxtest::kFeeds) {
            size_t at = 0;
            for (size_t i = 0; i < f.size(); at += f[i++].width) {
                for (size_t k = 0; k < f[i].width; k++) {
                    Sandbox s;
                    auto before = snapshot(s);
                    auto r = mxtest::mivo(args, archive.substr(0, at + k), s.work, {.feed = feed});
                    bool clean = f[i].boundary && k == 0;
                    std::string where = std::string(modes ? "modes" : "plain") + ", " +
                                        (feed == Feed::pipe ? "pipe" : "file") + ", cut at " +
                                        std::to_string(at + k);
                    EXPECT_EQ(r.code, clean ? 0 : 1) << where;
                    EXPECT_EQ(r.err, clean ? "" : f[i].cut) << where;
                    EXPECT_EQ(snapshot(s), before) << where;
                    EXPECT_EQ(entries(s), done[i == 0 ? 0 : i - 1]) << where;
                    if (fs::exists(s.work + "/d/f")) {
                        EXPECT_EQ(mxtest::readFile(s.work + "/d/f"), "abc") << where;
                    }
                }
            }
            Sandbox s;
            auto r = mxtest::mivo(args, archive, s.work, {.feed = feed});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(entries(s), done.back());
        }
    }
}

// Runs mivo -iqm in dir on a pipe, its standard error thrown away. Returns its pid; *feed
// is the pipe's write end.
pid_t startOnPipe(const std::string &dir, int *feed)
{
    *feed = -1;
    int p[2];
    if (pipe(p) != 0)
        return -1;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = mxtest::startMivo(dir, p[0], null);
    close(null);
    close(p[0]);
    *feed = p[1];
    return pid;
}

bool writeAll(int fd, const std::string &data)
{
    return ::writeAll(fd, data.data(), data.size()) == 0;
}

// A directory swapped for a link to outside/ between two entries: the second still goes
// into the directory that the first went into.
TEST(mivoHostile, SwappedDirectoryGetsItsEntries)
{
    Sandbox s;
    auto before = snapshot(s);
    const std::string first = Archive().file("a/b/f1", "1").bytes();
    const std::string second = Archive().file("a/b/f2", "2").file("a/f3", "3").end().bytes();
    for (const char *swapped : {"a", "a/b"}) {
        fs::remove_all(s.work);
        fs::create_directory(s.work);
        int feed = -1;
        pid_t pid = startOnPipe(s.work, &feed);
        ASSERT_GT(pid, 0);
        // Every step is checked without returning, so that the child is always reaped.
        EXPECT_TRUE(writeAll(feed, first));
        EXPECT_TRUE(mxtest::waitUntil([&] { return fs::exists(s.work + "/a/b/f1"); }))
            << swapped << ": the first entry never came";
        const std::string dir = s.work + "/" + swapped;
        EXPECT_EQ(rename(dir.c_str(), (dir + ".real").c_str()), 0);
        EXPECT_EQ(symlink(s.outside.c_str(), dir.c_str()), 0);
        EXPECT_TRUE(writeAll(feed, second.substr(10)));  // the rest, without its magic
        close(feed);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(mxtest::WaitStatus(status), exited(0)) << swapped;
        EXPECT_EQ(snapshot(s), before) << swapped;
        std::string real = std::string(swapped) == "a" ? "a.real/b" : "a/b.real";
        EXPECT_EQ(mxtest::readFile(s.work + "/" + real + "/f2"), "2") << swapped;
        EXPECT_EQ(
            mxtest::readFile(s.work + "/" + (real == "a.real/b" ? "a.real" : "a") + "/f3"), "3")
            << swapped;
    }
}

// A swapper that keeps turning a/ and a/b/ into links to outside/ and back while entries
// are made below them: whatever becomes of each run, nothing ever lands outside.
TEST(mivoHostile, SwapRaceNeverLeadsOutside)
{
    Archive a;
    for (int i = 0; i < 60; i++) {
        std::string n = std::to_string(i);
        a.file("a/b/c/f" + n, n)
            .file("a/b/g" + n, n)
            .symlink("a/b/s" + n, "x")
            .hardlink("a/h" + n, "a/b/g" + n);
    }
    const std::string archive = a.end();
    Sandbox s;
    auto before = snapshot(s);
    unsigned turn = 0;
    mxtest::Swapper swapper([&] {
        std::string d = s.work + (turn++ % 2 ? "/a" : "/a/b");
        if (rename(d.c_str(), (d + ".x").c_str()) == 0 || errno == ENOENT) {
            (void)!symlink(s.outside.c_str(), d.c_str());
            sched_yield();
            unlink(d.c_str());
            (void)!rename((d + ".x").c_str(), d.c_str());
        }
        return true;
    });
    for (int run = 0; run < 40; run++) {
        int feed = -1;
        pid_t pid = startOnPipe(s.work, &feed);
        writeAll(feed, archive);
        close(feed);
        int status;
        waitpid(pid, &status, 0);
        swapper.pause();
        EXPECT_EQ(snapshot(s), before) << "run " << run;
        fs::remove_all(s.work);
        fs::create_directory(s.work);
        swapper.resume();
        if (HasFailure())
            break;
    }
}

// Restarts are a loop, not a recursion: a million of them run in a 256 KiB stack.
TEST(mivoHostile, MillionRestarts)
{
    std::string restarts;
    restarts.reserve(14u << 20);
    for (int i = 0; i < 1000000; i++)
        restarts += "  -7MIVO vm1.4";
    const std::string archive =
        "MIVO vm1.4" + restarts + Archive().file("f", "x").end().bytes().substr(10);
    for (Feed feed : mxtest::kFeeds) {
        Sandbox s;
        auto r = mxtest::mivo({"-iqm"}, archive, s.work,
            {.feed = feed, .prep = mxtest::limit(RLIMIT_STACK, 256 << 10)});
        EXPECT_EQ(r.code, 0) << feed << ": " << r.err;
        EXPECT_EQ(r.err, "") << feed;
        EXPECT_EQ(entries(s), std::vector<std::string>{"f"}) << feed;
    }
}

// Peak resident set, in KiB, of mivo -iqm extracting archive (without its terminator) in
// the empty directory dir. It is read from the process itself once the entry last has
// appeared, while mivo waits for the record that would follow; then its input ends.
long peakKiB(const std::string &archive, const std::string &dir, const std::string &last)
{
    int feed = -1;
    pid_t pid = startOnPipe(dir, &feed);
    if (pid < 0)
        return -1;
    writeAll(feed, archive);
    // Read any earlier, the peak would not yet hold what the whole archive takes.
    const bool appeared = mxtest::waitUntil([&] { return fs::exists(dir + "/" + last); });
    EXPECT_TRUE(appeared) << "the last entry never appeared";
    long kib = -1;
    std::string status = mxtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    if (at != std::string::npos)
        kib = atol(status.c_str() + at + 6);
    close(feed);
    int st;
    if (waitpid(pid, &st, 0) != pid || mxtest::WaitStatus(st) != exited(0) || !appeared)
        return -1;
    return kib;
}

// Whatever the extractor remembers about directories must not grow with the archive, not
// even when every entry lies in a directory of its own with a name near the limit.
TEST(mivoHostile, MemoryStaysFlat)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "the sanitizer keeps freed memory resident";
    const std::string top =
        std::string(250, 'p') + "/" + std::string(250, 'q') + "/" + std::string(250, 'r') + "/";
    Archive flat, deep;
    for (int i = 0; i < 4000; i++) {
        std::string n = std::to_string(i);
        flat.file("d/" + n, "");
        deep.file(top + std::string(240, 'd') + n + "/f", "");
    }
    mxtest::TempDir a, b;
    long base = peakKiB(flat, a.path, "d/3999");
    long peak = peakKiB(deep, b.path, top + std::string(240, 'd') + "3999/f");
    ASSERT_GT(base, 0);
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak - base, 1024) << "flat " << base << " KiB, deep " << peak << " KiB";
}

}  // namespace
