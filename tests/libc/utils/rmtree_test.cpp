#include "libc/utils/rmtree.h"

#include "libc/utils/fd.h"
#include "support/child.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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
    mxtest::makeTree(
        t.path, {"outside/", "outside/keep", "file", "tree/", "tree/d/", "tree/d/e/", "tree/d/e/f",
                    "tree/g.h", "tree/SCCS/", "tree/..x", "tree/.../", "tree/.../f"});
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

// The removal stops at the first file that will not go, in a directory that its remover
// does not own, and then removes no directory of the tree. In the second row that file is
// one of the root's, met before any subdirectory is entered: each of those keeps its file,
// and its empty subdirectory, whichever of them the walk would enter first.
TEST(rmtree, FileThatCannotBeRemovedStopsItAndLeavesEveryDirectory)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root to build a tree with a directory its remover does not own";
    struct Row {
        std::vector<std::string> entries;  // below the tree, which is the first
        std::string held, file;            // the directory nobody cannot change, and its file
    };
    Row rooted{std::vector<std::string>{"/", "/z"}, "", "/z"};
    for (char c = 'a'; c <= 'j'; ++c)
        for (const char *e : {"/", "/x", "/e/"})
            rooted.entries.push_back("/" + std::string(1, c) + e);
    const Row rows[] = {
        {{"/", "/a/", "/a/x", "/b/", "/b/held/", "/b/held/f", "/c/"}, "/b/held", "/b/held/f"},
        rooted};
    for (const auto &row : rows) {
        mxtest::TempDir t;
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
        std::string root = t / "tree";
        std::vector<std::string> entries;
        for (const auto &e : row.entries)
            entries.push_back("tree" + e);
        mxtest::makeTree(t.path, entries);
        giveToNobody(root);
        ASSERT_EQ(lchown((root + row.held).c_str(), 0, 0), 0);

        auto r = mxtest::inChild(
            [&] {
                return access((root + "/a").c_str(), W_OK) ? mxtest::kChildSkip
                                                           : rmtree(root.c_str());
            },
            {.asNobody = true});
        if (r.code == mxtest::kChildSkip)
            GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
        EXPECT_EQ(r.code, 1) << row.file;
        EXPECT_THAT(
            r.err, HasSubstr("utils/rmtree:39: " + root + row.file + ": Permission denied\n"));
        EXPECT_THAT(r.err, HasSubstr("rmtree(" + root + ") failed.\n"));
        if (row.held.empty()) {
            for (const auto &e : row.entries)
                EXPECT_TRUE(present(root + e)) << e;
        } else {
            for (const auto &e : row.entries)
                EXPECT_TRUE(e.back() != '/' || present(root + e)) << e;
            EXPECT_TRUE(present(root + row.file));
        }
    }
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

