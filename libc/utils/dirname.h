#ifndef MX_LIBC_UTILS_DIRNAME_H
#define MX_LIBC_UTILS_DIRNAME_H
// The directory part of a path name.

// Cuts the last component (and the slashes before it and after it) off path in place and
// returns the directory part: path itself, or one of the constant strings "." (no
// directory part, or an empty name) and "/" (a name of slashes, or '/x'), which the
// caller must not modify. '/usr/lib' gives '/usr', 'a/b//' gives 'a', 'usr' gives ".".
char *dirname(char *path);

// The directory part of path as a new heap string (also for the constant answers); path
// is not modified. The caller frees the result.
char *dirname_alloc(const char *path);

#endif
