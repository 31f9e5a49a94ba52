#include "utils/mivo_cleanup.h"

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
volatile sig_atomic_t holding = 0;  // between cleanupHold and cleanupRelease
volatile sig_atomic_t held = 0;     // a signal that came meanwhile, for cleanupRelease

// Removes the entry of ours, if there is one, and ends the process by sig.
void endBy(int sig)
{
    if (making) {
        std::atomic_signal_fence(std::memory_order_acquire);
        unlinkat(makingDir, makingLeaf, 0);
    }
    mxutil::raiseDefault(sig);
}

void onSignal(int sig)
{
    if (holding)
        held = sig;
    else
        endBy(sig);
}

}  // namespace

void cleanupStart()
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = 0;  // endBy resets the handler, and a held signal must find it again
    sa.sa_mask = mxutil::endingSignalSet();
    mxutil::installEndingHandler(sa, oldActions);
    sigaction(SIGXFSZ, nullptr, &oldSizeAction);
    mxutil::keepFileSizeSignal();
    handlersSet = true;
}

void cleanupEnd()
{
    if (!handlersSet)
        return;
    mxutil::restoreEndingHandlers(oldActions);
    sigaction(SIGXFSZ, &oldSizeAction, nullptr);
    handlersSet = false;
}

void cleanupHold()
{
    held = 0;
    holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void cleanupRelease()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // One that comes from here on finds the handler acting at once.
    if (int sig = held)
        endBy(sig);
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
