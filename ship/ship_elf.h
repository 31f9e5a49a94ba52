#ifndef MX_SHIP_SHIP_ELF_H
#define MX_SHIP_SHIP_ELF_H
// An installer's or a stub's ELF file as data: its headers, where its payload segment
// lies and where the field of its self-check is. Nothing here maps or runs the program;
// every offset is checked against the file's size before it is read.
#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ship {

// The note that holds the self-check: owner "MX", this type, 16 bytes of description.
constexpr char kCheckNoteOwner[] = "MX";
constexpr uint32_t kCheckNoteType = 0x4b43;
constexpr size_t kCheckFieldSize = 16;

struct ElfFile {
    const unsigned char *data = nullptr;
    size_t size = 0;
    Elf64_Ehdr eh{};
    std::vector<Elf64_Phdr> ph;
    std::vector<Elf64_Shdr> sh;  // empty when the table is gone (a stripped copy, say)
    int payloadPh = -1;          // the last loaded segment
    int payloadSh = -1;          // the section .mx_payload, when the table names it
    uint64_t checkField = 0;     // file offset of the self-check's 16 bytes; 0: none
    std::string arch;            // "x86_64", "aarch64", or the machine's number
    std::string ident;           // the build's string, "Marrowdex installer ..."; may be empty
};

// Reads the headers of the ELF file at data (size bytes) into f, which keeps pointing at
// data. False with the reason in why for anything that is not a 64-bit little-endian
// executable whose headers lie inside the file.
bool readElf(const unsigned char *data, size_t size, ElfFile &f, std::string &why);

// The architecture name of an ELF machine number, as the C library names it.
std::string archName(unsigned machine);

// The build string that every shipped program carries, found in data (size bytes):
// "Marrowdex installer VERSION for Linux ARCH", or "" when there is none.
std::string findIdent(const unsigned char *data, size_t size);

}  // namespace ship

#endif
