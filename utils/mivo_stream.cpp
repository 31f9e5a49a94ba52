/*
 * Hands out a descriptor's bytes in pieces of at most kCapacity. inputStart comes first and picks
 * the way: a regular file whose offset can be read is read ahead with pread, which leaves the
 * descriptor's own offset alone, and anything else is read only as far as asked. take advances pos
 * with what it hands out, and inputSync later moves the descriptor there. A short take leaves its
 * errno in in.err, from which shortField words the message.
 */
#include "utils/mivo_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libc/utils/utils.h"
#include "utils/mivo_utils.h"

namespace mivo {

namespace {

// After a read came back with EAGAIN: waits for input when the descriptor is in
// non-blocking mode and says whether to read on. A blocking descriptor that gives EAGAIN
// has timed out, which is a failure like any other.
bool waitForInput(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK))
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace

void inputStart(Input &in, int fd)
{
    struct stat st;
    in.fd = fd;
    in.seekable = false;
    in.start = in.len = 0;
    in.err = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            in.seekable = true;
            in.pos = in.kernel = at;
        }
    }
}

void inputSync(Input &in)
{
    // kernel changes only after lseek has succeeded, so a later call tries again after a failure.
    if (in.seekable && in.kernel != in.pos && lseek(in.fd, in.pos, SEEK_SET) == in.pos)
        in.kernel = in.pos;
}

size_t take(Input &in, size_t want, const unsigned char **p)
{
    MY_ASSERT(kMivoSource, want <= kCapacity);
    in.err = 0;
    if (!in.seekable) {
        size_t got = 0;
        for (;;) {
            // Cleared first, so that a short count with errno still 0 can be told from a failed
            // read.
            errno = 0;
            got += readn(in.fd, in.buf + got, static_cast<int>(want - got));
            in.err = errno;
            if (got == want || in.err != EAGAIN || !waitForInput(in.fd))
                break;
        }
        if (got == want)
            in.err = 0;
        *p = in.buf;
        return got;
    }
    if (in.len < want) {
        memmove(in.buf, in.buf + in.start, in.len);
        in.start = 0;
        while (in.len < want) {
            // The buffered bytes begin at offset pos, so with pos 100 and len 20 reading goes on
            // at 120.
            ssize_t n = pread(in.fd, in.buf + in.len, kCapacity - in.len, in.pos + in.len);
            if (n <= 0) {
                if (n < 0)
                    in.err = errno;
                break;
            }
            in.len += n;
        }
    }
    size_t got = std::min(want, in.len);
    *p = in.buf + in.start;
    in.start += got;
    in.len -= got;
    in.pos += got;
    return got;
}

void shortField(const Input &in, int line, const char *msg)
{
    if (in.err == 0) {
        fprintf(stderr, "%s:%d: %s: unexpected end of input\n", kMivoSource, line, msg);
        return;
    }
    errno = in.err;
    my_perror(kMivoSource, line, msg);
}

}  // namespace mivo
