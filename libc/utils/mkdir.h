#ifndef MX_LIBC_UTILS_MKDIR_H
#define MX_LIBC_UTILS_MKDIR_H
// Directory creation with every missing parent. mkdirp and mkdirf cut the name they are
// given at a '/' while they work, so it must be writable; they restore it before returning.
// An existing entry of a directory's name counts as present, whatever its kind.

// Creates dir and each missing parent with mode 0777 (limited by the umask).
// Returns 0 on success, else non-zero with errno from the failed mkdir.
int mkdirp(char *dir);

// 0 when mkdirp(dir) could be expected to succeed: the nearest existing ancestor of dir
// (or dir itself) is writable for the caller; else -1. A relative dir is tested below
// "."; an absolute one whose nearest existing ancestor is the root tests "/". A name
// longer than 1023 bytes (counting the "./" put before a relative one) gives -1 with
// ENAMETOOLONG.
int test_mkdirp(const char *dir);

// Makes sure the directory that is to hold file exists: 0 when it does or was made (also
// when file has no '/', or sits directly below "/"), else mkdirp's result.
int mkdirf(char *file);

#endif
