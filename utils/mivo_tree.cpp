/*
 * Sends each operation to the model when that pointer is set, otherwise to the kernel, relative to
 * the directory descriptor held in a Place. A lookup fills the Place first; the later calls take
 * it as input. The model's error numbers pass through modelResult, so callers check one convention
 * for both.
 */
#include "utils/mivo_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace mivo {

namespace {

// The model's answer as the system call's result.
int modelResult(int err)
{
    // Assigned on success too: 0 clears errno and returns 0, while EEXIST returns -1 with errno
    // EEXIST.
    errno = err;
    return err ? -1 : 0;
}

}  // namespace

Found Tree::locate(const char *name, Place *pl)
{
    return model ? model->locate(name, pl) : root.locate(name, pl);
}

Found Tree::makeParents(Place *pl) { return model ? model->makeParents(pl) : root.makeParents(pl); }

Found Tree::locateTarget(const char *target, Place *pl)
{
    return model ? model->locateTarget(target, pl) : root.locateTarget(target, pl);
}

int Tree::create(const Place &pl, int flags, mode_t mode)
{
    if (!model)
        return openat(pl.dir, pl.path.leaf, flags, mode);
    // A refusal by the model returns before any descriptor is opened, leaving none to close.
    if (modelResult(model->create(pl)) != 0)
        return -1;
    return open("/", O_PATH | O_CLOEXEC);
}

int Tree::access(const Place &pl)
{
    return model ? modelResult(model->access(pl)) : faccessat(pl.dir, pl.path.leaf, F_OK, 0);
}

int Tree::stat(const Place &pl, struct stat *st)
{
    return model ? modelResult(model->stat(pl, st))
                 : fstatat(pl.dir, pl.path.leaf, st, AT_SYMLINK_NOFOLLOW);
}

int Tree::link(const Place &target, const Place &pl, const char *leaf)
{
    // Flag 0 links a symbolic link itself, not what it points to.
    return model ? modelResult(model->link(target, pl, leaf))
                 : linkat(target.dir, target.path.leaf, pl.dir, leaf, 0);
}

int Tree::symlink(const char *target, const Place &pl, const char *leaf)
{
    return model ? modelResult(model->symlink(target, pl, leaf)) : symlinkat(target, pl.dir, leaf);
}

int Tree::unlink(const Place &pl, const char *leaf)
{
    // Flag 0 makes the kernel refuse a directory.
    return model ? modelResult(model->unlink(pl, leaf)) : unlinkat(pl.dir, leaf, 0);
}

int Tree::rename(const Place &pl, const char *from, const char *to)
{
    return model ? modelResult(model->rename(pl, from, to)) : renameat(pl.dir, from, pl.dir, to);
}

// Unlike the mode given to openat, fchmod's is not reduced by the umask.
int Tree::chmodFile(int fd, mode_t mode) { return model ? 0 : fchmod(fd, mode); }

}  // namespace mivo
