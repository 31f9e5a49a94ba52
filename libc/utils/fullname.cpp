#include "libc/utils/fullname.h"

#include "libc/utils/cleanpath.h"
#include "libc/utils/concat_path.h"
#include "libc/utils/dirname.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char pwd[1024];
struct stat pwd_sb;
char tmp[1024];

bool recorded(const struct stat &sb) { return sb.st_dev != 0 || sb.st_ino != 0; }

void forget(struct stat &sb)
{
    sb.st_dev = 0;
    sb.st_ino = 0;
}

// Same file when device and inode agree. A record already filled is trusted as it is, so
// the cached directory's identity costs no system call once known.
bool samefile(const char *a, struct stat *sa, const char *b, struct stat *sb)
{
    if (!recorded(*sa) && lstat(a, sa))
        return false;
    if (!recorded(*sb) && lstat(b, sb))
        return false;
    return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

// 1 when path, or a leading part of it that ends before a '/', is a symbolic link. A
// leading part that does not exist ends the test: nothing below it can be a link.
int hasSymlink(const char *path)
{
    char buf[1024];
    if (strlen(path) >= sizeof buf)
        return 0;  // callers check the length first
    strcpy(buf, path);
    char *p = buf[0] == '/' ? buf + 1 : buf;
    errno = 0;
    for (; (p = strchr(p, '/')); p++) {
        *p = '\0';
        if (isSymlnk(buf))
            return 1;
        if (errno == ENOENT)
            return 0;
        *p = '/';
    }
    return isSymlnk(buf);
}

// Part of full_name: enters dir or, failing that, its nearest ancestor that can be
// entered, moving each component climbed over to the front of tailbuf, so that the
// directory entered and tailbuf still name the same file. Returns false, with nothing
// entered, when not even dir's first component can be entered.
bool climbInto(char *dir, char *tailbuf)
{
    while (chdir(dir) != 0) {
        char *slash = strrchr(dir, '/');
        if (!slash || slash == dir)
            return false;
        *slash = '\0';
        // component "/" tail: the tail stays a suffix of the name, so it always fits.
        size_t c = strlen(slash + 1), t = strlen(tailbuf);
        memmove(tailbuf + c + 1, tailbuf, t + 1);
        memcpy(tailbuf, slash + 1, c);
        tailbuf[c] = '/';
        if (tailbuf[0] == '/')  // reported as full_name's own check
            my_assert_fail("utils/fullname", __LINE__, "full_name", "!((tailbuf)[0] == '/')");
    }
    return true;
}

}  // namespace

char *fast_getcwd(char *buf, int len)
{
    struct stat dot_sb {};
    if (!(pwd[0] && samefile(".", &dot_sb, pwd, &pwd_sb))) {
        forget(pwd_sb);
        const char *env = getenv("PWD");
        if (env && env[0] == '/' && strlen(env) < sizeof pwd &&
            samefile(".", &dot_sb, env, &pwd_sb) && !hasSymlink(env)) {
            strcpy(pwd, env);
        } else {
            forget(pwd_sb);
            if (!getcwd(pwd, sizeof pwd))
                pwd[0] = '\0';
        }
    }
    if (!(len > 0 && static_cast<size_t>(len) > strlen(pwd)))
        my_assert_fail("utils/fullname", __LINE__, __func__, "len > strlen(pwd)");
    strcpy(buf, pwd);
    if (!pwd[0])
        return buf;
    MY_ASSERT("utils/fullname", ((buf)[0] == '/'));
    return buf;
}

char *full_name(const char *xfile)
{
    char cpath[1024], tailbuf[1024], here[1024] = "";
    cleanPath(xfile, cpath);
    if (!cpath[0]) {
        tmp[0] = '\0';  // too long: an empty name reaches no file by accident
        return tmp;
    }
    strcpy(tailbuf, cpath);
    if (hasSymlink(cpath)) {
        char dir[1024];
        strcpy(tmp, cpath);
        strcpy(dir, dirname(tmp));
        // Without a way back the directory must not change: leave the name unresolved.
        if (strcmp(dir, ".") != 0 && fast_getcwd(here, sizeof here)[0]) {
            strcpy(tailbuf, basenm(cpath));
            if (!climbInto(dir, tailbuf)) {
                here[0] = '\0';  // the directory never changed: no way back needed
                strcpy(tailbuf, cpath);
            }
        }
    }
    bool fits = true;
    if (tailbuf[0] == '/') {
        strcpy(tmp, tailbuf);
    } else {
        fast_getcwd(tmp, sizeof tmp);
        fits = strlen(tmp) + 1 + strlen(tailbuf) < sizeof tmp;
        if (fits)
            concat_path(tmp, tmp, tailbuf);
    }
    if (fits)
        cleanPath(tmp, tmp);
    else
        tmp[0] = '\0';
    if (here[0]) {
        // Nothing better can be done if the way back is gone; the name is still right.
        if (chdir(here)) {
        }
    }
    if (!tmp[0])
        errno = ENAMETOOLONG;
    return tmp;
}
