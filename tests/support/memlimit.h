#ifndef MX_TESTS_SUPPORT_MEMLIMIT_H
#define MX_TESTS_SUPPORT_MEMLIMIT_H
// Making the heap run dry on purpose, for the paths that handle an exhausted heap.
#include <cstddef>

namespace mxtest {

// Caps this process's address space at what it maps now plus extra bytes, so that larger
// allocations fail. Only for a child that dies anyway (inside EXPECT_EXIT). Returns false
// when the limit cannot be set.
bool limitAddressSpace(size_t extra);

// True in a build with AddressSanitizer, whose reserved shadow memory makes an address
// space limit meaningless and whose allocator reports exhaustion itself.
bool addressSanitized();

}  // namespace mxtest

#endif
