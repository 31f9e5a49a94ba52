#include "installer/space.h"

#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;  // the trailer keeps the size modulo this
constexpr uint64_t kGzipFrame = 18;            // header and trailer of a member, no deflate
// One deflate code of a few bits copies at most 258 bytes: no stream inflates to more
// than 1032 times its length.
constexpr uint64_t kMostRatio = 1032;

// The file systems on which a file of n bytes takes n bytes: none of them compresses or
// shares blocks between files behind the writer's back.
bool storesWhatItIsGiven(unsigned long type)
{
    switch (type) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 carry the same
    case XFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

uint64_t roundUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

}  // namespace

bool inflatedSize(uint64_t len, uint32_t isize, uint64_t *size)
{
    // No encoder in use makes data a quarter larger: even a literal in the fixed codes
    // takes only 9 bits of 8, and a stored block adds 5 bytes to 65535. Only a stream
    // padded with empty blocks could be smaller, and no writer pads.
    const uint64_t deflated = len > kGzipFrame ? len - kGzipFrame : 0;
    const uint64_t least = deflated > 64 ? (deflated - 64) / 5 * 4 : 0;
    uint64_t n = isize;
    if (n < least)
        n += (least - n + kWrap - 1) / kWrap * kWrap;
    *size = n;
    return n <= deflated * kMostRatio;
}

uint32_t trailerSize(const unsigned char *data, uint64_t len)
{
    const unsigned char *p = data + len - 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool spaceNeed(const uint64_t len[2], const uint32_t isize[2], SpaceNeed *need)
{
    for (int i = 0; i < 2; i++) {
        need->compressed[i] = len[i];
        if (!inflatedSize(len[i], isize[i], &need->inflated[i]))
            return false;
    }
    return true;
}

SpaceRoom roomFrom(const struct statvfs &sv, unsigned long type, bool root)
{
    SpaceRoom room;
    room.judged = storesWhatItIsGiven(type);
    room.sized = sv.f_blocks != 0;
    room.block = sv.f_frsize ? sv.f_frsize : sv.f_bsize ? sv.f_bsize : 1;
    room.bytes = static_cast<uint64_t>(root ? sv.f_bfree : sv.f_bavail) * room.block;
    room.files =
        sv.f_files == 0 ? UINT64_MAX : static_cast<uint64_t>(root ? sv.f_ffree : sv.f_favail);
    return room;
}

bool roomOf(const char *dir, SpaceRoom *room)
{
    struct statvfs sv;
    struct statfs sf;
    if (statvfs(dir, &sv) != 0 || statfs(dir, &sf) != 0)
        return false;
    *room = roomFrom(sv, static_cast<unsigned long>(sf.f_type), geteuid() == 0);
    return true;
}

uint64_t unpackBytes(const SpaceNeed &need)
{
    // The extractor's compressed file goes before the archive's is written.
    return std::max(need.compressed[0] + need.inflated[0],
        need.inflated[0] + need.compressed[1] + need.inflated[1]);
}

uint64_t runBytes(const SpaceNeed &need, uint64_t block)
{
    const uint64_t mivo = roundUp(need.inflated[0], block);
    const uint64_t ball = roundUp(need.inflated[1], block);
    const uint64_t unpack = std::max(roundUp(need.compressed[0], block) + mivo,
        mivo + roundUp(need.compressed[1], block) + ball);
    return std::max(unpack, mivo + ball + ball);
}

SpaceVerdict judgeSpace(const SpaceNeed &need, const SpaceRoom &room)
{
    if (!room.sized)
        return SPACE_FITS;
    const bool unpackShort = unpackBytes(need) > room.bytes || kUnpackFiles > room.files;
    if (unpackShort)
        return room.judged ? SPACE_STOP : SPACE_WARN;
    return runBytes(need, room.block) > room.bytes ? SPACE_WARN : SPACE_FITS;
}

char *formatSize(uint64_t bytes, bool up, char *buf, size_t size)
{
    auto tenths = [&](uint64_t unit) { return (bytes + (up ? unit - 1 : 0)) / unit; };
    uint64_t t = tenths(100000);
    const char *name = "MB";
    if (t >= 10000) {
        t = tenths(100000000);
        name = "GB";
    }
    snprintf(buf, size, "%" PRIu64 ".%" PRIu64 " %s", t / 10, t % 10, name);
    return buf;
}

char *spaceLine(SpaceVerdict v, const SpaceNeed &need, const SpaceRoom &room, const char *dir,
    char *buf, size_t size)
{
    char needed[32], left[32];
    formatSize(room.bytes, false, left, sizeof left);
    if (v == SPACE_STOP && kUnpackFiles > room.files)
        snprintf(buf, size,
            "installer: not enough room in %s to unpack the product: it needs %" PRIu64
            " files, and %" PRIu64 " can be made; set TMPDIR to a place with more room\n",
            dir, kUnpackFiles, room.files);
    else if (v == SPACE_STOP)
        snprintf(buf, size,
            "installer: not enough room in %s to unpack the product: it needs %s, and %s is "
            "free; set TMPDIR to a place with more room\n",
            dir, formatSize(unpackBytes(need), true, needed, sizeof needed), left);
    else if (v == SPACE_WARN)
        snprintf(buf, size,
            "installer: %s may not have room for the product: it needs about %s, and %s is "
            "free; if the run fails, set TMPDIR to a place with more room\n",
            dir, formatSize(runBytes(need, room.block), true, needed, sizeof needed), left);
    else if (size)
        buf[0] = '\0';
    return buf;
}

bool ranOutOfSpace(const SpaceRoom &room, uint64_t remaining)
{
    return room.sized && (room.bytes < remaining || room.files == 0);
}

char *ranOutLine(const SpaceRoom &room, uint64_t remaining, const char *dir, char *buf, size_t size)
{
    char needed[32], left[32];
    if (room.files == 0)
        snprintf(buf, size,
            "installer: TMPDIR ran out of space: %s can take no more files; set TMPDIR to a "
            "place with more room\n",
            dir);
    else
        snprintf(buf, size,
            "installer: TMPDIR ran out of space: %s has %s free, and the product still needed "
            "about %s; set TMPDIR to a place with more room\n",
            dir, formatSize(room.bytes, false, left, sizeof left),
            formatSize(remaining, true, needed, sizeof needed));
    return buf;
}
