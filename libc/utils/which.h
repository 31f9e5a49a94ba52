#ifndef MX_LIBC_UTILS_WHICH_H
#define MX_LIBC_UTILS_WHICH_H
// Program lookup. Programs are executed directly, never through a shell, so the library
// searches PATH itself. A name is found when it is executable (access X_OK) and not a
// directory; a symbolic link to a directory counts as found.

// Returns 1 when path is written as a path: it begins with "/", "./" or "../". "." and
// ".." alone are not.
int absolute(const char *path);

// Returns a new heap string with the full name of exe, owned by the caller, or null when
// nothing matches. A name written as a path that is found is returned as it is; otherwise
// each PATH entry is tried in order as "entry/exe", an empty entry standing for ".". While
// PATH is unset only /usr/bin and /bin are searched, never the current directory. An entry
// whose candidate would exceed 1023 characters is passed over.
char *which(const char *exe);

#endif
