/*
 * Asks the file predicates and size and time queries about one small tree with an entry of each
 * interesting kind. The table test runs every yes-or-no query on every entry, which shows which of
 * them follow symbolic links. The other tests pin down what counts as hard linked, how write
 * permission is judged and which link's time is read.
 */
#include "libc/utils/fileinfo.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// One of every kind of entry the predicates tell apart, in a fresh directory.
struct Tree {
    mxtest::TempDir t;
    // The checks here are EXPECT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    Tree()
    {
        mxtest::writeFile(t / "file", std::string(100, 'x'), 0644);
        mkdir((t / "dir").c_str(), 0755);
        EXPECT_EQ(symlink("dir", (t / "dirlink").c_str()), 0);
        EXPECT_EQ(symlink("file", (t / "filelink").c_str()), 0);
        // Its target never exists, which separates queries about the link itself from those that
        // follow it.
        EXPECT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
        mxtest::writeFile(t / "ro", "r", 0444);
        mxtest::writeFile(t / "h1", "same", 0644);
        EXPECT_EQ(link((t / "h1").c_str(), (t / "h2").c_str()), 0);
    }
};

}  // namespace

TEST(fileinfo, PredicatesByKind)
{
    Tree tree;
    struct Row {
        const char *name;
        int exists, isdir, isdir_follow, isreg, isSymlnk, writable;
        long size;
        int onelink;
    };
    // A dangling link still exists, since the link itself is examined, and it counts as writable
    // by its own mode bits. Following queries answer 0 for it. Sizes are given for regular files
    // only, so directories and links show 0.
    constexpr Row kRows[] = {
        {"file", 1, 0, 0, 1, 0, 1, 100, 1},
        {"dir", 1, 1, 1, 0, 0, 1, 0, 0},  // a directory has at least two links
        {"dirlink", 1, 0, 1, 0, 1, 1, 0, 0},
        {"filelink", 1, 0, 0, 0, 1, 1, 0, 1},  // onelink follows to the file
        {"dangling", 1, 0, 0, 0, 1, 1, 0, 0},
        {"ro", 1, 0, 0, 1, 0, 0, 1, 1},
        {"h1", 1, 0, 0, 1, 0, 1, 4, 0},
        {"missing", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row &r : kRows) {
        std::string p = tree.t / r.name;
        const char *s = p.c_str();
        SCOPED_TRACE(r.name);
        EXPECT_EQ(exists(s), r.exists);
        EXPECT_EQ(isdir(s), r.isdir);
        EXPECT_EQ(isdir_follow(s), r.isdir_follow);
        EXPECT_EQ(isreg(s), r.isreg);
        EXPECT_EQ(isSymlnk(s), r.isSymlnk);
        EXPECT_EQ(writable(s), r.writable);
        EXPECT_EQ(size(s), r.size);
        EXPECT_EQ(onelink(s), r.onelink);
    }
}

TEST(fileinfo, HardlinkedComparesCountsAndSizesOnly)
{
    Tree tree;
    // A second pair with two links each and the same size, unrelated to the first.
    mxtest::writeFile(tree.t / "k1", "four", 0644);
    ASSERT_EQ(link((tree.t / "k1").c_str(), (tree.t / "k2").c_str()), 0);
    struct Case {
        const char *a, *b;
        int want;
    };
    // h1 and k1 are different files but both have two links and 4 bytes, which is enough for a
    // yes. A file compared with itself gives 0 when it has just one link.
    constexpr Case kCases[] = {
        {"h1", "h2", 1},
        {"h1", "k1", 1},
        {"file", "file", 0},
        {"h1", "missing", 0},
        {"h1", "file", 0},
    };
    for (auto [a, b, want] : kCases)
        EXPECT_EQ(hardlinked((tree.t / a).c_str(), (tree.t / b).c_str()), want) << a << " " << b;
}

TEST(fileinfo, WritableReadsModeBitsWhoeverOwns)
{
    mxtest::TempDir t;
    std::string p = t / "w";
    mxtest::writeFile(p, "", 0644);
    // Any of the three write bits is enough: 0200 counts although root gives the file to another
    // user, and 0002 counts for others alone. With 0555 the answer is 0 even for root, whom the
    // system would let write.
    chmod(p.c_str(), 0200);
    if (mxtest::isRoot()) {
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(writable(p.c_str()), 1);
    chmod(p.c_str(), 0002);
    EXPECT_EQ(writable(p.c_str()), 1);
    chmod(p.c_str(), 0555);
    EXPECT_EQ(writable(p.c_str()), 0);
}

TEST(fileinfo, FsizeAndMtime)
{
    Tree tree;
    int fd = open((tree.t / "filelink").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor was opened through the link, so it refers to the file and its 100 bytes.
    EXPECT_EQ(fsize(fd), 100);
    close(fd);
    fd = open((tree.t / "dir").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsize(fd), 0);
    close(fd);
    // A bad descriptor gives 0, the same answer as for a directory or an empty file.
    EXPECT_EQ(fsize(-1), 0);

    // The first entry is the access time and the second the modification time. They differ so that
    // reading the wrong one is noticed.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree.t / "file").c_str(), times, 0), 0);
    EXPECT_EQ(mtime((tree.t / "file").c_str()), 1234567890L);
    // Not following: the link's own time, not the file's.
    EXPECT_NE(mtime((tree.t / "filelink").c_str()), 1234567890L);
    EXPECT_EQ(mtime((tree.t / "missing").c_str()), 0L);
}
