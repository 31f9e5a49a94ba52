#include "libc/utils/smartrename.h"

#include "libc/utils/dirname.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/fullname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int smartUnlink(const char *file)
{
    if (unlink(file) == 0)
        return 0;
    int saved = errno;
    char buf[1024];
    if (strlen(file) >= sizeof buf) {
        errno = saved;
        return -1;
    }
    strcpy(buf, file);
    const char *dir = dirname(buf);
    if (access(dir, W_OK)) {
        if (errno != ENOENT)
            fprintf(stderr, "Unable to unlink %s, dir %s not writable.\n", file, full_name(dir));
        errno = saved;
        return -1;
    }
    // chmod follows a symbolic link: it would open up whatever the link points to, which
    // may lie outside the tree being removed. A link's own mode never blocks its unlink.
    if (!isSymlnk(file))
        chmod(file, 0700);
    if (unlink(file) == 0)
        return 0;
    if (access(file, F_OK) == 0)
        fprintf(stderr, "unlink: cannot unlink %s, errno = %d\n", full_name(file), saved);
    errno = saved;
    return -1;
}

int smartRename(const char *old, const char *new_)
{
    if (rename(old, new_) == 0)
        return 0;
    if (strcmp(old, new_) == 0)
        return 0;
    int saved = errno;
    // Never through a symbolic link: rename replaces the link, not its target. A link
    // counts as an existing target, so the retry still happens.
    if (!isSymlnk(new_) && chmod(new_, 0700)) {
        errno = saved;
        return -1;
    }
    if (rename(old, new_) == 0)
        return 0;
    int again = errno;
    char oldfull[1024];
    strcpy(oldfull, full_name(old));
    const char *newfull = full_name(new_);
    if (oldfull[0] && strcmp(oldfull, newfull) == 0)
        return 0;
    fprintf(stderr, "rename: cannot rename from %s to %s, errno=%d\n", oldfull, newfull, again);
    errno = saved;
    return -1;
}

int smartMkdir(const char *dir, unsigned mode)
{
    if (isdir(dir))
        return 0;
    return mkdir(dir, static_cast<mode_t>(mode));
}
