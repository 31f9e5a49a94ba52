#include "utils/mivo_root.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "libc/utils/fd.h"
#include "support/inchild.h"
#include "support/testutil.h"

using mivo::Found;
namespace fs = std::filesystem;

namespace mivo {
// Names a result in a failure message, found by the test framework next to the type.
void PrintTo(Found f, std::ostream *os)
{
    const char *names[] = {"found", "missing", "throughLink", "cannotMake", "cannotOpen"};
    *os << names[static_cast<int>(f)];
}
}  // namespace mivo

namespace {

// --- split ---

struct SplitRow {
    const char *name;
    const char *path;
    const char *dirs;  // the directories, joined with '|'
    const char *leaf;
};
void PrintTo(const SplitRow &r, std::ostream *os) { *os << r.name; }

class MivoSplit : public testing::TestWithParam<SplitRow> {};

TEST_P(MivoSplit, Parts)
{
    const SplitRow &r = GetParam();
    static mivo::Split s;
    mivo::split(r.path, &s);
    std::string dirs;
    for (size_t i = 0; i < s.depth; i++)
        dirs.append(i ? "|" : "").append(r.path + s.parts[i].at, s.parts[i].len);
    EXPECT_EQ(dirs, r.dirs);
    EXPECT_STREQ(s.leaf, r.leaf);
}

const SplitRow kSplit[] = {
    {"Plain", "a/b/c", "a|b", "c"},
    {"LeafOnly", "f", "", "f"},
    {"DotsAndDoubleSlashes", "./a//./b/c", "a|b", "c"},
    {"TrailingSlashStaysInTheLeaf", "a/b/", "a", "b/"},
    {"TrailingSlashDotStaysInTheLeaf", "a/b/.", "a", "b/."},
    {"OnlyDotsIsItsOwnLeaf", "./.", "", "./."},
    {"LeadingSlashNamesNoDirectory", "/a/b", "a", "b"},
    {"DotDotIsJudgedElsewhere", "a/../b", "a|..", "b"},
};
INSTANTIATE_TEST_SUITE_P(
    Names, MivoSplit, testing::ValuesIn(kSplit), [](const auto &info) { return info.param.name; });

// --- locate and makeParents, below a root of their own ---

// A tree with directories d/e, a file f, a link l to d and a dangling link dl.
class RootTree {
  public:
    mxtest::TempDir dir;
    mxutil::Fd start;
    RootTree()
    {
        mxtest::makeTree(dir.path, {"d/", "d/e/", "f"});
        EXPECT_EQ(symlink("d", (dir / "l").c_str()), 0);
        EXPECT_EQ(symlink("none", (dir / "dl").c_str()), 0);
        start.fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // The inode of directory rel below the tree ("" for the tree itself).
    ino_t inode(const std::string &rel) const
    {
        struct stat st;
        return stat((rel.empty() ? dir.path : dir / rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static ino_t inodeOf(int fd)
    {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
};

struct LocateRow {
    const char *name;
    const char *path;
    bool make;  // makeParents after locate
    Found want;
    int err;
    const char *dir;   // found: the leaf's directory below the tree
    const char *made;  // a directory that must exist afterwards, or ""
};
void PrintTo(const LocateRow &r, std::ostream *os) { *os << r.name; }

class MivoLocate : public testing::TestWithParam<LocateRow> {};

TEST_P(MivoLocate, Finds)
{
    const LocateRow &r = GetParam();
    RootTree t;
    ASSERT_GE(t.start.fd, 0);
    mivo::Root root(t.start.fd);
    static mivo::Place pl;
    Found got = root.locate(r.path, &pl);
    if (r.make)
        got = root.makeParents(&pl);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(pl.result, r.want);
    EXPECT_EQ(pl.err, r.err) << strerror(pl.err);
    if (r.want == Found::found) {
        EXPECT_EQ(RootTree::inodeOf(pl.dir), t.inode(r.dir));
    }
    if (*r.made) {
        EXPECT_NE(t.inode(r.made), 0u) << r.made;
    }
    root.close();
}

const std::string kLongName(300, 'n');
const std::string kTooLong = "n/" + kLongName + "/x";

const LocateRow kLocate[] = {
    {"LeafAtTheTop", "f", false, Found::found, 0, "", ""},
    {"LeafBelow", "d/e/x", false, Found::found, 0, "d/e", ""},
    {"DotsAndDoubleSlashes", "./d//e/./x", false, Found::found, 0, "d/e", ""},
    {"DirectoryWithATrailingSlash", "d/e/", false, Found::found, 0, "d", ""},
    {"Missing", "d/x/y", false, Found::missing, ENOENT, "", ""},
    {"ThroughALink", "l/x", false, Found::throughLink, ELOOP, "", ""},
    {"ThroughADanglingLink", "dl/x", false, Found::throughLink, ELOOP, "", ""},
    {"LinkWithATrailingSlash", "l/", false, Found::throughLink, ELOOP, "", ""},
    {"ThroughAFile", "f/x", false, Found::cannotOpen, ENOTDIR, "", ""},
    {"MakesWhatIsMissing", "n/m/x", true, Found::found, 0, "n/m", "n/m"},
    {"MakesBelowWhatIsThere", "d/e/n/x", true, Found::found, 0, "d/e/n", "d/e/n"},
    {"MakesNothingThroughAFile", "f/n/x", true, Found::cannotOpen, ENOTDIR, "", ""},
    {"MakesNothingThroughALink", "l/n/x", true, Found::throughLink, ELOOP, "", ""},
    {"MakesNothingForATrailingSlash", "n/tr/", true, Found::missing, ENOENT, "", ""},
    {"CannotMake", kTooLong.c_str(), true, Found::cannotMake, ENAMETOOLONG, "", "n"},
    {"FoundNeedsNothingMade", "d/x", true, Found::found, 0, "d", ""},
};
INSTANTIATE_TEST_SUITE_P(Paths, MivoLocate, testing::ValuesIn(kLocate),
    [](const auto &info) { return info.param.name; });

// Directories that the next name shares stay open; a hard link's target is found in a
// chain of its own, so the entry's place stays valid.
TEST(MivoRoot, KeepsWhatTheNextNameShares)
{
    RootTree t;
    mxtest::makeTree(t.dir.path, {"d/e/g/"});
    mivo::Root root(t.start.fd);
    static mivo::Place entry, again, target;
    ASSERT_EQ(root.locate("d/e/x", &entry), Found::found);
    ASSERT_EQ(root.locate("d/e/y", &again), Found::found);
    EXPECT_EQ(again.dir, entry.dir);
    ASSERT_EQ(root.locateTarget("d/e/g/z", &target), Found::found);
    EXPECT_EQ(RootTree::inodeOf(target.dir), t.inode("d/e/g"));
    EXPECT_EQ(RootTree::inodeOf(again.dir), t.inode("d/e"));
    EXPECT_EQ(root.locateTarget("l/z", &target), Found::throughLink);
    EXPECT_EQ(RootTree::inodeOf(again.dir), t.inode("d/e"));
    // A directory swapped for a link after it was opened: the kept descriptor still names
    // the directory, wherever it went.
    ASSERT_EQ(rename((t.dir / "d").c_str(), (t.dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink("moved", (t.dir / "d").c_str()), 0);
    ASSERT_EQ(root.locate("d/e/w", &again), Found::found);
    EXPECT_EQ(RootTree::inodeOf(again.dir), t.inode("moved/e"));
    root.close();
    EXPECT_EQ(root.locate("d/e/w", &again), Found::throughLink);
}

// --- Descriptors that run short ---

// One step of a run of lookups: locate a name (and make its directories), or move a
// directory of the tree aside and put a link to "elsewhere" in its place.
struct Step {
    enum { locate, make, swap } op;
    std::string path;
    Found want = Found::found;
};

struct RunRow {
    const char *name;
    rlim_t descriptors;  // the limit of open descriptors, 0 to leave it
    std::vector<Step> steps;
};
void PrintTo(const RunRow &r, std::ostream *os) { *os << r.name; }

std::string levels(const char *name, int n)
{
    std::string p;
    for (int i = 0; i < n; i++)
        p.append(name).append("/");
    return p;
}

class MivoRootRun : public testing::TestWithParam<RunRow> {};

// Each step gets its result, and a found place is the directory that its name names now.
// The steps run in a child, under the row's descriptor limit.
TEST_P(MivoRootRun, FollowsTheNames)
{
    const RunRow &r = GetParam();
    RootTree t;
    ASSERT_GE(t.start.fd, 0);
    mxtest::makeTree(t.dir.path, {"elsewhere/"});
    auto c = mxtest::inChild([&] {
        struct rlimit lim = {r.descriptors, r.descriptors};
        if (r.descriptors && setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 2;
        mivo::Root root(t.start.fd);
        static mivo::Place pl;
        for (size_t i = 0; i < r.steps.size(); i++) {
            const Step &s = r.steps[i];
            const std::string at = t.dir / s.path;
            if (s.op == Step::swap) {
                const std::string aside = t.dir / "swapped";
                if (rename(at.c_str(), aside.c_str()) != 0 || symlink("elsewhere", at.c_str()) != 0)
                    return fprintf(stderr, "step %zu: %s\n", i, strerror(errno)), 1;
                continue;
            }
            Found got = root.locate(s.path.c_str(), &pl);
            if (s.op == Step::make)
                got = root.makeParents(&pl);
            std::ostringstream dir;
            if (got == Found::found) {
                const std::string want = fs::path(at).parent_path();
                if (RootTree::inodeOf(pl.dir) != t.inode(fs::relative(want, t.dir.path)))
                    dir << ", in another directory than " << want;
            }
            if (got != s.want || !dir.str().empty()) {
                std::ostringstream m;
                mivo::PrintTo(got, &m);
                fprintf(stderr, "step %zu: %s%s\n", i, m.str().c_str(), dir.str().c_str());
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(c.code, 0) << c.err;
}

const std::string kDeep = levels("d", 400), kOther = levels("e", 400);

const RunRow kRuns[] = {
    {"DeepPathWithFewDescriptors", 64, {{Step::make, kDeep + "f"}, {Step::locate, kDeep + "g"}}},
    {"BackToAClosedLevel", 64,
        {{Step::make, kDeep + "f"}, {Step::make, kOther + "g"}, {Step::locate, kDeep + "h"},
            {Step::locate, levels("d", 10) + "i"}, {Step::locate, levels("d", 399) + "j"}}},
    {"ClosedLevelSwappedForALink", 64,
        {{Step::make, kDeep + "f"}, {Step::locate, "top"}, {Step::swap, "d"},
            {Step::locate, kDeep + "g", Found::throughLink}}},
    {"SixteenDescriptors", 16, {{Step::make, kDeep + "f"}, {Step::make, kOther + "g"}}},
};
INSTANTIATE_TEST_SUITE_P(
    Runs, MivoRootRun, testing::ValuesIn(kRuns), [](const auto &info) { return info.param.name; });

}  // namespace
