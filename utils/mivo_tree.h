#ifndef MX_UTILS_MIVO_TREE_H
#define MX_UTILS_MIVO_TREE_H
// The tree the entry handlers make what an archive holds in: the disk below the start
// directory in extract mode, or in list mode the model of what the entries so far would
// have made there (mivo_model), which answers each call with what the kernel would answer.
// One set of handlers thus judges an archive alike in both modes.
//
// Each call is the system call its name says, at a place that locate or locateTarget found
// (leaf: the place's own, or another name in its directory); on the model it changes the
// model only. Results as the system call's: 0 (or a descriptor), or -1 with errno set.
#include <sys/stat.h>
#include <sys/types.h>

#include "utils/mivo_model.h"
#include "utils/mivo_root.h"

namespace mivo {

struct Tree {
    Root root;
    Model *model = nullptr;  // list mode: the model instead of the disk

    // Root's lookups (mivo_root), on the disk or on the model.
    Found locate(const char *name, Place *pl);
    Found makeParents(Place *pl);
    Found locateTarget(const char *target, Place *pl);

    // openat of the place's leaf. On the model the descriptor is one of "/" opened O_PATH,
    // which no write or fchmod accepts: only the model records the file.
    int create(const Place &pl, int flags, mode_t mode);
    int access(const Place &pl);                 // faccessat(F_OK), following links
    int stat(const Place &pl, struct stat *st);  // fstatat(AT_SYMLINK_NOFOLLOW)
    int link(const Place &target, const Place &pl, const char *leaf);
    int symlink(const char *target, const Place &pl, const char *leaf);
    int unlink(const Place &pl, const char *leaf);
    int rename(const Place &pl, const char *from, const char *to);
    // fchmod of a new file's descriptor; the model's file has no bits to set.
    int chmodFile(int fd, mode_t mode);
};

}  // namespace mivo

#endif
