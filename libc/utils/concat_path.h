#ifndef MX_LIBC_UTILS_CONCAT_PATH_H
#define MX_LIBC_UTILS_CONCAT_PATH_H
// Joining two path names.

// Writes first and second joined by one '/' into buf, which may be first itself and must
// hold the result. A null or empty first gives a copy of second, a null or empty second a
// copy of first. A final "/." of first and one leading '/' of second are dropped:
// 'a/.' and 'b' give 'a/b', '/' and '/b' give '/b', 'a' and '//b' give 'a//b'.
void concat_path(char *buf, const char *first, const char *second);

#endif
