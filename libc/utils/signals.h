#ifndef MX_LIBC_UTILS_SIGNALS_H
#define MX_LIBC_UTILS_SIGNALS_H
// The signals that ask a run to end, for mivo and the installer alike: each program
// removes what it was making and then ends by the signal it received. A fault signal
// (SEGV, BUS, FPE, ILL) is not among them, since a handler that returns reruns the fault;
// nor is SIGXFSZ, which both programs keep from ending them so that a write past the file
// size limit fails with EFBIG and takes the ordinary failure path.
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

}  // namespace mxutil

#endif
