#ifndef MX_LIBC_UTILS_RMTREE_H
#define MX_LIBC_UTILS_RMTREE_H
// Removing a whole directory tree. Only what lies below the given name goes: the removal
// walks by descriptors, opening each directory from its parent without following a
// symbolic link and removing each entry through the descriptor of the directory that
// holds it, so a directory swapped for a link meanwhile leads nowhere outside the tree,
// and no length of the names below dir limits it.

// Removes dir and everything below it (dir may also be a file or a symbolic link, which
// goes itself). A directory lacking owner rwx gets those bits, so it can be emptied.
// Files go during the walk; directories only after it completed, deepest first, so a
// file that will not go leaves every directory in place. Returns 0 on success, -1 when dir
// cannot be examined, 1 after any other failure; every failure has been reported and ends
// with "rmtree(dir) failed.", errno still holding the error that stopped it. Another
// process changing the tree meanwhile makes it fail at worst, for the caller to try again;
// it never ends the process.
int rmtree(const char *dir);

#endif
