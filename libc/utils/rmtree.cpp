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

// my_perror that leaves errno as it was: the caller of rmtree learns from errno what
// stopped it, also when standard error cannot be written.
void report(const char *file, int line, const char *name)
{
    int saved = errno;
    my_perror(file, line, name);
    errno = saved;
}

// Opens the directory name below dfd for reading, never through a symbolic link, and
// stores its status in st. A directory that lacks any of owner read, write and search gets
// them first, or it could not be emptied; its mode is changed through a descriptor of the
// directory itself, so a name swapped meanwhile opens nothing up outside the tree. Only a
// directory that refuses to be read costs a second open, through an O_PATH descriptor
// that is closed again first, so that with dfd no more than two are ever open. Returns the
// descriptor, or -1 with errno (ELOOP or ENOTDIR when name is no longer a directory,
// ENOENT when it went).
int openDir(int dfd, const char *name, struct stat *st)
{
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd dir{openat(dfd, name, O_RDONLY | kFlags)};
    bool readable = dir.fd >= 0;
    if (!readable && errno == EACCES)
        dir.fd = openat(dfd, name, O_PATH | kFlags);
    if (dir.fd < 0 || fstat(dir.fd, st) != 0)
        return -1;
    if ((st->st_mode & 0700) != 0700) {
        // The results are ignored: the open below, or the removal, reports what still fails.
        mode_t mode = (st->st_mode & 07777) | 0700;
        if (readable) {
            fchmod(dir.fd, mode);
        } else {
            char proc[32];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir.fd);
            chmod(proc, mode);  // fchmod refuses an O_PATH descriptor
        }
    }
    if (readable)
        return dir.release();
    // Again by name, without following a link: a directory swapped in meanwhile is one
    // that lies in the tree, and its own status is the one to keep.
    dir.close();
    dir.fd = openat(dfd, name, O_RDONLY | kFlags);
    if (dir.fd < 0 || fstat(dir.fd, st) != 0)
        return -1;
    return dir.release();
}

bool isDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names of a directory, read straight from its descriptor: a directory stream would
// take the descriptor over, and the walk needs it afterwards to open the entries.
struct Listing {
    static constexpr size_t kSize = 32768;
    char *buf = static_cast<char *>(xmalloc(kSize));
    ssize_t len = 0, pos = 0;
    int fd = -1;

    Listing() = default;
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;
    ~Listing() { free(buf); }

    // Starts over at the first name of the directory open on dir.
    void start(int dir)
    {
        fd = dir;
        len = pos = 0;
        lseek(fd, 0, SEEK_SET);
    }
    // The next entry, or null at the end; a read error ends the listing like its end.
    const struct dirent64 *next()
    {
        if (pos >= len) {
            len = getdents64(fd, buf, kSize);
            pos = 0;
            if (len <= 0)
                return nullptr;
        }
        auto *e = reinterpret_cast<const struct dirent64 *>(buf + pos);
        pos += e->d_reclen;
        return e;
    }
};

