// List mode judges an archive against the model of what extraction would make
// (utils/mivo_model). The model answers each call of the disk as the kernel would: a table
// of call sequences runs through the one walker on the disk (a temporary directory, on
// tmpfs where there is one) and on the model, and compares every result and errno. Run
// from outside, mivo -p must end as mivo -i does in an empty directory: the same status and
// the same lines.
//
// Outside the model's claim, and so in no row: what lies above the start directory (".."
// and absolute link targets are taken to lead somewhere that exists) and permissions.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "utils/mivo_tree.h"

#include "support/archive.h"
#include "support/memlimit.h"
#include "support/mivo.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace {

using mxtest::Archive;

// One step of a sequence: op, a name and, for symlink, link and rename, a second one.
struct Step {
    std::string op;  // create, mkdir, symlink, link, access, stat, unlink, rename
    std::string name;
    std::string other{};
};

const char *foundName(mivo::Found f)
{
    switch (f) {
    case mivo::Found::found:
        return "found";
    case mivo::Found::missing:
        return "missing";
    case mivo::Found::throughLink:
        return "throughLink";
    case mivo::Found::cannotMake:
        return "cannotMake";
    case mivo::Found::cannotOpen:
        return "cannotOpen";
    }
    return "?";
}

std::string result(int rc) { return rc < 0 ? std::string("-1 ") + strerrorname_np(errno) : "ok"; }

