// mx-gzmember: compresses one file into one gzip member for the installer's image.
//
//   mx-gzmember IN OUT
//
// OUT receives the member's length as a 32-bit little-endian word, then the member itself:
// zlib's deflate at its default level in a gzip wrapper, whose header carries no name and
// no time (FLG 0, MTIME 0, XFL 0, OS 3), so the same input always gives the same bytes.
// OUT is written under a temporary name and renamed, so a failed run leaves no member
// that a later build would take for finished.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libc/utils/writeall.h"

namespace {

int fail(const std::string &what)
{
    fprintf(stderr, "mx-gzmember: %s: %s\n", what.c_str(), strerror(errno));
    return 1;
}

}  // namespace

int main(int ac, char **av)
{
    if (ac != 3) {
        fprintf(stderr, "usage: mx-gzmember IN OUT\n");
        return 2;
    }
    const std::string in = av[1], out = av[2], part = out + ".part";
    int ifd = open(in.c_str(), O_RDONLY);
    if (ifd < 0)
        return fail(in);

    z_stream z{};
    // windowBits 15 + 16 asks for the gzip wrapper; memLevel 8 is zlib's default.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        fprintf(stderr, "mx-gzmember: deflateInit2 failed\n");
        return 1;
    }
    // The member stays in memory until its length is known: the word goes first.
    std::vector<unsigned char> member(4);
    static unsigned char ibuf[1 << 16];
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        ssize_t n = read(ifd, ibuf, sizeof ibuf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(in);
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = ibuf;
        z.avail_in = static_cast<uInt>(n);
        int rc;
        do {
            size_t have = member.size();
            member.resize(have + sizeof ibuf);
            z.next_out = member.data() + have;
            z.avail_out = sizeof ibuf;
            rc = deflate(&z, flush);
            member.resize(member.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    close(ifd);

    // The installer takes a member's length as an int.
    size_t len = member.size() - 4;
    if (len > 0x7fffffff) {
        fprintf(stderr, "mx-gzmember: %s: compressed member larger than 2 GiB\n", in.c_str());
        return 1;
    }
    for (int i = 0; i < 4; i++)
        member[i] = static_cast<unsigned char>(len >> (8 * i));

    int ofd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ofd < 0)
        return fail(part);
    if (writeAll(ofd, member.data(), member.size()) != 0 || close(ofd) != 0) {
        int e = errno;
        unlink(part.c_str());
        errno = e;
        return fail(part);
    }
    if (rename(part.c_str(), out.c_str()) != 0)
        return fail(out);
    return 0;
}
