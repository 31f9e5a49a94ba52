// The extractor when writing fails in the middle of a file: it reports the failed write,
// removes the partly written file, keeps every file extracted before it and exits 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive.h"
#include "support/testutil.h"

using mxtest::Archive;

namespace {

const std::string kBig(200000, 'b');  // several payload blocks, and above both limits below

std::string archive()
{
    return Archive().file("a", "abc").file("d/b", kBig).file("c", "c").end();
}

// Runs script with sh in dir, mivo as $0, dir as $1 and the archive on standard input.
mxtest::RunResult sh(const std::string &script, const std::string &dir)
{
    return mxtest::run({"/bin/sh", "-c", script, mxtest::bin("mivo"), dir}, archive(), dir);
}

// A file size limit makes the write fail with EFBIG once the file reaches 4 KiB; SIGXFSZ is
// ignored so that the write returns an error instead of killing the process.
TEST(mivoFault, FileSizeLimit)
{
    mxtest::TempDir dir;
    auto r = sh("ulimit -f 8 && trap '' XFSZ && exec \"$0\" -iqm", dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "../mivo:822: d/b: File too large\n");
    EXPECT_EQ(mxtest::listTree(dir.path), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(mxtest::readFile(dir / "a"), "abc");
}

// A file system that fills up: a 64 KiB tmpfs mounted in a private mount namespace, which
// disappears with the process, so the result is listed from inside it.
TEST(mivoFault, FileSystemFull)
{
    if (!mxtest::isRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    mxtest::TempDir dir;
    auto probe = mxtest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                              "mount -t tmpfs -o size=64k tmpfs \"$0\"", dir.path});
    if (probe.code != 0)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << probe.err;
    auto r = sh("exec /usr/bin/unshare -m /bin/sh -c '"
                "mount -t tmpfs -o size=64k tmpfs \"$1\" && cd \"$1\" && "
                "\"$0\" -iqm; echo \"status $?\"; find . | sort; cat a' \"$0\" \"$1\"",
                dir.path);
    EXPECT_EQ(r.err, "../mivo:822: d/b: No space left on device\n");
    EXPECT_EQ(r.out, "status 1\n.\n./a\n./d\nabc");
    EXPECT_EQ(mxtest::listTree(dir.path), std::vector<std::string>{});
}

}  // namespace
