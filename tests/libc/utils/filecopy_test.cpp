/*
 * Copies files under failing and ordinary conditions and checks the result, the exact message and
 * what is left on disk. A wrapper around close lets one chosen file fail at its last step, where a
 * write error may first show. Cases that could block or that change the umask run in a child
 * process, so the test process itself is not affected. The remaining cases cover modes, empty
 * sources and a copy onto the same file.
 */
#include "libc/utils/filecopy.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// This test is linked with close wrapped (--wrap=close), so that a case can make the
// close of one file fail as a network file system or a full quota may: the descriptor
// is gone, and close reports EDQUOT.
extern "C" int __real_close(int fd);

namespace {

// Set by a test and cleared by the wrapper when it fires, so an empty string afterwards proves
// that the failing close took place.
std::string closeFailsFor;  // the file whose next close fails, if any

}  // namespace

// The linker sends calls of close here, and __real_close reaches the library's own function. The
// descriptor is turned back into a file name through /proc/self/fd, so the wanted name must be the
// absolute path without symbolic links.
extern "C" int __wrap_close(int fd)
{
    if (!closeFailsFor.empty()) {
        char link[64], name[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, name, sizeof name);
        if (n > 0 &&
            closeFailsFor.compare(0, std::string::npos, name, static_cast<size_t>(n)) == 0) {
            closeFailsFor.clear();
            // The descriptor is really closed, or the later count of open files would differ.
            // errno is set afterwards because the real close may change it.
            __real_close(fd);
            errno = EDQUOT;
            return -1;
        }
    }
    return __real_close(fd);
}

namespace {

bool isDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(filecopy, FailuresAreReportedAndLeakNothing)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "src", "data");
    mxtest::makeTree(t.path, {"adir/"});
    struct Case {
        std::string from, to, report;
        bool closeFails = false;
    };
    // 1100 characters in one name component exceed the usual limit of 255, so opening the target
    // fails.
    const std::string longName = t / std::string(1100, 'x');
    // Each case stops at a different step: opening the source, opening the target, writing, and
    // closing. Successful writes are not enough, since the failed close alone must also turn the
    // result into -1.
    const Case cases[] = {
        {t / "missing", t / "x/y/z",
            "utils/filecopy:17: " + (t / "missing") + ": No such file or directory\n"},
        {t / "src", t / "adir", "utils/filecopy:25: " + (t / "adir") + ": Is a directory\n"},
        {t / "src", longName, "utils/filecopy:25: " + longName + ": File name too long\n"},
        {t / "src", "/dev/full", "utils/filecopy:30: /dev/full: No space left on device\n"},
        {t / "src", t / "unsaved",
            "utils/filecopy:30: " + (t / "unsaved") + ": Disk quota exceeded\n", true},
    };
    for (const auto &c : cases) {
        if (c.to == "/dev/full" && access("/dev/full", W_OK) != 0)
            continue;
        if (c.closeFails)
            closeFailsFor = c.to;
        // Comparing the open descriptors before and after shows that each failure path closes what
        // it had opened.
        auto before = mxtest::openFds();
        testing::internal::CaptureStderr();
        EXPECT_EQ(filecopy(c.from.c_str(), c.to.c_str()), -1) << c.report;
        EXPECT_EQ(closeFailsFor, "") << "the copy's close never came: " << c.report;
        closeFailsFor.clear();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(mxtest::openFds(), before) << c.report;
    }
    // the target's directories come first, even though the source was missing
    EXPECT_TRUE(isDir(t / "x/y"));
    EXPECT_EQ(access((t / "x/y/z").c_str(), F_OK), -1);
}

// Only a regular file is copied: a directory would leave an empty target and a FIFO
// would hang the copy until someone wrote to it.
TEST(filecopy, SourceThatIsNoRegularFileIsRefusedAndLeavesNoTarget)
{
    mxtest::TempDir t;
    mxtest::makeTree(t.path, {"adir/"});
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    struct Case {
        const char *from, *error;
    };
    for (const Case &c : {Case{"adir", "Is a directory"}, Case{"fifo", "Invalid argument"}}) {
        const std::string from = c.from, error = c.error;
        std::string to = t / (from + ".copy");
        // The child's exit code is the lambda's result, so 1 means that filecopy returned -1.
        // Opening a FIFO for reading waits for a writer, and the time limit ends such a hang.
        auto r = mxtest::inChild(
            [&] { return filecopy((t / from).c_str(), to.c_str()) == -1; }, {.timeLimit = 10});
        EXPECT_EQ(r.code, 1) << from;
        EXPECT_EQ(r.err, "utils/filecopy:21: " + (t / from) + ": " + error + "\n");
        EXPECT_EQ(access(to.c_str(), F_OK), -1) << from;
    }
}

TEST(filecopy, NewCopyTakesTheSourceModeUnderTheUmaskAndOldTargetKeepsItsOwn)
{
    mxtest::TempDir t;
    std::string data;
    // Running numbers make each stretch of the data different, so a block that is lost, repeated
    // or out of place shows up.
    for (int i = 0; data.size() < 20000; ++i)
        data += std::to_string(i) + ",";
    mxtest::writeFile(t / "src", data);
    ASSERT_EQ(chmod((t / "src").c_str(), 04755), 0);
    // The old target is longer than the source, so a copy that did not truncate it would leave a
    // tail of o characters.
    mxtest::writeFile(t / "old", std::string(30000, 'o'));
    ASSERT_EQ(chmod((t / "old").c_str(), 0600), 0);

    auto r = mxtest::inChild([&] {
        // The umask belongs to the whole process, so it is changed in the child only.
        umask(027);
        return filecopy((t / "src").c_str(), (t / "new").c_str()) != 0 ||
               filecopy((t / "src").c_str(), (t / "old").c_str()) != 0;
    });
    ASSERT_EQ(r.code, 0) << r.err;
    // 0755 without the bits of 027 is 0750, and the set-user-ID bit of 04755 is not carried over.
    EXPECT_EQ(mxtest::modeOf(t / "new"), "750");
    EXPECT_EQ(mxtest::modeOf(t / "old"), "600");
    EXPECT_EQ(mxtest::readFile(t / "new"), data);
    EXPECT_EQ(mxtest::readFile(t / "old"), data);
}

TEST(filecopy, EmptySourceGivesEmptyTarget)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "empty", "");
    // With nothing to write, only truncating the target can remove the old text.
    mxtest::writeFile(t / "target", "stale");
    for (const char *to : {"target", "fresh"}) {
        EXPECT_EQ(filecopy((t / "empty").c_str(), (t / to).c_str()), 0) << to;
        EXPECT_EQ(mxtest::readFile(t / to), "") << to;
    }
}

TEST(filecopy, CopyOntoTheSameFileKeepsItsData)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "f", "keep me");
    ASSERT_EQ(symlink("f", (t / "alias").c_str()), 0);
    // Truncating the target before noticing that it is the source would lose the data. The alias
    // has another name, so comparing the two path strings would not be enough.
    for (const char *to : {"f", "alias"}) {
        EXPECT_EQ(filecopy((t / "f").c_str(), (t / to).c_str()), 0) << to;
        EXPECT_EQ(mxtest::readFile(t / "f"), "keep me") << to;
    }
}
