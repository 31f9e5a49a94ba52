#ifndef MX_UTILS_MIVO_TREE_H
#define MX_UTILS_MIVO_TREE_H
// The tree the entry handlers make what an archive holds in: the disk below the start
// directory in extract mode, or in list mode the model of what the entries so far would
// have made there (mivo_model). One walker (mivo_root) finds the places in both, through
// the run's backend; the handlers never ask which one it is.
//
// Each call is the system call its name says, at a place that locate or locateTarget found
// (leaf: the place's own, or another name in its directory). Results as the system call's:
// 0 (or a descriptor), or -1 with errno set.
#include <sys/stat.h>
#include <sys/types.h>

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "utils/mivo_cleanup.h"
#include "utils/mivo_root.h"

namespace mivo {

struct Tree {
    Root root;
    Backend &fs = root.fs;

    // Root's lookups (mivo_root).
    Found locate(const char *name, Place *pl) { return root.locate(name, pl); }
    Found makeParents(Place *pl) { return root.makeParents(pl); }
    Found locateTarget(const char *target, Place *pl) { return root.locateTarget(target, pl); }

    int create(const Place &pl, int flags, mode_t mode)
    {
        return fs.openAt(pl.dir, pl.path.leaf, flags, mode);
    }
    int access(const Place &pl) { return fs.accessAt(pl.dir, pl.path.leaf); }
    int stat(const Place &pl, struct stat *st) { return fs.statAt(pl.dir, pl.path.leaf, st); }
    int link(const Place &target, const Place &pl, const char *leaf)
    {
        return fs.linkAt(target.dir, target.path.leaf, pl.dir, leaf);
    }
    int symlink(const char *target, const Place &pl, const char *leaf)
    {
        return fs.symlinkAt(target, pl.dir, leaf);
    }
    int unlink(const Place &pl, const char *leaf) { return fs.unlinkAt(pl.dir, leaf); }
    int rename(const Place &pl, const char *from, const char *to)
    {
        return fs.renameAt(pl.dir, from, to);
    }

    // The -f replace: makes a link (make, called with a name in the place's directory, a
    // mivo::linkAt of the caller) under a name of its own beside the entry and renames it
    // over what stands there, so that a failure at any step leaves that entry as it was;
    // rename never puts a non-directory in the place of a directory. The temporary name
    // lives in tmp, which the signal cleanup reads while the link is ours. Returns 0, or
    // the errno to report.
    template <class Make>
    int replace(const Place &pl, Make make);
    char tmp[64] = "";
    unsigned serial = 0;
};

template <class Make>
int Tree::replace(const Place &pl, Make make)
{
    int err = EEXIST;
    for (int tries = 0; err == EEXIST && tries < 100; tries++) {
        snprintf(tmp, sizeof tmp, ".mivo-%d-%u", static_cast<int>(getpid()), serial++);
        // Held until the link is recorded as ours, so that a signal never finds one that
        // nobody removes.
        cleanupHold();
        err = make(tmp) == 0 ? 0 : errno;
        if (!err)
            cleanupOwn(pl.dir, tmp);
        cleanupRelease();
    }
    if (err)
        return err;
    // A directory in the way stays, and is reported as the name that was taken.
    if (rename(pl, tmp, pl.path.leaf) != 0)
        err = errno == EISDIR ? EEXIST : errno;
    // Gone after a rename, but left in place by a rename onto another name of the same file,
    // or by a failed one.
    unlink(pl, tmp);
    cleanupDisown();
    return err;
}

}  // namespace mivo

#endif
