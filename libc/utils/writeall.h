#ifndef MX_LIBC_UTILS_WRITEALL_H
#define MX_LIBC_UTILS_WRITEALL_H
// Writing a whole buffer to a descriptor.
#include <stddef.h>

// Writes all len bytes of data to fd, writing again after a short write and after EINTR,
// and on a non-blocking fd waiting with poll until it takes more. Returns 0, or -1 with
// errno set when a write fails (ENOSPC when one takes no bytes); part of data may have
// been written by then. A len of 0 writes nothing and returns 0.
int writeAll(int fd, const void *data, size_t len);

#endif
