#ifndef MX_SHIP_SHIP_IMAGE_H
#define MX_SHIP_SHIP_IMAGE_H
// The installer image made from a stub: the stub is the installer linked with an empty
// .mx_payload as its last loaded segment, in memory and in the file. The image holds the
// stub's bytes up to that segment's offset, then the members (a length word and a gzip
// member each, the second word at the next 4-byte boundary, the pad zero, nothing after
// member 2), then the stub's unloaded tail and its section header table, moved up. Of the
// stub's bytes only these change: the segment's p_filesz and p_memsz, the section's size,
// the moved sections' offsets, e_shoff, and the self-check's field.
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "ship/ship_elf.h"
#include "ship/ship_gzip.h"

namespace ship {

// Whether stub can be filled: false with the reason in why for a file whose last loaded
// segment is not an empty .mx_payload, or that lacks the self-check's note.
bool checkStub(const ElfFile &stub, std::string &why);

struct MakeSettings {
    int level = 12;
    int threads = 1;
};

// Writes member 2's input into the writer it is given; returns 0, or 1 after it has
// reported why on standard error.
using ArchiveSource = std::function<int(GzipWriter &)>;

// Writes the installer made of stub (checked by checkStub), the program mivo (mivoLen
// bytes) as member 1 and what archive writes as member 2, to the regular file open at fd,
// from its start. Returns 0, or 1 with the reason in why (empty when archive reported it).
int makeImage(const ElfFile &stub, const unsigned char *mivo, size_t mivoLen,
    const ArchiveSource &archive, const MakeSettings &settings, int fd, std::string &why);

}  // namespace ship

#endif
