#include "libc/utils/signals.h"

namespace mxutil {

namespace {

void onFileSizeLimit(int) {}

bool isIgnored(const struct sigaction &sa)
{
    // With SA_SIGINFO the union holds sa_sigaction, which is never SIG_IGN.
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

}  // namespace

void installEndingHandler(const struct sigaction &action, struct sigaction *saved)
{
    for (size_t i = 0; i < kEndingSignalCount; i++) {
        struct sigaction was {};
        bool known = sigaction(kEndingSignals[i], nullptr, &was) == 0;
        if (saved)
            saved[i] = was;
        if (known && !isIgnored(was))
            sigaction(kEndingSignals[i], &action, nullptr);
    }
}

void restoreEndingHandlers(const struct sigaction *saved)
{
    if (!saved)
        return;
    for (size_t i = 0; i < kEndingSignalCount; i++)
        sigaction(kEndingSignals[i], &saved[i], nullptr);
}

void raiseDefault(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Raised while still blocked it stays pending, and the unblock delivers it: the same
    // whether or not we are inside its handler.
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void keepFileSizeSignal()
{
    struct sigaction sa {};
    sa.sa_handler = onFileSizeLimit;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace mxutil
