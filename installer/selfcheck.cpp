// The installer's self-check (selfcheck.h), shared by the installer, which checks its own
// file before it makes anything, and mivo-ship, which writes the sum and checks it.
#include "installer/selfcheck.h"

#include <elf.h>
#include <link.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <stddef.h>

#include <algorithm>
#include <span>

namespace {

// ID1, ID2, CM 8, FLG 0, MTIME 0, XFL 0, OS 3: the only member header the layout allows.
constexpr unsigned char kMemberHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// File offsets, lo included and hi not.
struct Range {
    uint64_t lo, hi;
};

uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// pread that reads all len bytes; false at a short file (errno 0) or a read error.
bool readAt(int fd, void *buf, size_t len, uint64_t at)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno 0 is how the callers tell a file that ends too soon (damaged) from a read that
            // failed (unread).
            if (n == 0)
                errno = 0;
            return false;
        }
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// a adds up the little-endian 64-bit words and b adds up each new a, both modulo 2^64, so b
// depends on the order: words 1, 2 give a 3 and b 4, while 2, 1 give a 3 and b 5. Bytes short of a
// word wait in s.part, so the result does not depend on how the input is cut into calls.
void imageSumAdd(ImageSum &s, const unsigned char *p, size_t len)
{
    while (s.partLen > 0 && s.partLen < sizeof s.part && len) {
        s.part[s.partLen++] = *p++;
        len--;
        if (s.partLen == sizeof s.part) {
            s.a += le64(s.part);
            s.b += s.a;
            s.partLen = 0;
        }
    }
    // Needed when the bytes ran out inside a started word: going on would set partLen to 0 and
    // lose them.
    if (!len)
        return;
    uint64_t a = s.a, b = s.b;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t w;
        // the built-in, whatever the build says of memcpy: a call per word would be the
        // whole cost of the check
        __builtin_memcpy(&w, p, 8);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        a += w;
        b += a;
    }
    s.a = a;
    s.b = b;
    // s.part is empty here and fewer than 8 bytes are left, so they start the next word.
    memcpy(s.part, p, len);
    s.partLen = len;
}

// Adds the len bytes at file offset at, with the skipped ranges counted as zeros: the sum cannot
// cover itself, and the section header fields may change without changing it. With field at 600, a
// first chunk gives bytes 0-39 as they are, 8 zeros, 48-57, 6 zeros, 64-599, 16 zeros, then the
// rest.
void imageSumPrefix(ImageSum &s, const unsigned char *p, size_t len, uint64_t at, uint64_t field)
{
    // e_shoff, then e_shentsize, e_shnum and e_shstrndx, then the sum itself
    const Range skip[] = {{offsetof(Elf64_Ehdr, e_shoff), offsetof(Elf64_Ehdr, e_flags)},
        {offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Ehdr)}, {field, field + 16}};
    static const unsigned char zeros[16] = {};
    const uint64_t end = at + len;
    while (at < end) {
        // Outside the ranges, stop becomes the nearest range start ahead, or the chunk's end.
        // Inside one, the zeros are cut at the chunk's end and the next call goes on from there.
        uint64_t stop = end;
        const Range *in = nullptr;
        for (const Range &r : skip) {
            if (at >= r.lo && at < r.hi)
                in = &r;
            else if (r.lo > at && r.lo < stop)
                stop = r.lo;
        }
        if (in) {
            size_t n = static_cast<size_t>(std::min(in->hi, end) - at);
            imageSumAdd(s, zeros, n);
            p += n;
            at += n;
            continue;
        }
        imageSumAdd(s, p, static_cast<size_t>(stop - at));
        p += stop - at;
        at = stop;
    }
}

void imageSumEnd(ImageSum &s, unsigned char out[16])
{
    // Zeros fill up the last word, since only whole words enter a and b.
    if (s.partLen) {
        static const unsigned char zeros[8] = {};
        imageSumAdd(s, zeros, 8 - s.partLen);
    }
    for (int i = 0; i < 8; i++) {
        out[i] = static_cast<unsigned char>(s.a >> (8 * i));
        out[8 + i] = static_cast<unsigned char>(s.b >> (8 * i));
    }
}

