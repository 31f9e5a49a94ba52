#ifndef MX_UTILS_MIVO_DISK_H
#define MX_UTILS_MIVO_DISK_H
// The calls the root's walker and the entry handlers make, as one backend among two: the
// disk, which calls the kernel, and the model of list mode (mivo_model), which answers
// the same calls over its map. Each keeps the system call's result convention: 0 or a
// descriptor, or -1 with errno set. A name is one component, or a leaf that may end in
// "/" or "/."; dir is a directory of the same backend, or AT_FDCWD for the start.
//
// The disk may carry a probe (mivo.h), a test's hand on its calls: watched after each and,
// before each, free to fail it. Without one it costs a predicted branch per call.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include "libc/utils/utils.h"
#include "mivo.h"
#include "utils/mivo_place.h"
#include "utils/mivo_utils.h"

namespace mivo {

class Disk final {
  public:
    const mivoProbe *probe = nullptr;

    int openDir(int dir, const char *name)
    {
        return call(mivoOpenDir, name, -1,
            [&] { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    }
    int mkdirAt(int dir, const char *name, mode_t mode)
    {
        return call(mivoMkdir, name, -1, [&] { return ::mkdirat(dir, name, mode); });
    }
    // fstatat, following no link.
    int statAt(int dir, const char *name, struct stat *st)
    {
        return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
    }
    int openAt(int dir, const char *name, int flags, mode_t mode)
    {
        return call(mivoOpen, name, -1, [&] { return ::openat(dir, name, flags, mode); });
    }
    // faccessat(F_OK), following links.
    int accessAt(int dir, const char *name) { return ::faccessat(dir, name, F_OK, 0); }
    int linkAt(int fromDir, const char *from, int dir, const char *name)
    {
        return call(mivoLink, name, -1, [&] { return ::linkat(fromDir, from, dir, name, 0); });
    }
    int symlinkAt(const char *target, int dir, const char *name)
    {
        return call(mivoSymlink, name, -1, [&] { return ::symlinkat(target, dir, name); });
    }
    int unlinkAt(int dir, const char *name)
    {
        return call(mivoUnlink, name, -1, [&] { return ::unlinkat(dir, name, 0); });
    }
    int renameAt(int dir, const char *from, const char *to)
    {
        return call(mivoRename, to, -1, [&] { return ::renameat(dir, from, dir, to); });
    }
    int fchmod(int fd, mode_t mode)
    {
        return call(mivoFchmod, nullptr, fd, [&] { return ::fchmod(fd, mode); });
    }
    int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
    // Writes all of n bytes: n, or less with errno set.
    int write(int fd, const void *p, int n)
    {
        return call(mivoWrite, nullptr, fd, [&] { return writen(fd, p, n); });
    }
    int close(int fd)
    {
        MY_ASSERT(kMivoSource, fd < kModelFdBase);
        return call(mivoClose, nullptr, fd, [&] { return ::close(fd); });
    }
    // The descriptor limit that the walker sheds against, and the number a descriptor
    // counts as against it.
    int limit()
    {
        struct rlimit r;
        return getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < INT_MAX
                   ? static_cast<int>(r.rlim_cur)
                   : INT_MAX;
    }
    int number(int fd) { return fd; }

    // The comparison of a name recorded twice, which the model makes from what it kept:
    // whether the next n bytes of the open file fd are p's (false with errno set, 0 for a
    // file that ended first), and whether it ends where the payload of checksum sum did.
    bool sameBytes(int fd, const unsigned char *p, size_t n)
    {
        while (n) {
            size_t k = n < sizeof theirs_ ? n : sizeof theirs_;
            errno = 0;
            if (readn(fd, theirs_, static_cast<int>(k)) != static_cast<int>(k) ||
                memcmp(theirs_, p, k) != 0)
                return false;
            p += k;
            n -= k;
        }
        return true;
    }
    bool sameEnd(int fd, uint32_t)
    {
        char more;
        return ::read(fd, &more, 1) == 0;
    }
    // A new file on fd is complete: size bytes of checksum sum. The disk holds them.
    void fileDone(int, uint64_t, uint32_t) {}

  private:
    template <class F>
    int call(mivoCall c, const char *name, int fd, F &&f)
    {
        if (__builtin_expect(probe == nullptr, 1))
            return f();
        if (int err = probe->before(probe->data, c, name, fd)) {
            errno = err;
            return -1;
        }
        int rc = f();
        int err = errno;
        if (int late = probe->after(probe->data, c, name, fd, rc)) {
            errno = late;
            return -1;
        }
        errno = err;
        return rc;
    }

    unsigned char theirs_[64 << 10];  // what sameBytes read
};

}  // namespace mivo

#endif
