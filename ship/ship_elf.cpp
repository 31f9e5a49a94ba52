// The ELF reading of ship_elf.h.
#include "ship/ship_elf.h"

#include <string.h>

namespace ship {

namespace {

constexpr char kIdentStart[] = "Marrowdex installer ";

bool inside(uint64_t off, uint64_t len, size_t size) { return off <= size && len <= size - off; }

// The self-check's note among the notes of the segment or section at [off, off + len).
uint64_t findCheckNote(const unsigned char *data, uint64_t off, uint64_t len)
{
    uint64_t at = off, end = off + len;
    while (end - at >= 12) {
        uint32_t w[3];
        memcpy(w, data + at, sizeof w);
        const uint64_t name = at + 12, desc = name + ((uint64_t{w[0]} + 3) & ~uint64_t{3});
        const uint64_t next = desc + ((uint64_t{w[1]} + 3) & ~uint64_t{3});
        if (next > end || next <= at)
            return 0;
        if (w[0] == sizeof kCheckNoteOwner && w[1] == kCheckFieldSize && w[2] == kCheckNoteType &&
            memcmp(data + name, kCheckNoteOwner, sizeof kCheckNoteOwner) == 0)
            return desc;
        at = next;
    }
    return 0;
}

}  // namespace

std::string archName(unsigned machine)
{
    switch (machine) {
    case EM_X86_64:
        return "x86_64";
    case EM_AARCH64:
        return "aarch64";
    default:
        return "machine " + std::to_string(machine);
    }
}

std::string findIdent(const unsigned char *data, size_t size)
{
    const size_t n = sizeof kIdentStart - 1;
    for (size_t at = 0; size >= n && at <= size - n;) {
        auto *p = static_cast<const unsigned char *>(memchr(data + at, 'M', size - n + 1 - at));
        if (!p)
            break;
        at = static_cast<size_t>(p - data);
        if (memcmp(p, kIdentStart, n) == 0) {
            size_t end = at;
            while (end < size && data[end] && end - at < 128)
                end++;
            return std::string(reinterpret_cast<const char *>(p), end - at);
        }
        at++;
    }
    return "";
}

bool readElf(const unsigned char *data, size_t size, ElfFile &f, std::string &why)
{
    f = ElfFile{};
    f.data = data;
    f.size = size;
    if (size < sizeof(Elf64_Ehdr) || memcmp(data, ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return false;
    }
    memcpy(&f.eh, data, sizeof f.eh);
    if (f.eh.e_ident[EI_CLASS] != ELFCLASS64 || f.eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        why = "not a 64-bit little-endian ELF file";
        return false;
    }
    if (f.eh.e_type != ET_EXEC && f.eh.e_type != ET_DYN) {
        why = "not an ELF program";
        return false;
    }
    f.arch = archName(f.eh.e_machine);
    if (f.eh.e_phentsize != sizeof(Elf64_Phdr) ||
        !inside(f.eh.e_phoff, uint64_t{f.eh.e_phnum} * sizeof(Elf64_Phdr), size)) {
        why = "its program headers lie outside the file";
        return false;
    }
    f.ph.resize(f.eh.e_phnum);
    memcpy(f.ph.data(), data + f.eh.e_phoff, f.ph.size() * sizeof(Elf64_Phdr));
    for (size_t i = 0; i < f.ph.size(); i++) {
        const Elf64_Phdr &p = f.ph[i];
        if (p.p_type == PT_LOAD &&
            (f.payloadPh < 0 || p.p_vaddr > f.ph[static_cast<size_t>(f.payloadPh)].p_vaddr))
            f.payloadPh = static_cast<int>(i);
    }
    if (f.payloadPh < 0) {
        why = "it has no loaded segment";
        return false;
    }
    // The self-check's note lies in the first read-only segment, where the notes are.
    for (const Elf64_Phdr &p : f.ph)
        if (p.p_type == PT_NOTE && inside(p.p_offset, p.p_filesz, size) && !f.checkField)
            f.checkField = findCheckNote(data, p.p_offset, p.p_filesz);
    if (f.eh.e_shoff && f.eh.e_shnum && f.eh.e_shentsize == sizeof(Elf64_Shdr) &&
        inside(f.eh.e_shoff, uint64_t{f.eh.e_shnum} * sizeof(Elf64_Shdr), size)) {
        f.sh.resize(f.eh.e_shnum);
        memcpy(f.sh.data(), data + f.eh.e_shoff, f.sh.size() * sizeof(Elf64_Shdr));
        if (f.eh.e_shstrndx < f.sh.size()) {
            const Elf64_Shdr &names = f.sh[f.eh.e_shstrndx];
            for (size_t i = 0; i < f.sh.size(); i++) {
                const uint64_t at = names.sh_offset + f.sh[i].sh_name;
                if (f.sh[i].sh_name < names.sh_size && inside(at, 12, size) &&
                    memcmp(data + at, ".mx_payload", 12) == 0)
                    f.payloadSh = static_cast<int>(i);
            }
        }
    }
    // The string lies among the read-only data, before the last loaded segment: in an
    // installer, before its payload, which need not be searched.
    const uint64_t last = f.ph[static_cast<size_t>(f.payloadPh)].p_offset;
    f.ident = findIdent(data, last && last < size ? static_cast<size_t>(last) : size);
    return true;
}

}  // namespace ship
