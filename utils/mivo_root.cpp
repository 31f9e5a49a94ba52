#include "utils/mivo_root.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "libc/utils/utils.h"
#include "utils/mivo_utils.h"

namespace mivo {

// The kind of what is at name in dir, not following a link; 0 when nothing is there.
mode_t Root::kindAt(int dir, const char *name)
{
    struct stat st;
    return fs.statAt(dir, name, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Opens directory name in dir without following a link. -1 with errno; ELOOP when name
// is a symbolic link.
int Root::openDir(int dir, const char *name)
{
    int fd = fs.openDir(dir, name);
    if (fd < 0 && errno == ENOTDIR && kindAt(dir, name) == S_IFLNK)
        errno = ELOOP;
    return fd;
}

void Root::closeTo(Chain &c, size_t keep)
{
    while (c.depth > keep) {
        int &fd = c.fds[--c.depth];
        if (fd >= 0) {
            fs.close(fd);
            fd = -1;
            open_--;
        }
        c.used = c.at[c.depth];
    }
}

// Opens directory name in top as a level; when descriptors have run out, closes outer
// levels and tries once more. -1 with errno as openDir leaves it.
int Root::openLevel(int top, const char *name)
{
    int fd = openDir(top, name);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && shed())
        fd = openDir(top, name);
    if (fd < 0)
        return -1;
    open_++;
    // Near the limit, make room before the entry itself needs a descriptor or two.
    if (fs.number(fd) >= limit_ - std::min(16, limit_ / 4))
        shed();
    return fd;
}

// Closes the outer half of the open levels of both chains, never a chain's deepest one.
// False when there was none to close.
bool Root::shed()
{
    const int keep = open_ / 2;
    bool any = false;
    for (Chain *c : {&targets_, &entries_}) {
        for (size_t i = 0; i + 1 < c->depth && open_ > keep; i++) {
            if (c->fds[i] >= 0) {
                fs.close(c->fds[i]);
                c->fds[i] = -1;
                open_--;
                any = true;
            }
        }
    }
    return any;
}

Found Root::walk(Chain &c, Place *pl, bool create)
{
    if (!limit_)
        limit_ = fs.limit();
    const Split &s = pl->path;
    size_t keep = 0;
    while (keep < c.depth && keep < s.depth) {
        const Part &p = s.parts[keep];
        const char *have = c.names + c.at[keep];
        if (memcmp(have, s.name + p.at, p.len) != 0 || have[p.len] != 0)
            break;
        keep++;
    }
    closeTo(c, keep);
    // Levels closed for want of descriptors are opened again from the deepest one open.
    while (c.depth && c.fds[c.depth - 1] < 0)
        closeTo(c, c.depth - 1);
    // Below a directory known to be missing, or one just made, nothing is there to look
    // at first.
    bool missing = create;
    for (size_t i = c.depth; i < s.depth; i++) {
        int top = i ? c.fds[i - 1] : start_;
        char *name = c.names + c.used;
        memcpy(name, s.name + s.parts[i].at, s.parts[i].len);
        name[s.parts[i].len] = 0;
        int fd = missing ? -1 : openLevel(top, name);
        if (fd < 0 && create && (missing || errno == ENOENT)) {
            if (fs.mkdirAt(top, name, 0777) == 0) {
                missing = true;
            } else if (errno != EEXIST) {
                pl->err = errno;
                return pl->result = Found::cannotMake;
            } else {
                missing = false;
            }
            fd = openLevel(top, name);
        }
        if (fd < 0) {
            pl->err = errno;
            return pl->result = errno == ELOOP               ? Found::throughLink
                                : !create && errno == ENOENT ? Found::missing
                                                             : Found::cannotOpen;
        }
        c.fds[i] = fd;
        c.at[i] = c.used;
        c.used += s.parts[i].len + 1;
        c.depth = i + 1;
    }
    pl->dir = s.depth ? c.fds[s.depth - 1] : start_;
    pl->err = 0;
    // "l/" and "l/." name what l points to, if l is a link.
    if (const char *slash = strchr(s.leaf, '/')) {
        char last[kMaxName + 1];
        memcpy(last, s.leaf, slash - s.leaf);
        last[slash - s.leaf] = 0;
        if (kindAt(pl->dir, last) == S_IFLNK) {
            pl->err = ELOOP;
            return pl->result = Found::throughLink;
        }
    }
    return pl->result = Found::found;
}

Found Root::locate(const char *name, Place *pl)
{
    split(name, &pl->path);
    return walk(entries_, pl, false);
}

Found Root::makeParents(Place *pl)
{
    if (pl->result != Found::missing || strchr(pl->path.leaf, '/'))
        return pl->result;
    return walk(entries_, pl, true);
}

Found Root::locateTarget(const char *target, Place *pl)
{
    split(target, &pl->path);
    return walk(targets_, pl, false);
}

void Root::close()
{
    closeTo(entries_, 0);
    closeTo(targets_, 0);
    limit_ = 0;
}

}  // namespace mivo
