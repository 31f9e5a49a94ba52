/*
 * Checks directory creation against real temporary trees, by return value, errno and the listing
 * left behind. The creating calls take a mutable path, so most cases also compare the buffer
 * afterwards. Checks that change the working directory or the user run in a child, whose exit code
 * carries the verdict back for the parent to assert on, with the child's stderr as the
 * explanation.
 */
#include "libc/utils/mkdir.h"

#include "libc/utils/fileinfo.h"
#include "libc/utils/smartrename.h"
#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

TEST(mkdirp, CreatesEveryMissingParent)
{
    mxtest::TempDir t;
    // The repeated "a/b/c" must succeed although everything is there by then, "x//y/" has an empty
    // component and a trailing slash, and "a/b/d/e" branches off parents made earlier.
    for (std::string rel : {"a/b/c", "a/b/c", "x//y/", "a/b/d/e"}) {
        std::string p = t / rel;
        EXPECT_EQ(mkdirp(p.data()), 0) << rel;
        EXPECT_EQ(p, t / rel) << "name restored";
        EXPECT_TRUE(isdir(p.c_str())) << rel;
    }
    EXPECT_EQ(mxtest::listTree(t.path),
        (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/d", "a/b/d/e", "x", "x/y"}));
}

TEST(mkdirp, ThroughARegularFileFails)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "f", "");
    std::string p = t / "f/g/h";
    errno = 0;
    EXPECT_NE(mkdirp(p.data()), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(p, t / "f/g/h");
    EXPECT_TRUE(isreg((t / "f").c_str()));
}

TEST(mkdirp, LinkToDirectoryCountsAsPresent)
{
    mxtest::TempDir t;
    mkdir((t / "d").c_str(), 0755);
    ASSERT_EQ(symlink("d", (t / "l").c_str()), 0);
    errno = 0;
    // The plain call tells a link from a directory: EEXIST for "l", but 0 for the existing "d".
    // The mkdirp calls below must accept the link and build through it, so "l/new" shows up as
    // "d/new".
    EXPECT_EQ(smartMkdir((t / "l").c_str(), 0777), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(smartMkdir((t / "d").c_str(), 0777), 0);
    std::string l = t / "l";
    EXPECT_EQ(mkdirp(l.data()), 0);
    std::string below = t / "l/new";
    EXPECT_EQ(mkdirp(below.data()), 0);
    EXPECT_TRUE(isdir((t / "d/new").c_str()));
}

TEST(mkdirf, MakesTheDirectoryThatHoldsTheFile)
{
    mxtest::TempDir t;
    auto r = mxtest::inChild([&] {
        if (chdir(t.path.c_str()))
            return 2;
        // "file" has no directory part, so success must come without making anything. The listing
        // below holds x and x/y but no "file", as the last component is left to the caller.
        char plain[] = "file", nested[] = "x/y/file", top[] = "/file-below-root";
        int bad = mkdirf(plain) != 0;
        bad += mkdirf(nested) != 0;
        bad += std::string(nested) != "x/y/file";
        bad += mkdirf(top) != 0;  // the root is there; nothing to make
        return bad;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(mxtest::listTree(t.path), (std::vector<std::string>{"x", "x/y"}));
    mxtest::writeFile(t / "f", "");
    std::string blocked = t / "f/g/file";
    EXPECT_NE(mkdirf(blocked.data()), 0);
    EXPECT_EQ(blocked, t / "f/g/file");
}

TEST(test_mkdirp, AsksTheNearestExistingAncestor)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root to set up a directory that nobody cannot write";
    mxtest::TempDir t;
    // Nobody needs search permission here to reach ro and rw; the access check in the child covers
    // the directories further up.
    chmod(t.path.c_str(), 0755);
    mxtest::makeTree(t.path, {"ro/", "rw/"});
    chmod((t / "ro").c_str(), 0555);
    ASSERT_EQ(chown((t / "rw").c_str(), 65534, 65534), 0);
    auto r = mxtest::inChild(
        [&] {
            if (access(t.path.c_str(), X_OK))
                return mxtest::kChildSkip;
            if (chdir((t / "rw").c_str()))
                return 2;
            int bad = test_mkdirp((t / "rw/a/b").c_str()) != 0;
            bad += test_mkdirp("a/b/c") != 0;  // below "."
            bad += test_mkdirp((t / "ro/a/b").c_str()) != -1;
            bad += test_mkdirp((t / "ro").c_str()) != -1;
            bad += test_mkdirp("/nonexistent-top/a") != -1;  // the root is nobody's
            // A single component of 1100 characters exceeds the file system's name limit. The ||
            // reads errno only once the call has returned -1.
            bad +=
                test_mkdirp(("/" + std::string(1100, 'a')).c_str()) != -1 || errno != ENAMETOOLONG;
            return bad;
        },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "nobody cannot reach the temporary directory";
    EXPECT_EQ(r.code, 0) << r.err;
    // As root the nearest existing ancestor is the root, tested itself.
    EXPECT_EQ(test_mkdirp("/nonexistent-top/a"), access("/", W_OK));
}
