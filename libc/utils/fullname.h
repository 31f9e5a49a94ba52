#ifndef MX_LIBC_UTILS_FULLNAME_H
#define MX_LIBC_UTILS_FULLNAME_H
// Absolute names. The library keeps, for the whole process, a cache of the current
// directory's name (absolute, free of symbolic links) with the identity (device, inode)
// of the directory it named; it is trusted only while "." is still that directory, so a
// change of directory by any code needs no notice. Single-threaded use only.

// Fills buf (len bytes) with the absolute name of the current directory and returns buf;
// the empty string when it cannot be determined. Tries the cache, then $PWD when it is
// absolute, fits, is "." and runs through no symbolic link, then getcwd. An unchanged
// directory costs one lstat of ".". A len not above the name's length fails the
// assertion "len > strlen(pwd)" before anything is copied.
char *fast_getcwd(char *buf, int len);

// The clean absolute name of xfile, with the symbolic links of its directory part
// resolved when it runs through one (components below the deepest existing directory
// stay as written; a last component that is a link stays unresolved). Returns a static
// 1024-byte buffer that the next call overwrites. The current directory is the same on
// return as on entry. A name that would not fit 1023 bytes gives the empty string with
// errno ENAMETOOLONG; when the current directory is unknown the result may be relative.
char *full_name(const char *xfile);

#endif
