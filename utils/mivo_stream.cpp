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
#include "utils/mivo_format.h"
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
            errno = 0;
            got += readn(in.fd, in.buf + got, static_cast<int>(want - got));
            in.err = errno;
            // A signal whose handler returns (SIGXFSZ's, or one that came while the
            // ending signals were held) interrupts the read; it is no end of input.
            if (got == want || (in.err != EINTR && (in.err != EAGAIN || !waitForInput(in.fd))))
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
            ssize_t n = pread(in.fd, in.buf + in.len, kCapacity - in.len, in.pos + in.len);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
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

// Reads and checks an archive's magic. False after reporting why it is not the one
// expected.
bool readMagic(Input &in, bool modes)
{
    const char *magic = modes ? kMagicModes : kMagicPlain;
    const unsigned char *p;
    if (take(in, kMagicWidth, &p) < kMagicWidth) {
        shortField(in, 521, "read");
        return false;
    }
    if (memcmp(p, magic, kMagicWidth) != 0) {
        // Whatever came instead, a compressed file say, reaches a terminal escaped.
        char seen[4 * kMagicWidth + 1];
        escape_bytes(p, kMagicWidth, seen, sizeof seen);
        fprintf(stderr, "Version mismatch [%s]<>[%s]\n", seen, magic);
        // The other variant is the likely slip: tell which way to change -m.
        if (!memcmp(p, kMagicModes, kMagicWidth))
            fprintf(stderr, "This archive carries modes: add -m.\n");
        else if (!memcmp(p, kMagicPlain, kMagicWidth))
            fprintf(stderr, "This archive carries no modes: leave out -m.\n");
        return false;
    }
    return true;
}

// Reads one record's length field and, for an entry, its path and type/size field into r.
Kind readRecord(Input &in, bool cr, Record *r)
{
    inputSync(in);
    const unsigned char *p;
    size_t got = take(in, kLengthWidth, &p);
    if (got == 0 && in.err == 0)
        return Kind::end;
    if (got < kLengthWidth) {
        shortField(in, 533, "read");
        return Kind::broken;
    }
    int len;
    if (!parseLength(p, &len)) {
        fprintf(stderr, "Bad length in mivo\n");
        return Kind::broken;
    }
    if (len == -kRestart)
        return Kind::next;
    if (len < 0) {
        r->code = -len;
        char buf[32];
        if (cr)
            fprintf(stderr, "\n");
        fprintf(stderr, "Incomplete archive: %s\n", errorRecordText(r->code, buf, sizeof buf));
        if (cr)
            fprintf(stderr, "\n");
        return Kind::error;
    }
    if (len == 0) {
        if (cr)
            fprintf(stderr, "\n");
        return Kind::end;
    }
    if (len > kMaxName) {
        fprintf(stderr, "Bad length in mivo\n");
        return Kind::broken;
    }
    got = take(in, len + kTypeSizeWidth, &p);
    if (got < static_cast<size_t>(len)) {
        shortField(in, 577, "read");
        return Kind::broken;
    }
    if (got < static_cast<size_t>(len) + kTypeSizeWidth) {
        shortField(in, 583, "read");
        return Kind::broken;
    }
    memcpy(r->path, p, len);
    r->path[len] = 0;
    r->len = len;
    memcpy(r->typesize, p + len, kTypeSizeWidth);
    return Kind::entry;
}

// Checks the checksum field against the payload's sum; a damaged field is never a sum.
// False after reporting what is wrong.
bool checksumMatches(
    const unsigned char *field, unsigned sum, const char *name, Show show, bool allowBad)
{
    uint32_t archived;
    if (!parseChecksum(field, &archived)) {
        fprintf(stderr, "Bad checksum field for %s\n", show(name));
        return false;
    }
    if (archived != sum && !allowBad) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, archived, show(name));
        return false;
    }
    return true;
}

// Reads a mode field. False after reporting a damaged one.
bool modeField(const unsigned char *field, const char *name, Show show, unsigned *mode)
{
    if (parseMode(field, mode))
        return true;
    fprintf(stderr, "Bad mode for %s\n", show(name));
    return false;
}

}  // namespace mivo
