#include "libc/utils/rmtree.h"

#include "support/child.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

bool present(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives root and everything below it to the unprivileged user the child becomes.
void giveToNobody(const std::string &root)
{
    ASSERT_EQ(lchown(root.c_str(), 65534, 65534), 0);
    for (const auto &e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
}

}  // namespace

TEST(rmtree, RemovesOnlyWhatLiesBelowTheName)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"outside/", "outside/keep", "file", "tree/", "tree/d/", "tree/d/e/",
                                 "tree/d/e/f", "tree/g.h", "tree/SCCS/"});
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/d/e/out").c_str()), 0);
    // Examined before its sibling e while d's link count still promises a subdirectory:
    // taken for a directory, it would use up that promise and leave e unexamined.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/d/dlink").c_str()), 0);
    for (const char *name : {"file", "link", "tree"}) {
        EXPECT_EQ(rmtree((t / name).c_str()), 0) << name;
        EXPECT_FALSE(present(t / name)) << name;
        EXPECT_TRUE(present(t / "outside/keep")) << name;
    }
}

TEST(rmtree, MissingNameIsReportedAsAFailure)
{
    mxtest::TempDir t;
    std::string name = t / "none";
    testing::internal::CaptureStderr();
    EXPECT_EQ(rmtree(name.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/dirs:42: " + name + ": No such file or directory\nrmtree(" + name + ") failed.\n");
}

// As root every directory is readable anyway, so the tree is removed by nobody.
TEST(rmtree, OpensUpDirectoriesWithoutPermissions)
{
    mxtest::TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 01777), 0);
    std::string root = t / "tree";
    mxtest::makeTree(t.path, {"tree/", "tree/shut/", "tree/shut/f", "tree/shut/inner/",
                                 "tree/shut/inner/g", "tree/readonly/", "tree/readonly/h"});
    if (mxtest::isRoot())
        giveToNobody(root);
    ASSERT_EQ(chmod((root + "/shut/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/readonly").c_str(), 0500), 0);  // readable, but h cannot go
    auto r = mxtest::inChild(
        [&] { return access(root.c_str(), W_OK) ? mxtest::kChildSkip : rmtree(root.c_str()); },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(present(root));
}

TEST(rmtree, FileThatCannotBeRemovedLeavesEveryDirectory)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root to build a tree with a directory its remover does not own";
    mxtest::TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    std::string root = t / "tree";
    const std::vector<std::string> dirs = {"", "/a", "/b", "/b/held", "/c"};
    mxtest::makeTree(t.path,
        {"tree/", "tree/a/", "tree/a/x", "tree/b/", "tree/b/held/", "tree/b/held/f", "tree/c/"});
    giveToNobody(root);
    ASSERT_EQ(lchown((root + "/b/held").c_str(), 0, 0), 0);

    auto r = mxtest::inChild(
        [&] { return access(root.c_str(), W_OK) ? mxtest::kChildSkip : rmtree(root.c_str()); },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("utils/rmtree:39: " + root + "/b/held/f: Permission denied\n"));
    EXPECT_THAT(r.err, HasSubstr("rmtree(" + root + ") failed.\n"));
    for (const auto &d : dirs)
        EXPECT_TRUE(present(root + d)) << d;
    EXPECT_TRUE(present(root + "/b/held/f"));
}

// The removal goes by descriptors, so no name length limits it: 600 nested directories
// give paths of about 2400 bytes, and the root's own name may be longer than 1023 bytes.
TEST(rmtree, RemovesTreesWithNamesOfAnyLength)
{
    mxtest::TempDir t;
    std::string root = t / "deep";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string bottom = root;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(mkdirat(fd, "dir", 0755), 0);
        int next = openat(fd, "dir", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        bottom += "/dir";
        if (i == 300) {
            ASSERT_EQ(close(openat(fd, "file", O_CREAT | O_WRONLY, 0644)), 0);
        }
    }
    close(fd);
    std::string inner = bottom.substr(0, root.size() + 4 * 290);
    ASSERT_GT(inner.size(), 1023u);

    for (const std::string &name : {inner, root}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(rmtree(name.c_str()), 0) << name.size();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(present(name));
    }
}

namespace {

// What another process does to the tree's directory "sub" while it is removed: move it
// aside, put something else in its place, and move it back, over and over.
struct Swap {
    const char *name;
    void (*replace)(const std::string &sub, const std::string &victim);
};
const Swap kSwaps[] = {
    {"DirectoryBecomesLinkToOutside",
        [](const std::string &sub, const std::string &victim) {
            (void)!symlink(victim.c_str(), sub.c_str());
        }},
    {"DirectoryBecomesFile",
        [](const std::string &sub, const std::string &) {
            close(open(sub.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }},
};

class rmtreeRace : public testing::TestWithParam<Swap> {};

// Whatever the other process does, nothing outside the tree goes, and rmtree returns (its
// result may be a failure, for the caller to try again) instead of ending the process.
TEST_P(rmtreeRace, TouchesNothingOutsideAndReturns)
{
    mxtest::TempDir t;
    std::string victim = t / "victim";
    mxtest::makeTree(t.path, {"victim/", "victim/a", "victim/b", "victim/c"});
    auto r = mxtest::inChild(
        [&] {
            for (int run = 0; run < 40; ++run) {
                std::string root = t / ("tree" + std::to_string(run));
                std::vector<std::string> entries = {"/", "/sub/", "/sub/deeper/"};
                for (int i = 0; i < 40; ++i) {
                    entries.push_back("/sub/f" + std::to_string(i));
                    entries.push_back("/sub/deeper/g" + std::to_string(i));
                    entries.push_back("/h" + std::to_string(i));
                }
                for (auto &e : entries)
                    e = "tree" + std::to_string(run) + e;
                mxtest::makeTree(t.path, entries);
                std::string sub = root + "/sub", aside = root + "/aside";
                mxtest::Swapper swapper([&] {
                    if (rename(sub.c_str(), aside.c_str()) != 0)
                        return false;  // the tree is gone
                    GetParam().replace(sub, victim);
                    unlink(sub.c_str());
                    rename(aside.c_str(), sub.c_str());
                    return true;
                });
                rmtree(root.c_str());
                swapper.stop();
                std::error_code ec;
                fs::remove_all(root, ec);
                if (mxtest::listTree(victim) != std::vector<std::string>{"a", "b", "c"})
                    return 2;
            }
            return 0;
        },
        {.timeLimit = 120});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("unexpected condition")));
    EXPECT_EQ(mxtest::listTree(victim), (std::vector<std::string>{"a", "b", "c"}));
}

INSTANTIATE_TEST_SUITE_P(Swaps, rmtreeRace, testing::ValuesIn(kSwaps),
    [](const testing::TestParamInfo<Swap> &info) { return std::string(info.param.name); });

}  // namespace
