/*
 * Runs a directory walk and two directory listings on small trees built in temporary directories.
 * The walk calls back for the root, then for all entries of a directory before it goes down into
 * its subdirectories, and the callback's result steers what follows. Most walk tests pass a
 * recorder as the callback's data and compare the visited names, and in places the modes, with the
 * expected ones. Tests that depend on link counts first check that the file system counts
 * subdirectories there, and skip otherwise.
 */
#include "libc/utils/dirs.h"

#include "libc/utils/lines.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Records every visit with its name relative to the root ("." for the root itself)
// and answers `answer` when it reaches `at`.
struct Recorder {
    // With the defaults no visit matches the empty name in at, so the callback answers 0
    // throughout and the walk runs to its end.
    explicit Recorder(std::string r, std::string a = "", int ans = 0)
        : root(std::move(r)), at(std::move(a)), answer(ans)
    {
    }
    std::string root;
    std::string at;
    int answer;
    std::vector<std::string> paths;
    std::vector<mode_t> modes;
};

int record(char *path, struct stat *sb, void *data)
{
    auto *r = static_cast<Recorder *>(data);
    std::string p = path;
    // The + 1 skips the slash after the root's name, so the root must be given without a trailing
    // slash.
    p = p == r->root ? "." : p.substr(r->root.size() + 1);
    r->paths.push_back(p);
    r->modes.push_back(sb->st_mode);
    return p == r->at ? r->answer : 0;
}

std::vector<std::string> toVector(char **lines)
{
    std::vector<std::string> v;
    // The list counts from 1: its entries are lines[1] to lines[n].
    for (int i = 1, n = nLines(lines); i <= n; ++i)
        v.push_back(lines[i]);
    return v;
}

using Paths = std::vector<std::string>;

}  // namespace

TEST(walkdir, VisitsSccsThenPlainNamesThenDottedNames)
{
    mxtest::TempDir t;
    // Plain byte order would put a.b before z. The walk takes names without a dot first, which are
    // likely directories, and sorts within each group.
    mxtest::makeTree(t.path, {"b.c", "SCCS", "a", "z", "a.b"});
    Recorder r{t.path};
    EXPECT_EQ(walkdir(t.path.c_str(), record, &r), 0);
    EXPECT_EQ(r.paths, (Paths{".", "SCCS", "a", "z", "a.b", "b.c"}));
}

TEST(walkdir, CallbackResultsSteerTheWalk)
{
    // The top level comes complete before SCCS/s.x, the first name one level down.
    const Paths all = {".", "SCCS", "a", "b", "c.f", "SCCS/s.x", "a/p", "a/q", "b/r"};
    struct Case {
        const char *at;
        int answer;
        int result;
        Paths want;
    };
    // Answer 0 goes on, -1 keeps the walk out of the directory just visited, and -2 ends the
    // visits in the directory that holds the entry: after a/p, a/q is left out but b/r still
    // comes. For SCCS, -2 also drops the subdirectories, itself included. The root has no
    // siblings, so -2 changes nothing there. A positive answer stops the walk and becomes its
    // result.
    const Case cases[] = {
        {"", 0, 0, all},
        {"a", -1, 0, {".", "SCCS", "a", "b", "c.f", "SCCS/s.x", "b/r"}},
        {"a/p", -2, 0, {".", "SCCS", "a", "b", "c.f", "SCCS/s.x", "a/p", "b/r"}},
        {"SCCS", -2, 0, {".", "SCCS"}},
        {"a/p", 5, 5, {".", "SCCS", "a", "b", "c.f", "SCCS/s.x", "a/p"}},
        {".", -2, 0, all},
        {".", -1, 0, {"."}},
        {".", 7, 7, {"."}},
    };
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"SCCS/", "SCCS/s.x", "a/", "a/p", "a/q", "b/", "b/r", "c.f"});
    for (const auto &c : cases) {
        Recorder r{t.path, c.at, c.answer};
        EXPECT_EQ(walkdir(t.path.c_str(), record, &r), c.result) << c.at << " -> " << c.answer;
        EXPECT_EQ(r.paths, c.want) << c.at << " -> " << c.answer;
    }
}

TEST(walkdir, RootThatIsNotADirectoryIsTheOnlyVisit)
{
    mxtest::TempDir t;
    // The link leads to a real directory, so a walk that followed it would also visit the entry
    // self inside.
    ASSERT_EQ(symlink(t.path.c_str(), (t / "self").c_str()), 0);
    Recorder r{t / "self"};
    EXPECT_EQ(walkdir((t / "self").c_str(), record, &r), 0);
    ASSERT_EQ(r.paths, (Paths{"."}));
    EXPECT_TRUE(S_ISLNK(r.modes[0]));
}

