#ifndef MX_UTILS_MIVO_CLEANUP_H
#define MX_UTILS_MIVO_CLEANUP_H
// A signal that ends the run removes the entry being made, so that nothing half-written
// stays behind, and then ends the process with the signal's own status. The signals are
// the shared ending set (libc/utils/signals.h); one that whoever started us left ignored
// stays ignored. SIGXFSZ does nothing meanwhile, so that a write past the file size limit
// fails with EFBIG and the entry takes its own failure path.
//
// The entry is recorded so that the handler never sees half of it: the flag that says
// there is one is cleared before and set after its fields, with a signal fence between,
// and the handler reads the fields only while the flag is set.

namespace mivo {

// Installs the handlers and keeps SIGXFSZ from ending the run; cleanupEnd puts the
// earlier actions back. Calls do not nest.
void cleanupStart();
void cleanupEnd();

// Holds the ending signals back until cleanupRelease, so that an entry can be created and
// recorded by cleanupOwn before a signal looks for it: one that comes meanwhile is only
// noted, and cleanupRelease then acts on it. No system call and no change of the signal
// mask, so that it costs nothing per file. Calls do not nest.
void cleanupHold();
void cleanupRelease();

// Records the entry leaf in directory dir as ours to remove: it was made by this run and is
// not finished. dir and the string leaf must stay valid until cleanupDisown.
void cleanupOwn(int dir, const char *leaf);

// The entry is finished, or removed by its own failure path: a signal leaves it alone.
void cleanupDisown();

}  // namespace mivo

#endif
