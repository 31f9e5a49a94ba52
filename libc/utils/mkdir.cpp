#include "libc/utils/mkdir.h"

#include "libc/utils/fileinfo.h"
#include "libc/utils/smartrename.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// 0 when dir was made or something of its name is there already; else smartMkdir's
// result with its errno.
int do_mkdir(const char *dir, int mode)
{
    int r = smartMkdir(dir, static_cast<unsigned>(mode));
    if (r == 0)
        return 0;
    int saved = errno;
    if (saved == EEXIST)
        return 0;
    // mkdir may report another error (EACCES, EROFS) for a directory that is there.
    if (isdir_follow(dir))
        return 0;
    errno = saved;
    return r;
}

}  // namespace

int mkdirp(char *dir)
{
    if (do_mkdir(dir, 0777) == 0)
        return 0;
    for (char *p = dir; *p; p++) {
        if (*p != '/' || p == dir)
            continue;
        *p = '\0';
        int r = do_mkdir(dir, 0777);
        *p = '/';
        if (r)
            return r;
    }
    return do_mkdir(dir, 0777);
}

int test_mkdirp(const char *dir)
{
    char buf[1024];
    size_t n = strlen(dir);
    bool absolute = dir[0] == '/';
    if (n + (absolute ? 0 : 2) > sizeof buf - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, absolute ? "" : "./");
    strcat(buf, dir);
    for (;;) {
        int r = access(buf, W_OK);
        if (r == 0 || errno != ENOENT)
            return r;
        char *slash = strrchr(buf, '/');
        if (!slash)
            return r;
        if (slash == buf) {
            // Below the root: test the root itself rather than the empty name.
            if (buf[1] == '\0')
                return r;
            buf[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

int mkdirf(char *file)
{
    char *slash = strrchr(file, '/');
    // A file directly below the root needs no directory made; the empty prefix would
    // only make mkdir fail.
    if (!slash || slash == file)
        return 0;
    *slash = '\0';
    int r = isdir_follow(file) ? 0 : mkdirp(file);
    *slash = '/';
    return r;
}
