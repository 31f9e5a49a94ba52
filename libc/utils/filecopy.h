#ifndef MX_LIBC_UTILS_FILECOPY_H
#define MX_LIBC_UTILS_FILECOPY_H
// Copying one file to another name.

// Copies the contents of from to to (a name below 1024 bytes), creating to's missing
// directories first, even when from then cannot be opened. A new to gets from's
// permission bits limited by the umask; an existing one is truncated and keeps its mode.
// from must be a regular file: anything else (a directory, a FIFO, a device) is refused
// before to is opened, so no target is made. Returns 0 when the whole of from was copied
// and to closed without an error, else -1 after reporting the failure.
int filecopy(const char *from, const char *to);

#endif
