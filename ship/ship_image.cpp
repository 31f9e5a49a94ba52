// The filling of a stub (ship_image.h).
#include "ship/ship_image.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "installer/selfcheck.h"
#include "libc/utils/writeall.h"

namespace ship {

namespace {

// The installer takes a member's length as an int.
constexpr uint64_t kMaxMember = 0x7fffffff;

void putLe32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

int toVector(void *ctx, const unsigned char *data, size_t len)
{
    auto *out = static_cast<std::vector<unsigned char> *>(ctx);
    out->insert(out->end(), data, data + len);
    return 0;
}

int toFd(void *ctx, const unsigned char *data, size_t len)
{
    return writeAll(*static_cast<int *>(ctx), data, len) == 0 ? 0 : errno;
}

bool pwriteAll(int fd, const void *data, size_t len, uint64_t at)
{
    auto *p = static_cast<const unsigned char *>(data);
    while (len) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string failed(const char *what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

bool checkStub(const ElfFile &stub, std::string &why)
{
    const Elf64_Phdr &seg = stub.ph[static_cast<size_t>(stub.payloadPh)];
    if (stub.payloadSh < 0) {
        why = "it has no section .mx_payload";
        return false;
    }
    const Elf64_Shdr &sec = stub.sh[static_cast<size_t>(stub.payloadSh)];
    if (sec.sh_offset != seg.p_offset || sec.sh_addr != seg.p_vaddr) {
        why = "its last loaded segment is not the section .mx_payload";
        return false;
    }
    if (seg.p_filesz || seg.p_memsz || sec.sh_size) {
        why = "its .mx_payload is not empty: it is an installer already, not a stub";
        return false;
    }
    if (seg.p_offset > stub.size || stub.eh.e_shoff < seg.p_offset) {
        why = "its section header table does not follow its payload segment";
        return false;
    }
    for (const Elf64_Phdr &p : stub.ph)
        if (&p != &seg && p.p_filesz && p.p_offset + p.p_filesz > seg.p_offset) {
            why = "a segment of it lies after its payload segment";
            return false;
        }
    for (const Elf64_Shdr &s : stub.sh)
        if (&s != &sec && (s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS &&
            s.sh_offset >= seg.p_offset) {
            why = "a loaded section of it lies after its payload segment";
            return false;
        }
    if (!stub.checkField || stub.checkField + kCheckFieldSize > seg.p_offset) {
        why = "it has no field for the self-check (the note \"MX\" in its first segment)";
        return false;
    }
    return true;
}

int makeImage(const ElfFile &stub, const unsigned char *mivo, size_t mivoLen,
    const ArchiveSource &archive, const MakeSettings &settings, int fd, std::string &why)
{
    const Elf64_Phdr &seg = stub.ph[static_cast<size_t>(stub.payloadPh)];
    const uint64_t off = seg.p_offset;
    std::vector<unsigned char> head(stub.data, stub.data + off);

    // Member 1 is small and made in memory; its word and the pad go out with it.
    std::vector<unsigned char> one(4);
    {
        GzipWriter w(settings.level, settings.threads, toVector, &one);
        if (w.write(mivo, mivoLen) || w.finish()) {
            why = "compressing mivo failed";
            return 1;
        }
    }
    const uint64_t len1 = one.size() - 4;
    putLe32(one.data(), static_cast<uint32_t>(len1));
    one.resize((one.size() + 3) & ~size_t{3}, 0);
    const unsigned char word0[4] = {};
    if (writeAll(fd, head.data(), head.size()) || writeAll(fd, one.data(), one.size()) ||
        writeAll(fd, word0, 4)) {
        why = failed("writing");
        return 1;
    }

    // Member 2 streams straight into the file; its word is written once its length is known.
    uint64_t len2;
    {
        int out = fd;
        GzipWriter w(settings.level, settings.threads, toFd, &out);
        if (archive(w)) {
            why = "";
            return 1;
        }
        if (int e = w.finish()) {
            errno = e;
            why = failed("writing");
            return 1;
        }
        len2 = w.outSize();
    }
    if (len1 > kMaxMember || len2 > kMaxMember) {
        why = "a member is larger than 2 GiB, more than the installer can address";
        return 1;
    }
    const uint64_t payload = one.size() + 4 + len2;

    // The tail moves up by the payload, rounded to keep every moved section aligned.
    uint64_t align = 8;
    for (const Elf64_Shdr &s : stub.sh)
        if (s.sh_offset >= off && s.sh_addralign > align)
            align = s.sh_addralign;
    if (align & (align - 1)) {
        why = "a section of the stub has an alignment that is not a power of two";
        return 1;
    }
    const uint64_t delta = (payload + align - 1) & ~(align - 1);
    std::vector<unsigned char> tail(stub.data + off, stub.data + stub.size);
    tail.insert(tail.begin(), static_cast<size_t>(delta - payload), 0);
    for (size_t i = 0; i < stub.sh.size(); i++) {
        Elf64_Shdr s = stub.sh[i];
        if (static_cast<int>(i) == stub.payloadSh)
            s.sh_size = payload;
        else if (s.sh_offset >= off && s.sh_type != SHT_NOBITS)
            s.sh_offset += delta;
        memcpy(
            tail.data() + (delta - payload) + (stub.eh.e_shoff - off) + i * sizeof s, &s, sizeof s);
    }
    if (writeAll(fd, tail.data(), tail.size())) {
        why = failed("writing");
        return 1;
    }

    // The headers the payload changes, then the sum over what they became.
    Elf64_Phdr p = seg;
    p.p_filesz = p.p_memsz = payload;
    memcpy(head.data() + stub.eh.e_phoff + static_cast<size_t>(stub.payloadPh) * sizeof p, &p,
        sizeof p);
    Elf64_Ehdr eh = stub.eh;
    eh.e_shoff += delta;
    memcpy(head.data(), &eh, sizeof eh);
    unsigned char word2[4];
    putLe32(word2, static_cast<uint32_t>(len2));
    ImageSum sum;
    imageSumPrefix(sum, head.data(), head.size(), 0, stub.checkField);
    imageSumAdd(sum, one.data(), 4);
    imageSumAdd(sum, one.data() + 4 + len1, one.size() - 4 - len1);
    imageSumAdd(sum, word2, 4);
    imageSumEnd(sum, head.data() + stub.checkField);
    if (!pwriteAll(fd, head.data(), head.size(), 0) || !pwriteAll(fd, word2, 4, off + one.size())) {
        why = failed("writing");
        return 1;
    }
    return 0;
}

}  // namespace ship
