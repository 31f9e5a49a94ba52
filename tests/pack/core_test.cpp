// The archive writer's core, run in this process with outputs and name lists that fail as
// no file or pipe could be made to.
#include "pack/pack.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive.h"
#include "support/testutil.h"

namespace {

// An output that takes what it is given, but for the call numbered failAt, which it
// answers with result (and errno err); every call is counted.
struct Recorder {
    std::string taken{};
    int calls = 0;
    int failAt = -1;
    ssize_t result = 0;
    int err = 0;
};

ssize_t record(void *ctx, const void *data, size_t len)
{
    Recorder &r = *static_cast<Recorder *>(ctx);
    if (r.calls++ == r.failAt) {
        errno = r.err;
        return r.result;
    }
    r.taken.append(static_cast<const char *>(data), len);
    return static_cast<ssize_t>(len);
}

// A list of names whose first read fails with EIO.
int failingList(void *, std::string *)
{
    errno = EIO;
    return -1;
}

// Runs packArchive in a child (its reports go to standard error, which the child keeps),
// with the names of names, or of the failing list, below dir.
struct CoreRun {
    int status = -1;
    std::string archive, err;
    int calls = 0;
};

CoreRun packInChild(const std::string &dir, const std::vector<std::string> *names, Recorder rec)
{
    mxtest::TempDir tmp;
    const std::string out = tmp / "out", err = tmp / "err";
    auto c = mxtest::runChild({},
        [&] {
            FILE *e = freopen(err.c_str(), "w", stderr);
            if (!e)
                return 99;
            setvbuf(stderr, nullptr, _IONBF, 0);
            const mivopack::Sink sink{.fd = -1, .write = record, .ctx = &rec};
            int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            int rc = names
                         ? mivopack::packNames(*names, at, false, sink)
                         : mivopack::packArchive(
                               {.names = {failingList, nullptr, "names"}, .dir = at, .sink = sink});
            mxtest::writeFile(out, rec.taken + "\n" + std::to_string(rec.calls));
            return rc;
        },
        {});
    CoreRun r;
    r.status = c.code;
    std::string all = mxtest::readFile(out);
    size_t nl = all.rfind('\n');
    r.archive = all.substr(0, nl);
    r.calls = std::stoi(all.substr(nl + 1));
    r.err = mxtest::readFile(err);
    return r;
}

// A list of names that cannot be read gives a report, status 1 and an archive that ends
// with an error record, never one that passes for complete.
TEST(mivoPackCore, NameListThatFails)
{
    mxtest::TempDir src;
    auto r = packInChild(src.path, nullptr, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivo-pack: names: Input/output error\n");
    EXPECT_EQ(r.archive, mxtest::Archive().error(1).bytes());
}

// A write that takes nothing is a failed write, reported; so is one that fails.
TEST(mivoPackCore, WriteThatTakesNothing)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    const std::vector<std::string> names = {"f"};
    for (auto [result, err, text] : {std::tuple{ssize_t(0), 0, "No space left on device"},
             std::tuple{ssize_t(-1), EIO, "Input/output error"}}) {
        auto r = packInChild(src.path, &names, {.failAt = 0, .result = result, .err = err});
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, std::string("mivo-pack: output: ") + text + "\n");
        EXPECT_EQ(r.archive, "");
        EXPECT_EQ(r.calls, 1) << text;
    }
}

// A write that a signal interrupted before it took anything is tried again: the archive
// comes out whole.
TEST(mivoPackCore, AnInterruptedWriteIsTriedAgain)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    const std::vector<std::string> names = {"f"};
    auto whole = packInChild(src.path, &names, {});
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto r = packInChild(src.path, &names, {.failAt = 0, .result = -1, .err = EINTR});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.archive, whole.archive);
    EXPECT_EQ(r.calls, whole.calls + 1);
}

// After a failed write nothing more goes out, though the output would take it again:
// bytes after a gap are no stream. The file is not read to its end either.
TEST(mivoPackCore, NothingWrittenAfterAFailedWrite)
{
    mxtest::TempDir src;
    const std::string data = mxtest::noise(16 << 20);
    mxtest::writeFile(src / "f", data);
    const std::vector<std::string> names = {"f"};
    auto whole = packInChild(src.path, &names, {});
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto r = packInChild(src.path, &names, {.failAt = 2, .result = -1, .err = EIO});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivo-pack: output: Input/output error\n");
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(r.archive, whole.archive.substr(0, r.archive.size()));
    EXPECT_EQ(r.archive.size(), 2 * mivopack::Output::kBlockSize);
}

}  // namespace
