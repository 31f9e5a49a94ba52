// The extractor when writing fails in the middle of a file: it reports the failed write,
// removes the partly written file, keeps every file extracted before it and exits 1. And
// when a signal ends it there: the partly written file goes, and the signal ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libc/utils/signals.h"
#include "support/archive.h"
#include "support/mivo.h"
#include "support/testutil.h"

using mxtest::Archive;

namespace {

const std::string kBig(200000, 'b');  // several payload blocks, and above both limits below

std::string archive() { return Archive().file("a", "abc").file("d/b", kBig).file("c", "c").end(); }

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
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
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

// Sends sig to mivo -iqm in dir while it writes (or, when d/b is there already, compares)
// d/b, whose payload has only half arrived. Returns the wait status.
mxtest::WaitStatus signalInsidePayload(int sig, const std::string &dir)
{
    const std::string a = archive();
    const size_t half = a.size() / 2;
    int p[2];
    if (pipe(p) != 0)
        return mxtest::WaitStatus();
    pid_t pid = mxtest::startMivo(dir, p[0], 2);
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return mxtest::WaitStatus();
    }
    // More than a pipe holds: once the write is through, mivo is inside d/b's payload, and
    // once it has read the pipe dry it waits there for more.
    bool fed = write(p[1], a.data(), half) == static_cast<ssize_t>(half) &&
               mxtest::waitUntil([&] { return mxtest::drainedAndStill(p[1], pid); });
    kill(pid, fed ? sig : SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(p[1]);
    return mxtest::WaitStatus(status);
}

class mivoFaultSignal : public testing::TestWithParam<int> {};

// Each of the ending signals, named by its abbreviation.
TEST_P(mivoFaultSignal, RemovesThePartlyWrittenFile)
{
    const int sig = GetParam();
    mxtest::TempDir dir;
    EXPECT_EQ(signalInsidePayload(sig, dir.path), mxtest::killedBy(sig));
    EXPECT_EQ(mxtest::listTree(dir.path), (std::vector<std::string>{"a", "d"}));
    // The same archive then completes, the file made before being the same.
    auto r = sh("exec \"$0\" -iqm", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(mxtest::readFile(dir / "d/b"), kBig);

    // A file that was there before is never removed, even while it is being compared.
    EXPECT_EQ(signalInsidePayload(sig, dir.path), mxtest::killedBy(sig));
    EXPECT_EQ(mxtest::readFile(dir / "d/b"), kBig);
}

INSTANTIATE_TEST_SUITE_P(Endings, mivoFaultSignal, testing::ValuesIn(mxutil::kEndingSignals),
    [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