TEST(walkdir, MissingRootIsReported)
{
    mxtest::TempDir t;
    Recorder r{t / "none"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(walkdir((t / "none").c_str(), record, &r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/dirs:42: " + (t / "none") + ": No such file or directory\n");
    EXPECT_TRUE(r.paths.empty());
}

TEST(walkdir, NoEntryIsExaminedWhereTheLinkCountLeavesNoSubdirectory)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path,
        {"flat/", "flat/x", "flat/y.z", "mixed/", "mixed/a", "mixed/b/", "mixed/c", "mixed/d.x"});
    ASSERT_EQ(symlink("x", (t / "flat/l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat((t / "mixed").c_str(), &st), 0);
    // A directory has two links of its own and one more for each subdirectory, so mixed with its
    // single subdirectory b must show 3.
    if (st.st_nlink != 3)
        GTEST_SKIP() << "this file system does not count subdirectories in the link count";

    Recorder flat{t / "flat"};
    EXPECT_EQ(walkdir((t / "flat").c_str(), record, &flat), 0);
    EXPECT_EQ(flat.paths, (Paths{".", "l", "x", "y.z"}));
    // Two links mean no subdirectory, so the entries are passed on unexamined with mode 0. The
    // root's mode is compared with that of mixed, which was made in the same way.
    EXPECT_EQ(flat.modes, (std::vector<mode_t>{st.st_mode, 0, 0, 0}));

    // b is the only subdirectory: once it is found the count is down to 2.
    Recorder mixed{t / "mixed"};
    EXPECT_EQ(walkdir((t / "mixed").c_str(), record, &mixed), 0);
    ASSERT_EQ(mixed.paths, (Paths{".", "a", "b", "c", "d.x"}));
    EXPECT_TRUE(S_ISREG(mixed.modes[1]));
    EXPECT_TRUE(S_ISDIR(mixed.modes[2]));
    // a had to be examined because b was still to be found. After b no subdirectory is left, so c
    // and d.x come with mode 0.
    EXPECT_EQ(mixed.modes[3], 0u);
    EXPECT_EQ(mixed.modes[4], 0u);
}

namespace {
// Takes away the sibling directory "b" while the walk is in "a", so that the listing
// announces a subdirectory the walk then cannot find.
int removeSibling(char *path, struct stat *, void *data)
{
    std::string p = path;
    auto *root = static_cast<std::string *>(data);
    // a is visited before b, so b is already listed but not yet examined when it disappears.
    if (p == *root + "/a")
        rmdir((*root + "/b").c_str());
    return 0;
}
}  // namespace

// Another process changed the tree: the walk reports it and stops, and its caller goes on.
TEST(walkdir, LinkCountContradictingTheListingStopsTheWalk)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"a/", "b/", "c.x"});
    struct stat st;
    ASSERT_EQ(lstat(t.path.c_str(), &st), 0);
    if (st.st_nlink != 4)
        GTEST_SKIP() << "this file system does not count subdirectories in the link count";
    std::string root = t.path;
    testing::internal::CaptureStderr();
    // The 4 links promise two subdirectories. Finding a brings the count to 3, but b is gone and
    // c.x is a file, so the walk ends with links=3 instead of 2, after three names and one
    // directory.
    EXPECT_EQ(walkdir(root.c_str(), removeSibling, &root), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "walkdir() hit unexpected condition:\n\tdir=" + root + " (links=3 files=3 dirs=1)\n");
}

TEST(dir2Lines, ListsNamesInByteOrder)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"d/", "d/b", "d/a.x", "d/C/", "d/.hidden", "empty/", "file"});
    char **names = dir2Lines((t / "d").c_str());
    // The dot sorts before capitals and capitals before small letters. The directory's own . and
    // .. entries are left out.
    EXPECT_EQ(toVector(names), (Paths{".hidden", "C", "a.x", "b"}));
    freeLines(names, free);

    names = dir2Lines((t / "empty").c_str());
    // An empty directory gives a list without entries, which callers can tell from the null of a
    // failure.
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(nLines(names), 0);
    freeLines(names, free);

    testing::internal::CaptureStderr();
    EXPECT_EQ(dir2Lines((t / "none").c_str()), nullptr);
    EXPECT_EQ(dir2Lines((t / "file").c_str()), nullptr);
    // Only the plain file is reported. A missing directory gives null without a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/dirs:190: " + (t / "file") + ": Not a directory\n");
}

TEST(readDirLines, RefreshesAStaleStatusRecord)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"one", "two"});
    // The zeroed record cannot match the directory, so the call has to fill in the current inode
    // and time.
    struct stat now, sb = {};
    ASSERT_EQ(lstat(t.path.c_str(), &now), 0);
    char **names = readDirLines(t.path.c_str(), &sb);
    EXPECT_EQ(toVector(names), (Paths{"one", "two"}));
    EXPECT_EQ(sb.st_ino, now.st_ino);
    EXPECT_EQ(sb.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    freeLines(names, free);
}
