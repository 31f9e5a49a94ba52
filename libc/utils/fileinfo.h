#ifndef MX_LIBC_UTILS_FILEINFO_H
#define MX_LIBC_UTILS_FILEINFO_H
// Questions about files answered from their status records. Each function either examines
// a name without following a final symbolic link (lstat), through it (stat), or examines
// an open descriptor (fstat); which one is part of its contract. A name that cannot be
// examined gives 0, with errno as the failed status call left it; nothing is printed.

// Modification time in seconds since the epoch (not following).
long mtime(const char *s);

// 1 whenever s can be examined (not following): a dangling symbolic link exists.
int exists(const char *s);

// 1 for a directory (not following): a symbolic link to a directory gives 0.
int isdir(const char *s);

// 1 for a directory or a symbolic link that leads to one (following).
int isdir_follow(const char *s);

// 1 for a regular file (not following).
int isreg(const char *s);

// 1 for a symbolic link (not following).
int isSymlnk(const char *s);

// 1 when both names can be examined (following), have equal sizes and equal link counts,
// and that count is at least 2. Device and inode numbers are not compared.
int hardlinked(const char *a, const char *b);

// 1 for a symbolic link; otherwise 1 when any write bit of 0222 is set, whoever the
// caller is (not following). This reads the mode only; it is no access check.
int writable(const char *s);

// Size of the regular file open on fd; 0 for any other kind.
long fsize(int fd);

// Size of a regular file (not following); 0 for any other kind, a symbolic link included.
long size(const char *s);

// 1 when the link count is exactly 1 (following).
int onelink(const char *s);

#endif
