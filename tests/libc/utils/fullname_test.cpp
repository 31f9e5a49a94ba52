#include "libc/utils/fullname.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// R/real/sub/, R/dir/, R/link -> R/real, R/link2 -> link, R/dir/flink -> ../real,
// R/rlink -> real; R is the temporary directory with its own links resolved.
struct Tree {
    mxtest::TempDir t;
    std::string R;
    Tree()
    {
        char buf[PATH_MAX];
        R = realpath(t.path.c_str(), buf);
        mxtest::makeTree(R, {"real/", "real/sub/", "dir/"});
        EXPECT_EQ(symlink((R + "/real").c_str(), (R + "/link").c_str()), 0);
        EXPECT_EQ(symlink("link", (R + "/link2").c_str()), 0);
        EXPECT_EQ(symlink("../real", (R + "/dir/flink").c_str()), 0);
        EXPECT_EQ(symlink("real", (R + "/rlink").c_str()), 0);
    }
};

int expectEq(const std::string &what, const std::string &got, const std::string &want)
{
    if (got == want)
        return 0;
    fprintf(stderr, "%s: got '%s', want '%s'\n", what.c_str(), got.c_str(), want.c_str());
    return 1;
}

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::string getcwdFast()
{
    char buf[1024] = "junk";
    return fast_getcwd(buf, sizeof buf);
}

// Makes the current directory one that no longer exists and that PWD does not name: a
// directory below R, removed once entered. False when that cannot be done.
bool enterRemovedDirectory(const std::string &R)
{
    const std::string d = R + "/doomed";
    unsetenv("PWD");
    return mkdir(d.c_str(), 0755) == 0 && chdir(d.c_str()) == 0 && rmdir(d.c_str()) == 0;
}

}  // namespace

TEST(fast_getcwd, TakesPwdOnlyWhenItIsDotWithoutLinks)
{
    Tree tr;
    const std::string R = tr.R;
    // "R//real" names real without a link but differs from what getcwd says, so it shows
    // whether PWD was taken.
    struct Case {
        std::string pwd, want;
    };
    const Case kCases[] = {
        {R + "//real", R + "//real"},  // usable: taken as it is
        {R + "/real", R + "/real"},    // usable
        {R + "/link", R + "/real"},    // through a symbolic link: the system's answer
        {"real", R + "/real"},         // relative
        {".", R + "/real"},            // relative
        {R + "/dir", R + "/real"},     // stale: another directory
        {R + "/gone", R + "/real"},    // stale: no such directory
        {"/" + std::string(1100, 'x'), R + "/real"},  // too long
        {"", R + "/real"},                            // unset
    };
    for (const Case &c : kCases) {
        auto r = mxtest::inChild([&] {
            if (c.pwd.empty())
                unsetenv("PWD");
            else
                setenv("PWD", c.pwd.c_str(), 1);
            if (chdir((R + "/real").c_str()))
                return 2;
            return expectEq("PWD " + c.pwd.substr(0, 40), getcwdFast(), c.want) +
                   expectEq("again", getcwdFast(), c.want);
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

TEST(fast_getcwd, KeepsItsCacheUntilTheDirectoryChanges)
{
    Tree tr;
    const std::string R = tr.R;
    auto r = mxtest::inChild([&] {
        if (chdir((R + "/real").c_str()))
            return 2;
        setenv("PWD", (R + "//real").c_str(), 1);
        int bad = expectEq("from PWD", getcwdFast(), R + "//real");
        // The cached name stays while "." is the same directory, whatever PWD says now.
        setenv("PWD", (R + "/real").c_str(), 1);
        bad += expectEq("cached", getcwdFast(), R + "//real");
        // A change of directory by other code is noticed without being told.
        if (chdir("sub"))
            return 2;
        bad += expectEq("after chdir", getcwdFast(), R + "/real/sub");
        if (chdir(".."))
            return 2;
        bad += expectEq("back up", getcwdFast(), R + "/real");
        // A directory replaced under the cached name is another directory.
        if (chdir(R.c_str()) || chdir("dir") ||
            rename((R + "/dir").c_str(), (R + "/old").c_str()) || mkdir((R + "/dir").c_str(), 0755))
            return 2;
        getcwdFast();
        bad += expectEq("renamed", getcwdFast(), R + "/old");
        return bad;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(fast_getcwd, UnknownDirectoryGivesEmptyString)
{
    Tree tr;
    const std::string R = tr.R;
    auto r = mxtest::inChild([&] {
        if (!enterRemovedDirectory(R))
            return 2;
        return expectEq("removed", getcwdFast(), "");
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(fast_getcwdDeathTest, BufferTooSmall)
{
    char buf[4] = "abc";
    EXPECT_DEATH(fast_getcwd(buf, 1),
        "utils/fullname:[0-9]+: fast_getcwd: Assertion `len > strlen\\(pwd\\)' failed\\.");
    EXPECT_STREQ(buf, "abc");
}

TEST(full_name, ResolvesLinksOfTheDirectoryPart)
{
    Tree tr;
    const std::string R = tr.R;
    struct Case {
        std::string in, want;
    };
    const Case kCases[] = {
        {"link/f", R + "/real/f"},
        {"link/new1/new2/f", R + "/real/new1/new2/f"},  // missing below the deepest directory
        {"link2/sub/f", R + "/real/sub/f"},             // a link to a link
        {R + "/link/sub/../f", R + "/real/f"},          // cleaned before it is resolved
        {"dir/flink", R + "/dir/flink"},                // only the last component is a link
        {"link", R + "/link"},
        {R + "/link", R + "/link"},
        {"dir/flink/sub", R + "/real/sub"},
        {"x/../y", R + "/y"},                       // no link: joined and cleaned
        {"missing/link/f", R + "/missing/link/f"},  // nothing exists: left alone
        {"/nonexistent/x/../y", "/nonexistent/y"},
        {".", R},
    };
    for (const Case &c : kCases) {
        auto r = mxtest::inChild([&] {
            if (chdir(R.c_str()))
                return 2;
            setenv("PWD", R.c_str(), 1);
            int bad = expectEq(c.in, full_name(c.in.c_str()), c.want);
            return bad + expectEq("cwd after " + c.in, cwd(), R);
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

TEST(full_name, NeverLeavesAnUnknownDirectory)
{
    // With no name for the current directory there is no way back, so the name stays
    // unresolved and the directory unchanged.
    Tree tr;
    const std::string R = tr.R;
    auto r = mxtest::inChild([&] {
        if (!enterRemovedDirectory(R))
            return 2;
        struct stat before, after;
        stat(".", &before);
        int bad = expectEq("absolute", full_name((R + "/link/f").c_str()), R + "/link/f");
        stat(".", &after);
        return bad +
               (before.st_ino != after.st_ino ? (fprintf(stderr, "directory changed\n"), 1) : 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(full_name, TooLongIsEmptyNotCut)
{
    Tree tr;
    const std::string R = tr.R;
    auto r = mxtest::inChild([&] {
        if (chdir(R.c_str()))
            return 2;
        std::string longAbs = "/" + std::string(1100, 'a');
        errno = 0;
        int bad = expectEq("absolute", full_name(longAbs.c_str()), "");
        bad += errno != ENAMETOOLONG;
        // Fits alone, not below the current directory.
        std::string longRel(1023 - R.size(), 'b');
        errno = 0;
        bad += expectEq("relative", full_name(longRel.c_str()), "");
        bad += errno != ENAMETOOLONG;
        return bad + expectEq("cwd", cwd(), R);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}
