#ifndef MX_LIBC_UTILS_SMARTRENAME_H
#define MX_LIBC_UTILS_SMARTRENAME_H
// Unlink, rename and mkdir that succeed in more situations than the bare system calls
// and explain themselves on standard error when they fail. They keep no state, but their
// messages use the shared result buffer of full_name: single-threaded use only.

// Removes file; when that fails in a writable directory, gives file mode 0700 and tries
// again (a symbolic link is retried as it is: the mode of its target is never touched).
// Returns 0, or -1 with errno from the first failed unlink. Prints
// "Unable to unlink F, dir D not writable." when the directory exists but is not writable,
// "unlink: cannot unlink F, errno = N" when file is still there after the retry; silent
// when the file or its directory is missing. Names over 1023 bytes get no retry.
int smartUnlink(const char *file);

// Renames old to new; when that fails and new exists, gives new mode 0700 (not through a
// symbolic link) and tries again. Returns 0 on success, also when old and new are the same
// string or their full names agree; else prints "rename: cannot rename from O to N,
// errno=E" with the full names and the retry's error, and returns -1 with errno from the
// first failed rename. A missing new fails silently.
int smartRename(const char *old, const char *new_);

// 0 at once when dir is a directory (a symbolic link to one is not), else mkdir's result.
int smartMkdir(const char *dir, unsigned mode);

#endif
