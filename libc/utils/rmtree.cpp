#include "libc/utils/rmtree.h"

#include "libc/utils/fd.h"
#include "libc/utils/lines.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using mxutil::Fd;

namespace {

// The numbers that the removal's reports carry ("utils/dirs:42: name: error"); the first
// two keep the source of the walk that used to make them. They are fixed parts of the
// output that users and tests read, not lines of this file: never replace them by
// __LINE__.
constexpr int kExamineRoot = 42;  // utils/dirs
constexpr int kOpenDir = 190;     // utils/dirs
constexpr int kRemoveFile = 39;   // utils/rmtree

// The full name of the entry being removed, for the reports alone: every removal goes
// through the descriptor of the directory that holds the entry, never through this name,
// so its length is no limit and a directory swapped for a link leads nowhere.
struct Name {
    char *buf = nullptr;
    size_t len = 0, cap = 0;

    explicit Name(const char *root) { add(root); }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    ~Name() { free(buf); }

    // Appends "/" and name; returns the length to go back to with cut.
    size_t push(const char *name)
    {
        size_t old = len;
        add("/");
        add(name);
        return old;
    }
    void cut(size_t n) { buf[len = n] = '\0'; }

    void add(const char *s)
    {
        size_t n = strlen(s);
        if (len + n + 1 > cap) {
            cap = 2 * (len + n + 1) + 64;
            buf = static_cast<char *>(xrealloc(buf, cap));
        }
        memcpy(buf + len, s, n + 1);
        len += n;
    }
};

// Opens the directory name below dfd for reading, never through a symbolic link. A
// directory that lacks any of owner read, write and search gets them first, or it could
// not be emptied; its mode is changed through a descriptor of the directory itself, so a
// name swapped meanwhile opens nothing up outside the tree. Only a directory that refuses
// to be read costs a second open, through an O_PATH descriptor. Returns the descriptor, or
// -1 with errno (ELOOP or ENOTDIR when name is no longer a directory, ENOENT when it went).
int openDir(int dfd, const char *name)
{
    Fd dir{openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    bool readable = dir.fd >= 0;
    if (!readable && errno == EACCES)
        dir.fd = openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0)
        return -1;
    struct stat st;
    if (fstat(dir.fd, &st) == 0 && (st.st_mode & 0700) != 0700) {
        // The results are ignored: the open below, or the removal, reports what still fails.
        mode_t mode = (st.st_mode & 07777) | 0700;
        if (readable) {
            fchmod(dir.fd, mode);
        } else {
            char proc[32];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir.fd);
            chmod(proc, mode);  // fchmod refuses an O_PATH descriptor
        }
    }
    return readable ? dir.release() : openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool isDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the entry e of the directory d is a directory, not following a symbolic link.
// An entry that cannot be examined counts as none: removing it as a file says more.
bool entryIsDir(DIR *d, const struct dirent *e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type == DT_DIR;
    struct stat st;
    return fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything but directories below the directory open on fd (taken over), whose
// name is in path, and leaves the directories for removeDirs. A directory's own entries
// go before its subdirectories are entered. Returns 0, or 1 after reporting an entry that
// would not go, which stops the removal.
int removeFiles(int fd, Name &path)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        my_perror("utils/dirs", kOpenDir, path.buf);
        close(fd);
        return 0;
    }
    char **subdirs = nullptr;
    int result = 0;
    // Read again after every pass that removed something, until one finds nothing more:
    // another process may be adding entries while the directory is read.
    for (bool again = true; again && result == 0;) {
        again = false;
        freeLines(subdirs, free);
        subdirs = nullptr;
        rewinddir(d);
        while (struct dirent *e = readdir(d)) {
            const char *name = e->d_name;
            if (isDot(name))
                continue;
            if (!entryIsDir(d, e)) {
                if (unlinkat(dirfd(d), name, 0) == 0) {
                    again = true;
                    continue;
                }
                if (errno == ENOENT)
                    continue;
                if (errno != EISDIR) {  // it became a directory since it was listed
                    size_t at = path.push(name);
                    my_perror("utils/rmtree", kRemoveFile, path.buf);
                    path.cut(at);
                    result = 1;
                    break;
                }
            }
            subdirs = addLine(subdirs, xstrdup(name));
        }
    }
    for (int i = 1, n = nLines(subdirs); i <= n && result == 0; ++i) {
        size_t at = path.push(subdirs[i]);
        int sub = openDir(dirfd(d), subdirs[i]);
        if (sub >= 0) {
            result = removeFiles(sub, path);
        } else if (errno == ELOOP || errno == ENOTDIR) {
            // Swapped for a link or a file since it was listed: that goes, not its target.
            if (unlinkat(dirfd(d), subdirs[i], 0) != 0 && errno != ENOENT) {
                my_perror("utils/rmtree", kRemoveFile, path.buf);
                result = 1;
            }
        } else if (errno != ENOENT) {
            // Its entries stay, and so does it: removeDirs fails there.
            my_perror("utils/dirs", kOpenDir, path.buf);
        }
        path.cut(at);
    }
    freeLines(subdirs, free);
    closedir(d);
    return result;
}

// Removes the directories below the directory open on fd (taken over), deepest first.
// Returns 0, or 1 at the first that would not go (one that still holds an entry).
int removeDirs(int fd)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 1;
    }
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        if (isDot(e->d_name) || !entryIsDir(d, e))
            continue;  // an entry that came meanwhile fails the removal of d itself
        int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 && errno == ENOENT)
            continue;
        if (sub < 0 || removeDirs(sub) != 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
            result = 1;
            break;
        }
    }
    closedir(d);
    return result;
}

int removeTree(const char *dir)
{
    struct stat sb;
    if (lstat(dir, &sb) != 0) {
        my_perror("utils/dirs", kExamineRoot, dir);
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        // Links are removed themselves, never followed.
        if (smartUnlink(dir) != 0) {
            my_perror("utils/rmtree", kRemoveFile, dir);
            return 1;
        }
        return 0;
    }
    int fd = openDir(AT_FDCWD, dir);
    if (fd < 0) {
        my_perror("utils/dirs", kOpenDir, dir);
        return 1;
    }
    Name path{dir};
    if (removeFiles(fd, path) != 0)
        return 1;
    // Files went during the walk; directories only once it completed, so that a file that
    // would not go leaves the whole tree of directories in place.
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || removeDirs(fd) != 0 || rmdir(dir) != 0)
        return 1;
    return 0;
}

}  // namespace

int rmtree(const char *dir)
{
    int result = removeTree(dir);
    if (result != 0) {
        int saved = errno;  // the caller decides by it whether a retry can help
        fprintf(stderr, "rmtree(%s) failed.\n", dir);
        errno = saved;
    }
    return result;
}
