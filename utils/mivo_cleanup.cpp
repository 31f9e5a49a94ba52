#include "utils/mivo_cleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "libc/utils/signals.h"

namespace mivo {

namespace {

volatile sig_atomic_t making = 0;  // the fields below describe an entry of ours
int makingDir = AT_FDCWD;
const char *makingLeaf = "";

struct sigaction oldActions[mxutil::kEndingSignalCount];
struct sigaction oldSizeAction;
bool handlersSet = false;
sigset_t heldMask;  // the mask before cleanupHold

void onSignal(int sig)
{
    if (making) {
        std::atomic_signal_fence(std::memory_order_acquire);
        unlinkat(makingDir, makingLeaf, 0);
    }
    // The handler was reset on entry; the signal, blocked until we return, then ends the
    // process with its own status.
    raise(sig);
}

}  // namespace

void cleanupStart()
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESETHAND;
    sa.sa_mask = mxutil::endingSignalSet();
    for (size_t i = 0; i < mxutil::kEndingSignalCount; i++) {
        sigaction(mxutil::kEndingSignals[i], nullptr, &oldActions[i]);
        if (oldActions[i].sa_handler != SIG_IGN)
            sigaction(mxutil::kEndingSignals[i], &sa, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &oldSizeAction);
    handlersSet = true;
}

void cleanupEnd()
{
    if (!handlersSet)
        return;
    for (size_t i = 0; i < mxutil::kEndingSignalCount; i++)
        sigaction(mxutil::kEndingSignals[i], &oldActions[i], nullptr);
    sigaction(SIGXFSZ, &oldSizeAction, nullptr);
    handlersSet = false;
}

void cleanupHold()
{
    static const sigset_t ending = mxutil::endingSignalSet();
    int err = errno;
    sigprocmask(SIG_BLOCK, &ending, &heldMask);
    errno = err;
}

void cleanupRelease()
{
    // A signal that came meanwhile is delivered here, and finds the entry recorded.
    int err = errno;
    sigprocmask(SIG_SETMASK, &heldMask, nullptr);
    errno = err;
}

void cleanupOwn(int dir, const char *leaf)
{
    making = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    makingDir = dir;
    makingLeaf = leaf;
    std::atomic_signal_fence(std::memory_order_release);
    making = 1;
}

void cleanupDisown() { making = 0; }

}  // namespace mivo