// Whether the entry e of the directory open on dir is a directory, not following a
// symbolic link. An entry that cannot be examined counts as none: removing it as a file
// says more.
bool entryIsDir(int dir, const struct dirent64 *e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type == DT_DIR;
    struct stat st;
    return fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One directory of the path from the root down to the directory being removed. Only the
// deepest level's directory is open; the others are known by their identity, which the
// walk checks when it comes back up to them through "..".
struct Level {
    char **subdirs = nullptr;  // line array of the names to enter, in order
    int next = 1;              // the index in subdirs of the next one to enter
    dev_t dev = 0;
    ino_t ino = 0;
    size_t at = 0;  // the length of the reports' name without this level's component
};

// The two passes over the tree: the first removes everything but directories, the second
// the directories, deepest first.
enum class Pass { files, dirs };

// A walk of the tree below the directory open on fd, depth first, holding at most two
// descriptors at any moment: the current level's, and the one of the level it moves to.
class Walk {
  public:
    Walk(Pass pass, Name &path) : pass_(pass), path_(path) {}
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    ~Walk()
    {
        while (depth_ > 0)
            freeLines(levels_[--depth_].subdirs, free);
        free(levels_);
        if (fd_ >= 0)
            close(fd_);
    }

    // Walks the tree below the directory open on fd (taken over), whose status is st.
    // Returns 0, or 1 with errno holding the error that stopped it.
    int run(int fd, const struct stat &st)
    {
        fd_ = fd;
        enter(st, path_.len);
        while (result_ == 0 && depth_ > 0) {
            Level &top = levels_[depth_ - 1];
            if (top.next <= nLines(top.subdirs))
                down(top.subdirs[top.next++]);
            else
                up();
        }
        if (result_ != 0)
            errno = error_;
        return result_;
    }

  private:
    Pass pass_;
    Name &path_;
    Listing listing_;
    Level *levels_ = nullptr;
    size_t depth_ = 0, cap_ = 0;
    int fd_ = -1;  // the deepest level's directory
    int result_ = 0, error_ = 0;

    void fail()
    {
        error_ = errno;
        result_ = 1;
    }

    // Makes the directory now open on fd_ the deepest level and lists it.
    void enter(const struct stat &st, size_t at)
    {
        if (depth_ == cap_) {
            cap_ = 2 * cap_ + 16;
            levels_ = static_cast<Level *>(xrealloc(levels_, cap_ * sizeof *levels_));
        }
        Level &level = levels_[depth_++];
        level = Level{};
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.at = at;
        level.subdirs = pass_ == Pass::files ? removeFiles() : listDirs();
    }

    // Removes every entry of the current directory but its subdirectories, and returns
    // those. Read again after every pass that removed something, until one finds nothing
    // more: another process may be adding entries while the directory is read.
    char **removeFiles()
    {
        char **subdirs = nullptr;
        for (bool again = true; again && result_ == 0;) {
            again = false;
            freeLines(subdirs, free);
            subdirs = nullptr;
            listing_.start(fd_);
            while (const struct dirent64 *e = listing_.next()) {
                const char *name = e->d_name;
                if (isDot(name))
                    continue;
                if (!entryIsDir(fd_, e)) {
                    if (unlinkat(fd_, name, 0) == 0) {
                        again = true;
                        continue;
                    }
                    if (errno == ENOENT)
                        continue;
                    if (errno != EISDIR) {  // it became a directory since it was listed
                        fail();
                        size_t at = path_.push(name);
                        report("utils/rmtree", kRemoveFile, path_.buf);
                        path_.cut(at);
                        break;
                    }
                }
                subdirs = addLine(subdirs, xstrdup(name));
            }
        }
        return subdirs;
    }

    // The subdirectories of the current directory; an entry that came meanwhile fails the
    // removal of the directory itself.
    char **listDirs()
    {
        char **subdirs = nullptr;
        listing_.start(fd_);
        while (const struct dirent64 *e = listing_.next())
            if (!isDot(e->d_name) && entryIsDir(fd_, e))
                subdirs = addLine(subdirs, xstrdup(e->d_name));
        return subdirs;
    }

    // Enters the subdirectory name of the current directory.
    void down(const char *name)
    {
        size_t at = path_.push(name);
        struct stat st;
        int sub = pass_ == Pass::files
                      ? openDir(fd_, name, &st)
                      : openat(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0 && pass_ == Pass::dirs && fstat(sub, &st) != 0) {
            close(sub);
            sub = -1;
        }
        if (sub >= 0) {
            close(fd_);
            fd_ = sub;
            enter(st, at);
            return;
        }
        if (errno == ENOENT) {
            // It went meanwhile.
        } else if (pass_ == Pass::dirs) {
            fail();
        } else if (errno == ELOOP || errno == ENOTDIR) {
            // Swapped for a link or a file since it was listed: that goes, not its target.
            if (unlinkat(fd_, name, 0) != 0 && errno != ENOENT) {
                fail();
                report("utils/rmtree", kRemoveFile, path_.buf);
            }
        } else {
            // Its entries stay, and so does it: the second pass fails there.
            report("utils/dirs", kOpenDir, path_.buf);
        }
        path_.cut(at);
    }

    // Leaves the current directory for its parent, reopened through "..": the parent's
    // identity must be the one it had when the walk came down, or the current directory was
    // moved meanwhile, and the walk ends there (ESTALE) rather than go on elsewhere. The
    // second pass then removes the directory it left.
    void up()
    {
        size_t at = levels_[--depth_].at;
        freeLines(levels_[depth_].subdirs, free);
        path_.cut(at);
        if (depth_ == 0)
            return;
        const Level &parent = levels_[depth_ - 1];
        Fd dir{openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        struct stat st;
        if (dir.fd < 0 || fstat(dir.fd, &st) != 0) {
            fail();
            report("utils/dirs", kOpenDir, path_.buf);
            return;
        }
        if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
            errno = ESTALE;
            fail();
            report("utils/dirs", kOpenDir, path_.buf);
            return;
        }
        close(fd_);
        fd_ = dir.release();
        if (pass_ == Pass::dirs &&
            unlinkat(fd_, parent.subdirs[parent.next - 1], AT_REMOVEDIR) != 0)
            fail();
    }
};

int removeTree(const char *dir)
{
    struct stat sb;
    if (lstat(dir, &sb) != 0) {
        report("utils/dirs", kExamineRoot, dir);
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        // Links are removed themselves, never followed.
        if (smartUnlink(dir) != 0) {
            report("utils/rmtree", kRemoveFile, dir);
            return 1;
        }
        return 0;
    }
    int fd = openDir(AT_FDCWD, dir, &sb);
    if (fd < 0) {
        report("utils/dirs", kOpenDir, dir);
        return 1;
    }
    Name path{dir};
    if (Walk(Pass::files, path).run(fd, sb) != 0)
        return 1;
    // Files went during the first pass; directories only once it completed, so that a file
    // that would not go leaves the whole tree of directories in place.
    Fd root{open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (root.fd < 0 || fstat(root.fd, &sb) != 0 ||
        Walk(Pass::dirs, path).run(root.release(), sb) != 0 || rmdir(dir) != 0)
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
