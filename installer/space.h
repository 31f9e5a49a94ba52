#ifndef MX_INSTALLER_SPACE_H
#define MX_INSTALLER_SPACE_H
// The room a run needs in its temporary base, and whether the base has it, judged before
// anything is made. Unpacking writes the extractor, then the archive's compressed file
// beside the archive it inflates into; extracting then writes the product tree, about the
// archive's size again. The figures come from the payload alone: each member's compressed
// length and the inflated size its gzip trailer records, modulo 2^32.
//
// A base is judged only where the file system stores what it is given (tmpfs, ext2/3/4,
// xfs): there a file of n bytes takes at least n bytes, and a run that would succeed is
// never stopped. Elsewhere (a file system that compresses or deduplicates) the figures can
// only warn, and where it reports no size at all there is nothing to say.
#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>

// The files unpacking has at once at its peak: the temporary directory, the extractor,
// the archive and its compressed file.
constexpr uint64_t kUnpackFiles = 4;

// What the run writes into the base, in bytes: each member compressed and inflated.
struct SpaceNeed {
    uint64_t compressed[2];
    uint64_t inflated[2];
};

// The room the base has for the user who runs the installer.
struct SpaceRoom {
    bool judged = false;  // the file system stores what it is given
    bool sized = false;   // it reports a size at all
    uint64_t bytes = 0;   // free to this user (to root: all the free blocks)
    uint64_t files = 0;   // inodes free to this user; UINT64_MAX when it counts none
    uint64_t block = 1;   // the size of its blocks, which whole files take up
};

enum SpaceVerdict { SPACE_FITS, SPACE_WARN, SPACE_STOP };

// The inflated size of a gzip member of len bytes whose trailer says isize: the smallest
// size congruent to isize modulo 2^32 that len can hold. False when that size lies above
// what deflate can reach from len bytes: the member is damaged.
bool inflatedSize(uint64_t len, uint32_t isize, uint64_t *size);

// The inflated size modulo 2^32 that the trailer of the gzip member at data, of len bytes
// (at least 18), records.
uint32_t trailerSize(const unsigned char *data, uint64_t len);

// Fills need from the members' lengths and trailers. False when either is damaged.
bool spaceNeed(const uint64_t len[2], const uint32_t isize[2], SpaceNeed *need);

// The room that statvfs's sv gives on a file system of type (statfs's f_type), to root
// when root is set.
SpaceRoom roomFrom(const struct statvfs &sv, unsigned long type, bool root);

// The room of the file system that holds dir, for the effective user. False with errno
// when it cannot be examined.
bool roomOf(const char *dir, SpaceRoom *room);

// The bytes unpacking has at its peak (a lower bound: no block is rounded up), and those
// of the whole run with the tree (each file rounded up to whole blocks of block bytes).
uint64_t unpackBytes(const SpaceNeed &need);
uint64_t runBytes(const SpaceNeed &need, uint64_t block);

// STOP when a judged base certainly cannot hold what unpacking writes, in bytes or in
// files; WARN when it holds that but probably not the tree as well, and on a base that is
// not judged when it looks short at all; FITS otherwise.
SpaceVerdict judgeSpace(const SpaceNeed &need, const SpaceRoom &room);

// Writes bytes as "12.3 MB" (10^6 bytes) or, from 1000 MB, "1.2 GB" (10^9), one decimal,
// rounded up when up is set and down otherwise, into buf of size bytes. Returns buf.
char *formatSize(uint64_t bytes, bool up, char *buf, size_t size);

// Writes the installer's line for verdict v (nothing for FITS) about the base dir into
// buf of size bytes, ending in a newline. Returns buf.
char *spaceLine(SpaceVerdict v, const SpaceNeed &need, const SpaceRoom &room, const char *dir,
    char *buf, size_t size);

// After the extractor failed: whether the base has less room left than the part of the
// archive not yet extracted (remaining bytes) still needed. Then ranOutLine writes the
// line that says so into buf.
bool ranOutOfSpace(const SpaceRoom &room, uint64_t remaining);
char *ranOutLine(
    const SpaceRoom &room, uint64_t remaining, const char *dir, char *buf, size_t size);

#endif
