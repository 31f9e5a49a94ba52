#include "libc/utils/rmtree.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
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

// Names past the walk's 1024-byte buffer stop the walk before anything is cut or
// overrun; the directories stay.
TEST(rmtree, NameTooLongForTheWalkStopsIt)
{
    mxtest::TempDir t;
    std::string root = t / "deep";
    std::string part(250, 'n');
    std::vector<std::string> chain = {root};
    for (int i = 0; i < 4; ++i)
        chain.push_back(chain.back() + "/" + part + std::to_string(i));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 4; ++i) {
        std::string name = part + std::to_string(i);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    ASSERT_GT(chain[4].size(), 1023u);
    ASSERT_LT(chain[3].size(), 1023u);

    for (const std::string &name : {root, chain[4]}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(rmtree(name.c_str()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "utils/dirs:" + std::string(name == root ? "82" : "50") + ": " + chain[4] +
                ": File name too long\nrmtree(" + name + ") failed.\n");
    }
    EXPECT_TRUE(present(chain[4]));
}
