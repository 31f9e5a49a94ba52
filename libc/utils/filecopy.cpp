#include "libc/utils/filecopy.h"

#include "libc/utils/fd.h"
#include "libc/utils/mkdir.h"
#include "libc/utils/utils.h"
#include "libc/utils/writeall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using mxutil::Fd;

namespace {

// The numbers that this module's reports carry ("utils/filecopy:17: name: error"). They
// are fixed parts of the output that users and tests read, not lines of this file:
// never replace them by __LINE__.
constexpr int kOpenSource = 17;
constexpr int kExamineSource = 21;  // also a source that is no regular file
constexpr int kOpenTarget = 25;     // also a target name too long for the copy's buffer
constexpr int kReadSource = 28;
constexpr int kWriteTarget = 30;  // also a failing close of the target

}  // namespace

int filecopy(const char *from, const char *to)
{
    char target[1024];
    char buf[8192];
    struct stat sb;

    if (strlen(to) >= sizeof target) {
        errno = ENAMETOOLONG;
        my_perror("utils/filecopy", kOpenTarget, to);
        return -1;
    }
    strcpy(target, to);
    mkdirf(target);  // the open below reports any failure to make the directory

    // Without blocking: opening a FIFO for reading would wait for a writer.
    Fd in{open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) {
        my_perror("utils/filecopy", kOpenSource, from);
        return -1;
    }
    if (fstat(in.fd, &sb) != 0) {
        my_perror("utils/filecopy", kExamineSource, from);
        return -1;
    }
    // Anything but a regular file is refused before a target exists: a directory would
    // leave an empty copy, a FIFO or a device would never end or never begin.
    if (!S_ISREG(sb.st_mode)) {
        errno = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
        my_perror("utils/filecopy", kExamineSource, from);
        return -1;
    }
    // Truncating the target would empty a source that is the same file; it already
    // holds all of it.
    struct stat ts;
    if (stat(target, &ts) == 0 && ts.st_dev == sb.st_dev && ts.st_ino == sb.st_ino)
        return 0;
    Fd out{open(target, O_WRONLY | O_CREAT | O_TRUNC, sb.st_mode & 0777)};
    if (out.fd < 0) {
        my_perror("utils/filecopy", kOpenTarget, to);
        return -1;
    }
    for (;;) {
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A copy cut short must not pass for a complete one.
            my_perror("utils/filecopy", kReadSource, from);
            return -1;
        }
        if (writeAll(out.fd, buf, static_cast<size_t>(n)) != 0) {
            my_perror("utils/filecopy", kWriteTarget, to);
            return -1;
        }
    }
    // Some file systems report only here that the data never arrived.
    if (out.close() != 0) {
        my_perror("utils/filecopy", kWriteTarget, to);
        return -1;
    }
    return 0;
}
