#ifndef MX_LIBC_UTILS_RMTREE_H
#define MX_LIBC_UTILS_RMTREE_H
// Removing a whole directory tree. Only what lies below the given name goes: symbolic
// links are removed themselves, never followed.
#include <sys/stat.h>

// Removes dir and everything below it (dir may also be a file or a symbolic link).
// Files go during the walk; directories only after it completed, deepest first.
// Returns 0 on success; otherwise non-zero after printing "rmtree(dir) failed.".
int rmtree(const char *dir);

// rmtree's walk callback; data is the address of the line array that collects the
// directories to remove. Gives a directory lacking owner rwx those bits, so it can be
// read and emptied, and records it; removes anything else, returning 1 if it cannot.
int rmtree_entry(char *path, struct stat *sb, void *data);

#endif