// Sums everything before the last loaded segment, then the length words and padding inside it, and
// compares the result with the sum in the note. Compressed data is not summed: each gzip member
// carries its own CRC. A segSize of 0 accepts the last segment wherever it lies. *why names the
// part being checked, and errno explains kImageUnread.
int checkImageFile(int fd, uint64_t segOffset, uint64_t segSize, const char **why)
{
    static const char *const kHeaders = "its ELF header or program headers";
    *why = kHeaders;
    Elf64_Ehdr eh;
    if (!readAt(fd, &eh, sizeof eh, 0))
        return errno ? kImageUnread : kImageDamaged;
    // The limit of 64 also keeps the next read inside ph.
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 64)
        return kImageDamaged;
    Elf64_Phdr ph[64];
    if (!readAt(fd, ph, eh.e_phnum * sizeof(Elf64_Phdr), eh.e_phoff))
        return errno ? kImageUnread : kImageDamaged;
    const Elf64_Phdr *last = nullptr;
    uint64_t field = 0;
    for (const Elf64_Phdr &p : std::span(ph, eh.e_phnum)) {
        if (p.p_type == PT_LOAD && (!last || p.p_vaddr > last->p_vaddr))
            last = &p;
        // The notes of the first read-only segment: a few small records.
        if (p.p_type == PT_NOTE && !field && p.p_filesz <= 4096) {
            unsigned char notes[4096];
            if (!readAt(fd, notes, p.p_filesz, p.p_offset))
                return errno ? kImageUnread : kImageDamaged;
            // A note is three 4-byte words (name size, descriptor size, type), then name and
            // descriptor, each padded to 4 bytes. Sizes 3 and 16 put the descriptor at at + 16 and
            // the next note at at + 32.
            for (size_t at = 0; at + 12 <= p.p_filesz;) {
                const uint32_t namesz = le32(notes + at), descsz = le32(notes + at + 4);
                const size_t desc = at + 12 + ((namesz + 3) & ~3u);
                const size_t next = desc + ((descsz + 3) & ~3u);
                // The size limits catch what the 32-bit rounding hides: a namesz of 0xfffffffe
                // rounds to 0 and would pass the first test.
                if (next > p.p_filesz || namesz > 4096 || descsz > 4096)
                    break;
                if (namesz == 3 && descsz == 16 && le32(notes + at + 8) == 0x4b43 &&
                    memcmp(notes + at + 12, "MX", 3) == 0)
                    field = p.p_offset + desc;
                at = next;
            }
        }
    }
    if (!last || !field || (segSize && (last->p_offset != segOffset || last->p_filesz != segSize)))
        return kImageDamaged;
    segOffset = last->p_offset;
    segSize = last->p_filesz;
    // The sum must lie wholly before the segment, so that the loop below meets it and fills want.
    if (field + 16 > segOffset)
        return kImageDamaged;

    ImageSum sum;
    unsigned char buf[1 << 16];
    unsigned char want[16];
    // With segOffset 150000 the chunks are 65536, 65536 and 18928 bytes.
    for (uint64_t at = 0; at < segOffset;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, segOffset - at));
        if (!readAt(fd, buf, n, at))
            return errno ? kImageUnread : kImageDamaged;
        if (at <= field && field < at + n) {
            // the sum's own bytes; the note lies in the first chunk, whole
            if (field + 16 > at + n)
                return kImageDamaged;
            memcpy(want, buf + (field - at), 16);
        }
        imageSumPrefix(sum, buf, n, at, field);
        at += n;
    }
    // The members' frame: each length word, the pad, and each header.
    *why = "the frame of its members";
    // A 4-byte length word and the 10-byte gzip header behind it.
    unsigned char head[14];
    if (segSize < 2 * sizeof head || !readAt(fd, head, sizeof head, segOffset))
        return errno ? kImageUnread : kImageDamaged;
    const uint64_t len1 = le32(head);
    if (memcmp(head + 4, kMemberHeader, sizeof kMemberHeader) != 0 || len1 > segSize - 4)
        return kImageDamaged;
    imageSumAdd(sum, head, 4);
    // Offsets within the segment. A len1 of 21 gives end1 25 and word2 28, so 3 bytes of padding;
    // that is the most there can be, and frame has room for it.
    const uint64_t end1 = 4 + len1, word2 = (end1 + 3) & ~uint64_t{3};
    unsigned char frame[3 + sizeof head];
    const size_t frameLen = static_cast<size_t>(word2 - end1) + sizeof head;
    if (word2 + sizeof head > segSize || !readAt(fd, frame, frameLen, segOffset + end1))
        return errno ? kImageUnread : kImageDamaged;
    const unsigned char *second = frame + (word2 - end1);
    if (memcmp(second + 4, kMemberHeader, sizeof kMemberHeader) != 0)
        return kImageDamaged;
    // Padding and second length word only; the header was compared with fixed bytes above. Whether
    // that length fits the segment is not tested here but in checkPayload.
    imageSumAdd(sum, frame, static_cast<size_t>(word2 - end1) + 4);
    unsigned char got[16];
    imageSumEnd(sum, got);
    *why = "its program part";
    return memcmp(got, want, 16) == 0 ? kImageHolds : kImageDamaged;
}

namespace {

// Called by dl_iterate_phdr for each loaded object; returning 1 ends the walk. Sizes come from
// p_filesz, the part backed by the file. With lo 0x5000, at 0x5010, p_offset 0x3000 and p_filesz
// 0x100, size is 0xf0 and offset 0x3010.
int holdsPayload(struct dl_phdr_info *info, size_t, void *data)
{
    auto *seg = static_cast<PayloadSegment *>(data);
    const auto at = reinterpret_cast<uintptr_t>(seg->start);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        // an empty payload lies at its segment's start, and in no other segment
        if (ph.p_type == PT_LOAD && at >= lo && (at < lo + ph.p_filesz || at == lo)) {
            seg->size = static_cast<size_t>(lo + ph.p_filesz - at);
            seg->offset = ph.p_offset + (at - lo);
            seg->segOffset = ph.p_offset;
            seg->segSize = ph.p_filesz;
            // checkImage compares this with AT_PHDR to learn whether the kernel started this
            // program itself or a loader did.
            seg->phdr = info->dlpi_phdr;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Reads program headers only, never the payload's bytes. On false, seg holds its defaults apart
// from start.
bool findPayloadSegment(const unsigned char *start, PayloadSegment &seg)
{
    seg = PayloadSegment{};
    seg.start = start;
    return dl_iterate_phdr(holdsPayload, &seg) != 0;
}
