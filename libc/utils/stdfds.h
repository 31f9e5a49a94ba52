#ifndef MX_LIBC_UTILS_STDFDS_H
#define MX_LIBC_UTILS_STDFDS_H
// The standard descriptors of a program started with some of them closed.

namespace mxutil {

// Opens /dev/null, read-only, onto each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later lands on a standard number and receives what is meant
// for standard output; a write to a standard output or error so filled still fails, as it
// would have. Call it first thing in main, before anything is opened. Uses no stdio.
// Returns 0, or -1 with errno when /dev/null cannot be opened.
int openStandardDescriptors();

}  // namespace mxutil

#endif
