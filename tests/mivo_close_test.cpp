// The extractor's record loop run in the test's own process through its seam (runRecords,
// mivo.h), on the disk with a probe that fails one call: the close of the third file, its
// fchmod, or its create with EINVAL (a name the file system reserves), as a full quota, a
// network file system or another system's file system may. The run must say so and leave
// no such file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "mivo.h"
#include "support/archive.h"
#include "support/inchild.h"
#include "support/mivo.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace {

// Which call of the files' fails, and how often it was seen.
struct Plan {
    mivoCall call;
    int nth;  // of the files' calls of that kind, from 1
    int err;
    std::vector<int> files{};  // descriptors of the files created and not yet closed
    int seen = 0;              // calls of that kind on a file
    int creates = 0;           // creates of a file
    int badCloses = 0;         // closes of a descriptor that was not open
};

bool isFile(const Plan &p, int fd)
{
    for (int f : p.files)
        if (f == fd)
            return true;
    return false;
}

int before(void *data, mivoCall call, const char *, int fd)
{
    Plan &p = *static_cast<Plan *>(data);
    if (call == mivoOpen)
        p.creates++;
    // A create fails before it is made; the closes and fchmods of files once they are made.
    if (call == mivoOpen && p.call == mivoOpen && ++p.seen == p.nth)
        return p.err;
    if (call == mivoFchmod && p.call == mivoFchmod && isFile(p, fd) && ++p.seen == p.nth)
        return p.err;
    return 0;
}

int after(void *data, mivoCall call, const char *, int fd, int rc)
{
    Plan &p = *static_cast<Plan *>(data);
    if (call == mivoOpen && rc >= 0)
        p.files.push_back(rc);
    if (call == mivoClose && rc != 0 && errno == EBADF)
        p.badCloses++;
    if (call != mivoClose || !isFile(p, fd))
        return 0;
    std::erase(p.files, fd);
    // The descriptor is gone either way, as after a close that reports a lost write.
    return p.call == mivoClose && ++p.seen == p.nth ? p.err : 0;
}

TEST(mivoClose, AFailingCallFailsTheFile)
{
    struct Case {
        const char *what;
        Plan plan;
        std::string err;
        int creates;  // how often a file was created
    } cases[] = {
        {"the close of the third file", {mivoClose, 3, EDQUOT},
            "../mivo:822: c: Disk quota exceeded\n", 3},
        {"the fchmod of the third file", {mivoFchmod, 3, EIO},
            "../mivo:822: c: Input/output error\n", 3},
        // A reserved name is not retried below directories made for it.
        {"the create of the third file, EINVAL", {mivoOpen, 3, EINVAL},
            "../mivo:802: c: Invalid argument\n", 3},
    };
    for (auto &c : cases) {
        mxtest::TempDir t;
        mxtest::writeFile(
            t / "in", mxtest::Archive().file("a", "a").file("d/b", "b").file("c", "abc").end());
        auto r = mxtest::inChild([&] {
            int in = open((t / "in").c_str(), O_RDONLY);
            if (in < 0 || chdir(t.path.c_str()) != 0)
                return 99;
            const mivoProbe probe = {before, after, &c.plan};
            const mivoRecords records = {in, 1, nullptr, &probe};
            int rc = runRecords(&records);
            // the call failed once, and no descriptor was closed a second time
            if (c.plan.seen != 3 || c.plan.badCloses != 0)
                return 98;
            return c.plan.creates == c.creates ? rc : 97;
        });
        EXPECT_EQ(r.status, mxtest::exited(1)) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(mxtest::readFile(t / "a"), "a") << c.what;
        EXPECT_EQ(mxtest::readFile(t / "d/b"), "b") << c.what;
        EXPECT_EQ(mxtest::modeOf(t / "c"), "missing") << c.what;
    }
}

}  // namespace

// A standard descriptor that whoever started mivo left closed is /dev/null for the run,
// opened for reading only: no file it makes can receive what it prints, and a name that -e
// prints still fails the final close of standard output.
TEST(mivoClose, AClosedStandardDescriptor)
{
    struct Case {
        std::vector<int> closed;  // standard descriptors closed before mivo starts
        const char *args;
        int status;
        std::string err;
    } const cases[] = {
        {{1}, "-iqm", 0, ""},
        {{2}, "-im", 0, ""},
        {{1, 2}, "-im", 0, ""},
        {{1}, "-ime", 1, "d/f\nl\ng\n../mivo:981: standard output: Bad file descriptor\n"},
        {{1}, "-pqme", 1, "../mivo:981: standard output: Bad file descriptor\n"},
    };
    const std::string archive =
        mxtest::Archive().file("d/f", "abc").symlink("l", "d/f").file("g", "xyz").end();
    for (const auto &c : cases) {
        mxtest::TempDir t;
        auto r = mxtest::mivo({c.args}, archive, t.path, {.closed = c.closed});
        std::string what = "closed";
        for (int fd : c.closed)
            what += " " + std::to_string(fd);
        what += std::string(", ") + c.args;
        EXPECT_EQ(r.status, mxtest::exited(c.status)) << what << r.err;
        EXPECT_EQ(r.err, c.err) << what;
        if (c.args[1] == 'i') {
            EXPECT_EQ(mxtest::readFile(t / "d/f"), "abc") << what;
            EXPECT_EQ(mxtest::readFile(t / "g"), "xyz") << what;
        }
    }
}

namespace {

// Fails the first open of directory "g" on the way with the errno that data points to.
int failOpenOfG(void *data, mivoCall call, const char *name, int)
{
    int &err = *static_cast<int *>(data);
    if (call != mivoOpenDir || name == nullptr || strcmp(name, "g") != 0)
        return 0;
    return std::exchange(err, 0);
}
int nothingAfter(void *, mivoCall, const char *, int, int) { return 0; }

}  // namespace

// Descriptors run out for the process (EMFILE) or for the whole system (ENFILE): either way
// the outer levels kept open are closed and the open is tried once more, which succeeds.
TEST(mivoClose, ADirectoryOpenThatFindsNoDescriptorIsTriedAgain)
{
    const std::string archive = mxtest::Archive().file("d/e/f/a", "a").file("d/e/f/g/b", "b").end();
    for (int err : {EMFILE, ENFILE}) {
        mxtest::TempDir t;
        mxtest::writeFile(t / "in", archive);
        auto r = mxtest::inChild([&] {
            int in = open((t / "in").c_str(), O_RDONLY);
            if (in < 0 || chdir(t.path.c_str()) != 0)
                return 99;
            int left = err;
            const mivoProbe probe = {failOpenOfG, nothingAfter, &left};
            const mivoRecords records = {in, 1, nullptr, &probe};
            int rc = runRecords(&records);
            return left == 0 ? rc : 98;  // the open was failed once
        });
        EXPECT_EQ(r.status, mxtest::exited(0)) << strerror(err) << ": " << r.err;
        EXPECT_EQ(r.err, "") << strerror(err);
        EXPECT_EQ(mxtest::readFile(t / "d/e/f/g/b"), "b") << strerror(err);
    }
}
