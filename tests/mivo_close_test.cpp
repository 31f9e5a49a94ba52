// The extractor's record loop run in the test's own process through its seam (mivo.h),
// with close and fchmod wrapped (--wrap=close,--wrap=fchmod): a case makes the call on the
// file just extracted fail, as a full quota or a network file system may, and the run
// must say so and leave no file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mivo.h"
#include "support/archive.h"
#include "support/inchild.h"
#include "support/mivo.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

extern "C" int __real_close(int fd);
extern "C" int __real_fchmod(int fd, mode_t mode);

namespace {

std::string failsFor;    // the file whose close or fchmod fails, by its real name
bool failClose = false;  // which of the two fails
int badCloses = 0;       // closes of a descriptor that was not open
int failed = 0;          // calls that were made to fail

bool isFailing(int fd)
{
    if (failsFor.empty())
        return false;
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, sizeof name);
    return n > 0 && failsFor.compare(0, std::string::npos, name, static_cast<size_t>(n)) == 0;
}

}  // namespace

// Closes for real, then fails once for the chosen file: its descriptor is gone either way.
extern "C" int __wrap_close(int fd)
{
    bool fail = failClose && isFailing(fd);
    int rc = __real_close(fd);
    if (rc != 0 && errno == EBADF)
        badCloses++;
    if (fail) {
        failed++;
        errno = EDQUOT;
        return -1;
    }
    return rc;
}

extern "C" int __wrap_fchmod(int fd, mode_t mode)
{
    if (!failClose && isFailing(fd)) {
        failed++;
        errno = EIO;
        return -1;
    }
    return __real_fchmod(fd, mode);
}

TEST(mivoClose, AFailingCloseOrFchmodFailsTheFile)
{
    struct Case {
        bool close;
        std::string err;
    } const cases[] = {
        {true, "../mivo:822: f: Disk quota exceeded\n"},
        {false, "../mivo:822: f: Input/output error\n"},
    };
    for (const auto &c : cases) {
        mxtest::TempDir t;
        mxtest::writeFile(t / "in", mxtest::Archive().file("f", "abc").end());
        char *real = realpath(t.path.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        std::string target = std::string(real) + "/f";
        free(real);
        auto r = mxtest::inChild([&] {
            int in = open((t / "in").c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) != 0 || chdir(t.path.c_str()) != 0)
                return 99;
            __real_close(in);
            failsFor = target;
            failClose = c.close;
            char arg0[] = "mivo", arg1[] = "-iqm";
            char *argv[] = {arg0, arg1, nullptr};
            int rc = mivo_main(2, argv);
            // the call failed once, and no descriptor was closed a second time
            return failed == 1 && badCloses == 0 ? rc : 98;
        });
        EXPECT_EQ(r.status, mxtest::exited(1)) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(mxtest::modeOf(t / "f"), "missing") << c.err;
    }
}

// A standard descriptor that whoever started mivo left closed is /dev/null for the run,
// opened for reading only: no file it makes can receive what it prints, and a name that -e
// prints still fails the final close of standard output.
TEST(mivoClose, AClosedStandardDescriptor)
{
    struct Case {
        const char *closes;  // shell redirections before mivo starts
        const char *args;
        int status;
        std::string err;
    } const cases[] = {
        {">&-", "-iqm", 0, ""},
        {"2>&-", "-im", 0, ""},
        {">&- 2>&-", "-im", 0, ""},
        {">&-", "-ime", 1, "d/f\nl\ng\n../mivo:981: standard output: Bad file descriptor\n"},
        {">&-", "-pqme", 1, "../mivo:981: standard output: Bad file descriptor\n"},
    };
    const std::string archive =
        mxtest::Archive().file("d/f", "abc").symlink("l", "d/f").file("g", "xyz").end();
    for (const auto &c : cases) {
        mxtest::TempDir t;
        auto r = mxtest::mivo({c.args}, archive, t.path, {.after = std::string(" ") + c.closes});
        const std::string what = std::string(c.closes) + " " + c.args;
        EXPECT_EQ(r.status, mxtest::exited(c.status)) << what << r.err;
        EXPECT_EQ(r.err, c.err) << what;
        if (c.args[1] == 'i') {
            EXPECT_EQ(mxtest::readFile(t / "d/f"), "abc") << what;
            EXPECT_EQ(mxtest::readFile(t / "g"), "xyz") << what;
        }
    }
}
