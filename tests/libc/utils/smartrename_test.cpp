/*
 * Checks unlinking and renaming that retry after a failure and report on stderr what they could
 * not do. Calls whose messages matter run in a child, which compares the return value and errno
 * and exits with 0 when both fit, while the parent compares the captured stderr with the exact
 * text. A retry may open up the mode of what stands in the way, so several tests also read modes
 * afterwards, above all behind symbolic links, where a change would hit another file.
 */
#include "libc/utils/smartrename.h"

#include "libc/utils/fileinfo.h"
#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Messages carry full names with links resolved, so expected texts must start from the real path;
// the temporary directory's own name may lead through a link.
std::string resolved(const mxtest::TempDir &t)
{
    char buf[PATH_MAX];
    return realpath(t.path.c_str(), buf);
}

}  // namespace

TEST(smartUnlink, RemovesAndStaysSilentWhenNothingIsThere)
{
    mxtest::TempDir t;
    // A read-only file must go without trouble, since removing a name depends on the directory's
    // permissions and not on the file's.
    mxtest::writeFile(t / "f", "x", 0444);
    EXPECT_EQ(smartUnlink((t / "f").c_str()), 0);
    EXPECT_FALSE(exists((t / "f").c_str()));
    // The first name has just been removed and the second lacks even its parent directory. Both
    // give ENOENT, which counts as nothing to report.
    for (std::string missing : {t / "f", t / "nodir/f"}) {
        auto r = mxtest::inChild([&] {
            errno = 0;
            int rc = smartUnlink(missing.c_str());
            return rc == -1 && errno == ENOENT ? 0 : 1;
        });
        EXPECT_EQ(r.code, 0) << missing;
        EXPECT_EQ(r.err, "") << missing;
    }
}

TEST(smartUnlink, ReportsWhatStillStands)
{
    // A directory is still there after the retry; its mode is opened up on the way.
    mxtest::TempDir t;
    std::string R = resolved(t);
    mkdir((R + "/d").c_str(), 0755);
    auto r = mxtest::inChild([&] {
        // Working from R lets the test pass the relative "d" and still expect the full name in the
        // message.
        if (chdir(R.c_str()))
            return 2;
        errno = 0;
        return smartUnlink("d") == -1 && errno == EISDIR ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "unlink: cannot unlink " + R + "/d, errno = " + std::to_string(EISDIR) + "\n");
    EXPECT_TRUE(isdir((R + "/d").c_str()));
}

TEST(smartUnlink, DirectoryNotWritable)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root to hand the tree to nobody";
    mxtest::TempDir t;
    std::string R = resolved(t);
    chmod(R.c_str(), 0755);
    // Mode 0555 lets nobody look up f but not remove it, hence EACCES. Root ignores these bits, so
    // it can still write the file below.
    mkdir((R + "/ro").c_str(), 0555);
    mxtest::writeFile(R + "/ro/f", "x");
    auto r = mxtest::inChild(
        [&] {
            if (access(R.c_str(), X_OK))
                return mxtest::kChildSkip;
            if (chdir(R.c_str()))
                return 2;
            errno = 0;
            return smartUnlink("ro/f") == -1 && errno == EACCES ? 0 : 1;
        },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "nobody cannot reach the temporary directory";
    EXPECT_EQ(r.code, 0) << r.err;
    // This message differs from the general one: it repeats the file name as it was given, "ro/f",
    // and spells out only the directory in full.
    EXPECT_EQ(r.err, "Unable to unlink ro/f, dir " + R + "/ro not writable.\n");
    EXPECT_EQ(mxtest::modeOf(R + "/ro/f"), "644");
}

TEST(smartUnlink, NeverOpensUpALinkTarget)
{
    // In a sticky directory nobody may not remove root's link, but owns what it points
    // to: a mode change through the link would succeed and touch the wrong file.
    if (!mxtest::isRoot())
        GTEST_SKIP() << "needs root to set up files of two owners";
    mxtest::TempDir t;
    std::string R = resolved(t);
    chmod(R.c_str(), 0755);
    mkdir((R + "/sticky").c_str(), 0755);
    // A separate chmod is needed because mkdir's mode is cut by the umask, and nobody must be able
    // to write here for the sticky bit to be what refuses the removal, with EPERM instead of
    // EACCES.
    chmod((R + "/sticky").c_str(), 01777);
    mxtest::writeFile(R + "/target", "keep", 0600);
    ASSERT_EQ(chown((R + "/target").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((R + "/target").c_str(), (R + "/sticky/link").c_str()), 0);
    auto r = mxtest::inChild(
        [&] {
            if (access(R.c_str(), X_OK))
                return mxtest::kChildSkip;
            errno = 0;
            return smartUnlink((R + "/sticky/link").c_str()) == -1 && errno == EPERM ? 0 : 1;
        },
        {.asNobody = true});
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << "nobody cannot reach the temporary directory";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err,
        "unlink: cannot unlink " + R + "/sticky/link, errno = " + std::to_string(EPERM) + "\n");
    // chmod follows links and nobody owns the target, so an attempt to open up the link would show
    // here as a changed mode.
    EXPECT_EQ(mxtest::modeOf(R + "/target"), "600");
}

TEST(smartRename, RenamesAndAcceptsTheSameName)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "a", "A");
    mxtest::writeFile(t / "b", "B", 0400);
    EXPECT_EQ(smartRename((t / "a").c_str(), (t / "b").c_str()), 0);
    EXPECT_EQ(mxtest::readFile(t / "b"), "A");
    EXPECT_FALSE(exists((t / "a").c_str()));
    // The file does not exist, so a plain rename would fail with ENOENT; equal names have to
    // succeed regardless.
    EXPECT_EQ(smartRename((t / "none").c_str(), (t / "none").c_str()), 0);
}

