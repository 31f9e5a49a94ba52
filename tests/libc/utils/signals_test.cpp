#include "libc/utils/signals.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

void onSignal(int) {}

bool handledBy(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == handler;
}

// Returns a different exit code for each way it can go wrong, so that the test names it.
int installLeavesIgnoredAlone()
{
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_DFL);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    struct sigaction saved[mxutil::kEndingSignalCount];
    mxutil::installEndingHandler(sa, saved);
    for (size_t i = 0; i < mxutil::kEndingSignalCount; i++) {
        int sig = mxutil::kEndingSignals[i];
        if (handledBy(sig, sig == SIGTERM ? SIG_IGN : onSignal) == false)
            return 10 + static_cast<int>(i);
        if (saved[i].sa_handler != (sig == SIGTERM ? SIG_IGN : SIG_DFL))
            return 30 + static_cast<int>(i);
    }
    mxutil::restoreEndingHandlers(saved);
    if (!handledBy(SIGINT, SIG_DFL) || !handledBy(SIGTERM, SIG_IGN))
        return 3;
    return 0;
}

TEST(signals, AnIgnoredEndingSignalStaysIgnoredAndTheSavedActionsComeBack)
{
    auto r = mxtest::inChild(installLeavesIgnoredAlone);
    EXPECT_EQ(r.status, mxtest::exited(0));
}

void endInHandler(int sig) { mxutil::raiseDefault(sig); }

// Inside its handler the signal is blocked, and outside it the caller may have blocked it:
// either way the process dies by it, not by an exit.
TEST(signals, RaiseDefaultEndsTheProcessByTheSignalEvenWhenItIsBlocked)
{
    auto inHandler = mxtest::inChild([] {
        struct sigaction sa {};
        sa.sa_handler = endInHandler;
        sa.sa_mask = mxutil::endingSignalSet();
        mxutil::installEndingHandler(sa, nullptr);
        kill(getpid(), SIGUSR1);
        return 0;
    });
    EXPECT_EQ(inHandler.status, mxtest::killedBy(SIGUSR1));
    auto blocked = mxtest::inChild([] {
        signal(SIGTERM, onSignal);
        sigset_t set = mxutil::endingSignalSet();
        sigprocmask(SIG_BLOCK, &set, nullptr);
        mxutil::raiseDefault(SIGTERM);
        return 0;
    });
    EXPECT_EQ(blocked.status, mxtest::killedBy(SIGTERM));
}

// A write past the limit fails instead of ending us; a program we start finds the default,
// which an ignored signal would not be.
TEST(signals, TheFileSizeSignalFailsTheWriteHereAndEndsAProgramWeStart)
{
    mxtest::TempDir t;
    std::string file = t / "big";
    auto here = mxtest::inChild([&] {
        mxutil::keepFileSizeSignal();
        struct rlimit lim = {4, 4};
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 2;
        if (write(fd, "12345678", 8) != 4 || write(fd, "5", 1) != -1 || errno != EFBIG)
            return 3;
        return 0;
    });
    EXPECT_EQ(here.status, mxtest::exited(0));
    auto started = mxtest::inChild([] {
        mxutil::keepFileSizeSignal();
        execl("/bin/sh", "sh", "-c", "kill -XFSZ $$", static_cast<char *>(nullptr));
        return 2;
    });
    EXPECT_EQ(started.status, mxtest::killedBy(SIGXFSZ));
}

}  // namespace
