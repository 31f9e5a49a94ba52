// mx-gzmember: compresses one file into one gzip member for the installer's image.
//
//   mx-gzmember IN OUT
//
// OUT receives the member's length as a 32-bit little-endian word, then the member itself:
// libdeflate's deflate at its highest level (12), which makes members some 6 % smaller than
// zlib's best, in a gzip wrapper written here, whose header carries no name and no time
// (FLG 0, MTIME 0, XFL 0, OS 3), so the same input always gives the same bytes. The
// installer inflates it with zlib like any gzip member. OUT is written under a temporary
// name and renamed, so a failed run leaves no member that a later build would take for
// finished.
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libc/utils/fd.h"
#include "libc/utils/writeall.h"

namespace {

constexpr int kLevel = 12;
// ID1, ID2, CM 8 (deflate), FLG 0, MTIME 0, XFL 0, OS 3 (Unix).
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

int fail(const std::string &what)
{
    fprintf(stderr, "mx-gzmember: %s: %s\n", what.c_str(), strerror(errno));
    return 1;
}

void putLe32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads all of fd into data; false with errno on a read error.
bool readAll(int fd, std::vector<unsigned char> &data)
{
    for (;;) {
        size_t have = data.size();
        data.resize(have + (1 << 20));
        ssize_t n = read(fd, data.data() + have, data.size() - have);
        data.resize(have + (n > 0 ? n : 0));
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

int main(int ac, char **av)
{
    if (ac != 3) {
        fprintf(stderr, "usage: mx-gzmember IN OUT\n");
        return 2;
    }
    const std::string in = av[1], out = av[2], part = out + ".part";
    std::vector<unsigned char> data;
    {
        mxutil::Fd ifd{open(in.c_str(), O_RDONLY | O_CLOEXEC)};
        if (ifd.fd < 0 || !readAll(ifd.fd, data))
            return fail(in);
    }

    libdeflate_compressor *c = libdeflate_alloc_compressor(kLevel);
    if (!c) {
        fprintf(stderr, "mx-gzmember: out of memory\n");
        return 1;
    }
    // The length word, the header, the deflate data and the trailer, in one block: the
    // member stays in memory until its length is known, since the word goes first.
    const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
    std::vector<unsigned char> member(4 + sizeof kHeader + bound + 8);
    memcpy(member.data() + 4, kHeader, sizeof kHeader);
    size_t n = libdeflate_deflate_compress(
        c, data.data(), data.size(), member.data() + 4 + sizeof kHeader, bound);
    libdeflate_free_compressor(c);
    if (n == 0) {
        fprintf(stderr, "mx-gzmember: %s: deflate failed\n", in.c_str());
        return 1;
    }
    size_t at = 4 + sizeof kHeader + n;
    putLe32(member.data() + at, libdeflate_crc32(0, data.data(), data.size()));
    putLe32(member.data() + at + 4, static_cast<uint32_t>(data.size()));  // modulo 2^32
    member.resize(at + 8);

    // The installer takes a member's length as an int.
    size_t len = member.size() - 4;
    if (len > 0x7fffffff) {
        fprintf(stderr, "mx-gzmember: %s: compressed member larger than 2 GiB\n", in.c_str());
        return 1;
    }
    putLe32(member.data(), static_cast<uint32_t>(len));

    int ofd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
