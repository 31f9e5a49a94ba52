#ifndef MX_LIBC_UTILS_DIRS_H
#define MX_LIBC_UTILS_DIRS_H
// Walking a directory tree and listing one directory. The walk keeps the full name of
// the entry it visits in one buffer of 1024 bytes, so every name of the tree must stay
// below 1024 bytes. It never follows a symbolic link: entries are examined with lstat.
#include <sys/stat.h>

// The callback of a walk: path is the entry's full name (valid during the call only),
// sb its status record, data the walk's pointer. sb's mode is 0 when the entry was not
// examined (no subdirectory can remain in its directory); take it as a non-directory.
// Returns 0 to go on, -1 to stay out of this directory, -2 to finish the directory that
// holds the entry, or a positive value to stop the whole walk.
typedef int walkfn(char *path, struct stat *sb, void *data);

// Hands dir and then every entry below it to fn: a directory's entries in walkdir_sort
// order, then its subdirectories in the same order. Returns 0 when the walk completed,
// -1 when dir cannot be examined (reported), else the first positive result of fn, or 1
// after reporting a name that would not fit the 1024-byte path buffer or a directory whose
// link count announces subdirectories its listing lacks (it changed during the walk).
int walkdir(const char *dir, walkfn *fn, void *data);

// Walks the directory whose name is in path (a buffer of 1024 bytes) and whose status
// record is sb, as walkdir does below its root. path holds the same name on return.
// Returns 0, or the positive value that stopped the walk (1 for a failure it reported).
int walksubdir(char *path, struct stat *sb, walkfn *fn, void *data);

// The order of a directory's entries in a walk, as a sortLines comparator: "SCCS" first,
// then names without a '.', then names with one, each group in byte order.
int walkdir_sort(const void *a, const void *b);

// Returns a new line array of heap copies of dir's entry names ("." and ".." left out),
// in byte order and without duplicates, or null when dir cannot be opened or examined.
// sb is dir's status record from before the call; dir is read again until its
// modification time and size agree with sb before and after a reading, and sb is
// updated whenever they did not. Errors other than a vanished dir are reported.
char **readDirLines(const char *dir, struct stat *sb);

// readDirLines of dir after examining it (not following a symbolic link); null when
// dir is missing (silently) or cannot be examined or read (reported).
char **dir2Lines(const char *dir);

#endif
