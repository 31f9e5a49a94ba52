#ifndef MX_LIBC_UTILS_RMTREE_H
#define MX_LIBC_UTILS_RMTREE_H
// Removing a whole directory tree. Only what lies below the given name goes: the removal
// walks by descriptors, opening each directory from its parent without following a
// symbolic link and removing each entry through the descriptor of the directory that
// holds it, so a directory swapped for a link meanwhile leads nowhere outside the tree,
// and no length of the names below dir limits it.
//
// Nor does its depth: rmtree holds at most two descriptors at any moment (kRmtreeFds),
// whatever the depth of the tree. Only the directory being read is open; once its names
// are read and the walk goes down, it is closed, and it is opened again from its child
// through "..", which must still be the same directory (by device and inode). Its names
// stay in memory meanwhile, one list for each level.

constexpr int kRmtreeFds = 2;

// Removes dir and everything below it (dir may also be a file or a symbolic link, which
// goes itself). A directory lacking owner rwx gets those bits, so it can be emptied.
// Files go during the walk; directories only after it completed, deepest first, so a
// file that will not go leaves every directory in place. Returns 0 on success, -1 when dir
// cannot be examined, 1 after any other failure; every failure has been reported and ends
// with "rmtree(dir) failed.", errno still holding the error that stopped it. Another
// process changing the tree meanwhile makes it fail at worst, for the caller to try again
// (a directory moved out from under the walk gives ESTALE); it never ends the process.
int rmtree(const char *dir);

#endif