// Runs steps through a tree on its backend; one line a step: what the walk found, then
// what the call gave.
std::string runSteps(mivo::Tree &t, const std::vector<Step> &steps)
{
    std::ostringstream out;
    static mivo::Place pl, target;
    for (const Step &s : steps) {
        mivo::Found f = t.locate(s.name.c_str(), &pl);
        if (f == mivo::Found::missing && (s.op == "create" || s.op == "symlink" || s.op == "link"))
            f = t.makeParents(&pl);
        out << s.op << " " << s.name << ": " << foundName(f);
        if (f != mivo::Found::found) {
            out << " " << strerrorname_np(pl.err) << "\n";
            continue;
        }
        const char *leaf = pl.path.leaf;
        int rc = 0;
        struct stat st;
        if (s.op == "create") {
            rc = t.open(pl, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (rc >= 0)
                rc = t.fs.close(rc);
        } else if (s.op == "mkdir") {
            rc = t.fs.mkdirAt(pl.dir, leaf, 0777);
        } else if (s.op == "symlink") {
            rc = t.symlink(s.other.c_str(), pl, leaf);
        } else if (s.op == "link") {
            mivo::Found tf = t.locateTarget(s.other.c_str(), &target);
            rc = tf == mivo::Found::found ? t.link(target, pl, leaf) : (errno = target.err, -1);
        } else if (s.op == "access") {
            rc = t.access(pl);
        } else if (s.op == "stat") {
            rc = t.stat(pl, &st);
            if (rc == 0)
                out << (S_ISDIR(st.st_mode) ? " dir" : S_ISREG(st.st_mode) ? " file" : " link");
        } else if (s.op == "unlink") {
            rc = t.unlink(pl, leaf);
        } else if (s.op == "rename") {
            rc = t.rename(pl, leaf, s.other.c_str());
        }
        out << " " << result(rc) << "\n";
    }
    return out.str();
}

// A directory on tmpfs when the machine has one there, else below TMPDIR.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        struct statfs fs;
        std::string base = statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994
                               ? "/dev/shm"
                               : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/mivo-model-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        path = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::vector<Step> linkStormSteps(int levels)
{
    std::vector<Step> steps = {{"symlink", "l0", "."}};
    for (int i = 1; i <= levels; i++) {
        const std::string prev = "l" + std::to_string(i - 1);
        std::string target = prev;
        while (target.size() + 1 + prev.size() <= 1000)
            target += "/" + prev;
        steps.push_back({"symlink", "l" + std::to_string(i), target});
    }
    const std::string last = "l" + std::to_string(levels);
    steps.push_back({"access", last});
    steps.push_back({"create", last});
    return steps;
}

struct Row {
    const char *what;
    std::vector<Step> steps;
};

TEST(mivoModel, AnswersAsTheDisk)
{
    const std::string longName(300, 'n');
    const Row rows[] = {
        {"every link of one lookup counts", linkStormSteps(4)},
        {"names that end in /",
            {{"create", "./"}, {"create", "a/"}, {"create", longName + "/"},
                {"create", longName + "/."}, {"create", longName}, {"mkdir", "d"}, {"create", "d/"},
                {"create", "d/."}, {"create", "f"}, {"create", "f/"}, {"create", "f/."},
                {"stat", "f/"}, {"access", "d/."}, {"stat", "./"}}},
        {"a directory swapped for a link",
            {{"create", "a/x"}, {"unlink", "a/x"}, {"create", "b"}, {"create", "b/x"},
                {"unlink", "b"}, {"symlink", "b", "a"}, {"create", "b/x"}, {"stat", "b/"},
                {"access", "b/"}, {"create", "a/y"}}},
        {"a component that is a prefix of the kept one",
            {{"create", "ab/x"}, {"create", "a/y"}, {"stat", "a/y"}, {"stat", "ab/y"},
                {"stat", "ab/x"}, {"stat", "a/x"}}},
        {"links, dangling and not",
            {{"symlink", "l", "t"}, {"access", "l"}, {"create", "l"}, {"create", "t"},
                {"access", "l"}, {"symlink", "m", "l/"}, {"access", "m"}, {"symlink", "s", "s"},
                {"access", "s"}, {"stat", "l"}, {"create", "l/"}, {"create", "l/."}}},
        {"hard links and renames",
            {{"create", "d/f"}, {"link", "h", "d/f"}, {"link", "h", "d/f"}, {"link", "i", "d"},
                {"link", "j", "nope"}, {"rename", "h", "g"}, {"stat", "g"}, {"stat", "h"},
                {"create", "e/x"}, {"rename", "g", "e"}, {"rename", "g", "e/"}, {"unlink", "d"},
                {"unlink", "nope"}}},
    };
    for (const Row &r : rows) {
        ScratchDir scratch;
        ASSERT_FALSE(scratch.path.empty());
        int start = open(scratch.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(start, 0);
        std::string onDisk, onModel;
        {
            static mivo::Tree disk;
            disk.root.restart(start);
            onDisk = runSteps(disk, r.steps);
            disk.root.restart(AT_FDCWD);
        }
        {
            static mivo::Model model;
            static mivo::Tree tree;
            model.clear();
            tree.fs.model = &model;
            onModel = runSteps(tree, r.steps);
            tree.root.close();
            tree.fs.model = nullptr;
        }
        close(start);
        EXPECT_EQ(onModel, onDisk) << r.what;
    }
}

// Links l1..ln, each target naming the link before it as often as fits, l0 being ".", so
// that a lookup of ln that counted only how deeply links nest would follow about 333^n
// of them; then a file record over ln.
std::string linkStorm(int levels)
{
    Archive a;
    a.symlink("l0", ".");
    for (int i = 1; i <= levels; i++) {
        const std::string prev = "l" + std::to_string(i - 1);
        std::string target = prev;
        while (target.size() + 1 + prev.size() <= 1000)
            target += "/" + prev;
        a.symlink("l" + std::to_string(i), target);
    }
    return a.file("l" + std::to_string(levels), "x").end();
}

struct Case {
    const char *what;
    std::string archive;
};

TEST(mivoModel, ListEndsAsExtractionDoes)
{
    const std::string longName(300, 'n');
    const Case cases[] = {
        {"every link of one lookup counts, 2 levels", linkStorm(2)},
        {"every link of one lookup counts, 4 levels", linkStorm(4)},
        {"a file named ./", Archive().file("./", "x").end()},
        {"a file named a/", Archive().file("a/", "x").end()},
        {"a file named d/ over a directory", Archive().file("d/f", "x").file("d/", "x").end()},
        {"an over-long name/", Archive().file(longName + "/", "x").end()},
        {"an over-long name/.", Archive().file(longName + "/.", "x").end()},
        {"a link named a/", Archive().symlink("a/", "t").end()},
        {"a link named ./", Archive().symlink("./", "t").end()},
    };
    for (const Case &c : cases) {
        mxtest::TempDir disk, model;
        // A CPU limit, so that a model that runs away fails the case instead of the suite.
        const mxtest::MivoOptions limited{.prep = mxtest::limit(RLIMIT_CPU, 5)};
        auto extracted = mxtest::mivo({"-iqm"}, c.archive, disk.path, limited);
        auto start = std::chrono::steady_clock::now();
        auto listed = mxtest::mivo({"-pqm"}, c.archive, model.path, limited);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(listed.status, extracted.status) << c.what;
        EXPECT_EQ(listed.err, extracted.err) << c.what;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
        EXPECT_EQ(mxtest::listTree(model.path).size(), 0u) << c.what;
    }
}

// The model's names live on the heap: one that runs dry ends list mode as it ends
// extraction, with xalloc's line and status 1, never with a core.
TEST(mivoModel, AnExhaustedHeapEndsTheRunAsXallocDoes)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "AddressSanitizer's shadow memory makes an address space limit meaningless";
    Archive a;
    const std::string deep = std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                             std::string(200, 'n') + "/" + std::string(200, 'n');
    for (int i = 0; i < 20000; i++)
        a.file("d" + std::to_string(i) + "/" + deep, "");
    mxtest::TempDir t;
    const std::string archive = a.end();
    auto r =
        mxtest::mivo({"-pqm"}, archive, t.path, {.prep = mxtest::limit(RLIMIT_AS, 16000ul << 10)});
    EXPECT_EQ(r.status, mxtest::exited(1));
    EXPECT_EQ(r.err, "utils/xalloc:16: out of memory\n");
    // and only for want of memory: without the limit the archive lists
    r = mxtest::mivo({"-pqm"}, archive, t.path);
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

}  // namespace
