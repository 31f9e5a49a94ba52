#ifndef MX_INSTALLER_SELFCHECK_H
#define MX_INSTALLER_SELFCHECK_H
// The self-check of an installer image, against damage in transit or on disk; it is no
// proof of origin, since whoever changes the file can compute the sum again.
//
// The sum covers the file from byte 0 to the offset of the payload segment, the last
// loaded one, except the 16 bytes that hold the sum (the description of the note owned
// "MX" in the first read-only segment) and the ELF header's section-table fields e_shoff,
// e_shentsize, e_shnum and e_shstrndx, which strip and an added signature section change.
// Then the two length words and the pad between the members. Both member headers are
// compared byte for byte against the one header the image layout allows. The sum is over
// 64-bit little-endian words, two running 64-bit sums, so that every flip of one byte
// changes the first of them: a + w, b + a, written as a then b, little-endian.
#include <stddef.h>
#include <stdint.h>

struct ImageSum {
    uint64_t a = 0, b = 0;
    unsigned char part[8] = {};  // a word not yet complete
    size_t partLen = 0;
};

// Adds len bytes, the file's bytes at [at, at + len) of the prefix: the bytes of the
// excluded fields count as zero. field is the file offset of the sum's own 16 bytes.
void imageSumPrefix(ImageSum &s, const unsigned char *p, size_t len, uint64_t at, uint64_t field);

// Adds len bytes as they are.
void imageSumAdd(ImageSum &s, const unsigned char *p, size_t len);

// Completes the sum (a partial word counts as padded with zeros) and writes its 16 bytes.
void imageSumEnd(ImageSum &s, unsigned char out[16]);

// The running installer's payload segment, the last loaded one: where its payload
// starts (the first length word), how many bytes it has in memory and in the file, where
// it lies in the file, and the program headers that describe it.
struct PayloadSegment {
    const unsigned char *start = nullptr;
    size_t size = 0;         // p_vaddr + p_filesz, less the start
    uint64_t offset = 0;     // the start's file offset
    uint64_t segOffset = 0;  // p_offset and p_filesz of the segment
    uint64_t segSize = 0;
    const void *phdr = nullptr;
};

// Finds the loaded segment of this program that holds start, through the program headers
// the loader saw. False when none holds it.
bool findPayloadSegment(const unsigned char *start, PayloadSegment &seg);

// The results of checkImageFile.
enum : int { kImageHolds = 0, kImageDamaged = 1, kImageUnread = -1 };

// Checks the installer file open at fd, whose payload segment the caller found at
// segOffset, segSize bytes (0 and 0: take them from the file). Returns kImageHolds,
// kImageDamaged with a short reason in *why (a static string), or kImageUnread with
// errno when the file cannot be read. Reads the file only; nothing is mapped.
int checkImageFile(int fd, uint64_t segOffset, uint64_t segSize, const char **why);

#endif