TEST(smartRename, FailureWithoutATargetIsSilent)
{
    mxtest::TempDir t;
    auto r = mxtest::inChild([&] {
        errno = 0;
        return smartRename((t / "none").c_str(), (t / "new").c_str()) == -1 && errno == ENOENT ? 0
                                                                                               : 1;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(smartRename, ReportsBothFullNames)
{
    mxtest::TempDir t;
    std::string R = resolved(t);
    mxtest::writeFile(R + "/f", "F");
    mkdir((R + "/d").c_str(), 0755);
    mkdir((R + "/e").c_str(), 0755);
    mxtest::writeFile(R + "/e/x", "");
    // fromFull is the source as the message should show it, relative to R. It differs from the
    // argument where the path is simplified: "d/../d" is reported as "d".
    struct Case {
        const char *from, *to, *fromFull;
        int err;
    };
    // Order matters little for the outcome, but "d" is the target in the first row and the source
    // in the second, so its mode is already changed when the second one runs.
    const Case kCases[] = {
        {"f", "d", "f", EISDIR},          // a file onto a directory
        {"d/../d", "e", "d", ENOTEMPTY},  // onto a directory that is not empty
    };
    for (const Case &c : kCases) {
        auto r = mxtest::inChild([&] {
            if (chdir(R.c_str()))
                return 2;
            errno = 0;
            return smartRename(c.from, c.to) == -1 && errno == c.err ? 0 : 1;
        });
        EXPECT_EQ(r.code, 0) << c.from << " " << c.to << ": " << r.err;
        EXPECT_EQ(r.err, "rename: cannot rename from " + R + "/" + c.fromFull + " to " + R + "/" +
                             c.to + ", errno=" + std::to_string(c.err) + "\n");
    }
    // It was created as 0755, and the mode stays changed although the retry failed too.
    EXPECT_EQ(mxtest::modeOf(R + "/d"), "700");  // the target's mode is opened for the retry
    EXPECT_EQ(mxtest::readFile(R + "/f"), "F");
}

TEST(smartRename, NeverOpensUpALinkTarget)
{
    mxtest::TempDir t;
    std::string R = resolved(t);
    mkdir((R + "/src").c_str(), 0755);
    mxtest::writeFile(R + "/target", "keep", 0640);
    ASSERT_EQ(symlink("target", (R + "/link").c_str()), 0);
    auto r = mxtest::inChild([&] {
        errno = 0;
        // A rename does not follow a link in the last component, so moving a directory onto it
        // gives ENOTDIR. The message likewise has to name the link itself and not "target".
        return smartRename((R + "/src").c_str(), (R + "/link").c_str()) == -1 && errno == ENOTDIR
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "rename: cannot rename from " + R + "/src to " + R +
                         "/link, errno=" + std::to_string(ENOTDIR) + "\n");
    EXPECT_EQ(mxtest::modeOf(R + "/target"), "640");
}

TEST(smartRename, SameFileByTwoNamesSucceeds)
{
    // A failing retry between two names of one file leaves the file where it is wanted.
    mxtest::TempDir t;
    std::string R = resolved(t);
    mkdir((R + "/d").c_str(), 0755);
    mxtest::writeFile(R + "/d/e", "");
    auto r = mxtest::inChild([&] {
        if (chdir(R.c_str()))
            return 2;
        // rename itself refuses to move a directory onto "." below it.
        if (rename("d", "d/.") == 0)
            return 3;
        return smartRename("d", "d/.") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // The failed attempts must leave no message either, since the caller is told that the rename
    // succeeded.
    EXPECT_EQ(r.err, "");
}