// Makes levels nested directories "d" below the new directory root, each holding a file
// "f", without ever naming more than one level.
void makeDeepTree(const std::string &root, int levels)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ASSERT_EQ(close(openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(fd);
}

// Leaves the child only its standard descriptors and room for free more.
bool onlyFree(int free)
{
    struct rlimit lim = {rlim_t(3 + free), rlim_t(3 + free)};
    return close_range(3, ~0U, 0) == 0 && setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace

// No descriptor is held per level, so a tree deeper than the descriptor limit goes.
TEST(rmtree, RemovesATreeDeeperThanTheDescriptorLimit)
{
    mxtest::TempDir t;
    std::string root = t / "deep";
    makeDeepTree(root, 2000);
    auto r = mxtest::inChild([&] {
        struct rlimit lim = {1024, 1024};
        return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? rmtree(root.c_str()) : 99;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(present(root));
}

// kRmtreeFds is all it needs, also for the directories that refuse to be read, which are
// opened a second time (by nobody: root reads every directory anyway).
TEST(rmtree, NeedsNoMoreThanItsStatedDescriptors)
{
    mxtest::TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 01777), 0);
    std::string root = t / "deep";
    makeDeepTree(root, 40);
    std::string inner = root;
    for (int i = 0; i < 20; ++i)
        inner += "/d";
    mxtest::makeTree(inner, {"shut/", "shut/g", "shut/s/", "blind/", "blind/h"});
    if (mxtest::isRoot())
        giveToNobody(root);
    ASSERT_EQ(chmod((inner + "/shut/s").c_str(), 0), 0);
    ASSERT_EQ(chmod((inner + "/shut").c_str(), 0), 0);
    ASSERT_EQ(chmod((inner + "/blind").c_str(), 0300), 0);
    auto r = mxtest::inChild(
        [&] {
            if (access(root.c_str(), W_OK) != 0)
                return mxtest::kChildSkip;
            return onlyFree(kRmtreeFds) ? rmtree(root.c_str()) : 99;
        },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(present(root));
}

namespace {

// Whether process pid is stopped, by /proc/PID/stat's state field.
bool isStopped(pid_t pid)
{
    std::string stat = mxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

bool holdsEntries(const std::string &dir) { return !fs::is_empty(dir); }

// Runs act(i) in a process of its own as soon as the first entry of dirs[i] is removed,
// while this process, the remover, is stopped, so that act changes the tree in the middle
// of that directory's removal: after rmtree listed the directories above and before it
// goes on. act does not run when rmtree was done with dirs[i] before it could be stopped.
class OnFirstRemoval {
  public:
    OnFirstRemoval(const std::vector<std::string> &dirs, const std::function<bool(size_t)> &act)
    {
        int ready[2], result[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(result, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_t remover = getpid();
        // One step, whose outcome goes back on the result pipe: a swapper that ends
        // without a word did not act.
        swapper_ = std::make_unique<mxtest::Swapper>([&, remover]() {
            int in = inotify_init1(IN_CLOEXEC);
            std::vector<int> watches;
            for (const auto &d : dirs)
                watches.push_back(inotify_add_watch(in, d.c_str(), IN_DELETE));
            (void)!write(ready[1], "", 1);
            alignas(struct inotify_event) char buf[4096];
            if (read(in, buf, sizeof buf) <= 0)
                return false;
            kill(remover, SIGSTOP);
            while (!isStopped(remover))
                usleep(1000);
            auto *e = reinterpret_cast<struct inotify_event *>(buf);
            size_t i = std::find(watches.begin(), watches.end(), e->wd) - watches.begin();
            bool done = i < dirs.size() && holdsEntries(dirs[i]) && act(i);
            kill(remover, SIGCONT);
            if (done)
                (void)!write(result[1], "", 1);
            return false;
        });
        close(ready[1]);
        close(result[1]);
        result_.fd = result[0];
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
    }
    // Whether act ran and succeeded.
    bool acted()
    {
        char c;
        return result_.fd >= 0 && read(result_.fd, &c, 1) == 1;
    }

  private:
    std::unique_ptr<mxtest::Swapper> swapper_;
    mxutil::Fd result_;
};

// Directories x and y below root with enough files that rmtree is still removing them
// when OnFirstRemoval has stopped it.
void makeTwoFullDirs(const std::string &root)
{
    std::vector<std::string> entries = {"/", "/x/", "/y/"};
    for (int i = 0; i < 2000; ++i) {
        entries.push_back("/x/f" + std::to_string(i));
        entries.push_back("/y/f" + std::to_string(i));
    }
    for (auto &e : entries)
        e = root + e;
    mxtest::makeTree("/", entries);
}

}  // namespace

// Both were listed before either was entered; while the first is emptied, the second
// becomes a link to a directory outside. The link goes, not what it points to.
TEST(rmtree, DoesNotEnterASubdirectorySwappedForALinkAfterItWasListed)
{
    mxtest::TempDir t;
    std::string root = t / "tree";
    makeTwoFullDirs(root);
    mxtest::makeTree(t.path, {"victim/", "victim/keep"});
    OnFirstRemoval swap({root + "/x", root + "/y"}, [&](size_t first) {
        std::string other = root + (first == 0 ? "/y" : "/x");
        return rename(other.c_str(), (t / "aside").c_str()) == 0 &&
               symlink((t / "victim").c_str(), other.c_str()) == 0;
    });
    testing::internal::CaptureStderr();
    int result = rmtree(root.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (!swap.acted())
        GTEST_SKIP() << "the removal was done with the first directory before it was stopped";
    EXPECT_EQ(result, 0) << err;
    EXPECT_TRUE(present(t / "victim/keep"));
    EXPECT_FALSE(present(root));
}

// While the first of x and y is emptied, someone else removes the rest of its files,
// names rmtree has listed already: a file that went meanwhile is no failure.
TEST(rmtree, FilesThatWentMeanwhileAreNoFailure)
{
    mxtest::TempDir t;
    std::string root = t / "tree";
    makeTwoFullDirs(root);
    OnFirstRemoval gone({root + "/x", root + "/y"}, [&](size_t first) {
        for (const auto &e : fs::directory_iterator(root + (first == 0 ? "/x" : "/y")))
            fs::remove(e.path());
        return true;
    });
    testing::internal::CaptureStderr();
    int result = rmtree(root.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (!gone.acted())
        GTEST_SKIP() << "the removal was done with the first directory before it was stopped";
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_FALSE(present(root));
}

// The same in the second pass, which removes the directories: x and y hold only empty
// directories, and while those of the first go, the second becomes a link to a directory
// outside with an empty directory of its own. That one stays; the link is refused.
TEST(rmtree, SecondPassDoesNotEnterASubdirectorySwappedForALink)
{
    mxtest::TempDir t;
    std::string root = t / "tree";
    std::vector<std::string> entries = {root + "/", root + "/x/", root + "/y/"};
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(root + "/x/d" + std::to_string(i) + "/");
        entries.push_back(root + "/y/d" + std::to_string(i) + "/");
    }
    mxtest::makeTree("/", entries);
    mxtest::makeTree(t.path, {"victim/", "victim/keep/"});
    OnFirstRemoval swap({root + "/x", root + "/y"}, [&](size_t first) {
        std::string other = root + (first == 0 ? "/y" : "/x");
        return rename(other.c_str(), (t / "aside").c_str()) == 0 &&
               symlink((t / "victim").c_str(), other.c_str()) == 0;
    });
    testing::internal::CaptureStderr();
    rmtree(root.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (!swap.acted())
        GTEST_SKIP() << "the removal was done with the first directory before it was stopped";
    EXPECT_TRUE(present(t / "victim/keep")) << err;
}

// While the walk is inside p/x (or p/y), that directory moves out of the tree, into one
// that has an x and a y of its own. Coming back up through "..", the walk finds another
// directory than p, and ends instead of going on to the sibling there.
TEST(rmtree, EndsWhenTheDirectoryItIsInMovesOutOfTheTree)
{
    mxtest::TempDir t;
    std::string root = t / "tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    makeTwoFullDirs(root + "/p");
    mxtest::makeTree(t.path, {"other/", "other/x/", "other/x/keep", "other/y/", "other/y/keep"});
    OnFirstRemoval move({root + "/p/x", root + "/p/y"}, [&](size_t first) {
        std::string from = root + (first == 0 ? "/p/x" : "/p/y");
        return rename(from.c_str(), (t / "other/moved").c_str()) == 0;
    });
    testing::internal::CaptureStderr();
    errno = 0;
    int result = rmtree(root.c_str());
    int error = errno;
    std::string err = testing::internal::GetCapturedStderr();
    if (!move.acted())
        GTEST_SKIP() << "the removal was done with the first directory before it was stopped";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(error, ESTALE);
    EXPECT_THAT(err, HasSubstr("utils/dirs:190: " + root + "/p: " + strerror(ESTALE) + "\n"));
    EXPECT_TRUE(present(t / "other/x/keep"));
    EXPECT_TRUE(present(t / "other/y/keep"));
}

// Its own failure line cannot be written either, and errno still tells why it failed.
TEST(rmtree, KeepsTheErrorWhenItsReportCannotBeWritten)
{
    mxtest::TempDir t;
    std::string name = t / "none";
    auto r = mxtest::inChild([&] {
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || dup2(full, 2) != 2)
            return mxtest::kChildSkip;
        setvbuf(stderr, nullptr, _IONBF, 0);
        errno = 0;
        if (rmtree(name.c_str()) != -1)
            return 2;
        return errno == ENOENT ? 0 : 3;
    });
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(r.status, mxtest::exited(0));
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
