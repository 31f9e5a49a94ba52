#ifndef MX_LIBC_UTILS_SIGNALS_H
#define MX_LIBC_UTILS_SIGNALS_H
// Ending a run by a signal, for mivo and the installer alike: each program removes what it
// was making and then ends by the signal it received, so that its caller sees the status
// of a process killed by it. The parts that are easy to get wrong live here; each program
// keeps its own hold (when a signal is only noted) and its own removal (in the handler or
// in the main flow).
//
// A fault signal (SEGV, BUS, FPE, ILL) is not an ending signal, since a handler that
// returns reruns the fault; nor is SIGXFSZ, which both programs keep from ending them so
// that a write past the file size limit fails with EFBIG and takes the ordinary failure
// path.
#include <signal.h>

#include <iterator>

namespace mxutil {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
    SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};
constexpr size_t kEndingSignalCount = std::size(kEndingSignals);

// The set of the ending signals, to block them or to mask them in a handler.
inline sigset_t endingSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals)
        sigaddset(&set, sig);
    return set;
}

// Installs action (its handler, flags and mask as the caller filled them) for each ending
// signal that is not ignored now: one that whoever started us left ignored (nohup, a
// background job) stays ignored. When saved is not null it receives the earlier actions,
// kEndingSignalCount of them in the order of kEndingSignals, for restoreEndingHandlers.
void installEndingHandler(const struct sigaction &action, struct sigaction *saved);

// Puts back the actions that installEndingHandler saved; does nothing when saved is null.
void restoreEndingHandlers(const struct sigaction *saved);

// Ends the process by sig with its default action: the action is reset, sig is unblocked
// (inside its own handler it is blocked) and raised. Async-signal-safe, so a handler may
// call it. Returns only when sig's default action does not end the process.
void raiseDefault(int sig);

// Makes SIGXFSZ do nothing, so that a write past the file size limit only fails with
// EFBIG. A handler that returns, not SIG_IGN: an ignored signal stays ignored across exec,
// and the programs that we start must find its default.
void keepFileSizeSignal();

}  // namespace mxutil

#endif
