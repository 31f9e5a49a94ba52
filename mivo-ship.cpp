// mivo-ship: makes an installer from a stub kit and a product tree, and inspects an
// installer as data, running nothing of it.
//
//   mivo-ship make [--arch ARCH] [--level 0-12] [--threads N] [--strict] [--stubs DIR] TREE OUT
//   mivo-ship info FILE | list FILE | check FILE
//   mivo-ship extract FILE DIR [PATH...] | compare FILE DIR
//
// It starts no other program. A kit is a folder per architecture holding installer-stub
// (the installer with an empty payload) and that architecture's mivo; the kits are found
// beside the tool itself, in lib/mivo-ship/STUBS of its prefix, which a build folder
// mirrors, so that the installed tool and the built one work alike.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/selfcheck.h"
#include "libc/utils/fd.h"
#include "libc/utils/writeall.h"
#include "mivo.h"
#include "mx_version.h"
#include "ship/ship_archive.h"
#include "ship/ship_elf.h"
#include "ship/ship_gzip.h"
#include "ship/ship_image.h"
#include "ship/ship_pack.h"
#include "ship/ship_tree.h"
#include "utils/mivo_utils.h"

namespace {

constexpr char kUsage[] =
    "usage: mivo-ship make [--arch x86_64|aarch64] [--level 0-12] [--threads N] [--strict]\n"
    "                      [--stubs DIR] TREE OUT\n"
    "       mivo-ship info FILE\n"
    "       mivo-ship list FILE\n"
    "       mivo-ship check FILE\n"
    "       mivo-ship extract FILE DIR [PATH...]\n"
    "       mivo-ship compare FILE DIR\n";

constexpr char kHelp[] =
    "Makes an installer of the product tree TREE (the folder that holds marrowdex/) as OUT,\n"
    "and shows, checks and unpacks an installer without running it.\n"
    "\n"
    "  make      pack TREE/marrowdex and fill the kit's installer-stub with it and mivo\n"
    "  info      the stub's version and architecture, the members, the product's version\n"
    "  list      one line per entry: mode size path\n"
    "  check     the self-check, both members and every entry; exit 1 naming the first fault\n"
    "  extract   the archive's paths, all or those named, into DIR, which must not exist\n"
    "  compare   name each file of the archive that differs in the installed tree DIR\n"
    "\n"
    "  --arch ARCH     the kit to fill: x86_64 or aarch64 (default: this tool's own)\n"
    "  --level N       libdeflate's compression level, 0 to 12 (default 12)\n"
    "  --threads N     compress on N threads, 1 to 8 (default: the processors, at most 8)\n"
    "  --strict        make the tree's warnings errors\n"
    "  --stubs DIR     take the kits from DIR/ARCH instead of lib/mivo-ship/STUBS\n"
    "      --help      show this text and exit\n"
    "      --version   show the version and exit\n";

constexpr int kDeflateMaxRatio = 1032;  // the most that deflate inflates one byte to

// Returns 1, the status of work that failed, so that a verb reports and leaves in one statement;
// usageError gives 2 for a command line that cannot be understood.
int fail(const std::string &msg)
{
    fprintf(stderr, "mivo-ship: %s\n", msg.c_str());
    return 1;
}

int usageError(const std::string &msg)
{
    fprintf(stderr, "mivo-ship: %s\n%sTry 'mivo-ship --help' for more information.\n", msg.c_str(),
        kUsage);
    return 2;
}

// Reads the file at path into out, which is given the size that fstat reports and then filled by
// as many reads as that takes. An empty file gives an empty out and true. On failure why holds the
// path and the reason, and out may be partly filled.
bool readWhole(const std::string &path, std::vector<unsigned char> &out, std::string &why)
{
    mxutil::Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes before out is full means that the file shrank after fstat. errno says
        // nothing in that case, so the message names the change itself.
        if (n <= 0) {
            why = path + ": " + (n ? strerror(errno) : "changed size while read");
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// --- Kits ---

struct Kit {
    std::string dir;
    std::vector<unsigned char> stubBytes, mivoBytes;
    ship::ElfFile stub, mivo;
};

// STUBS beside this program: PREFIX/lib/mivo-ship/STUBS for PREFIX/bin/mivo-ship, which
// the build folder mirrors for its own bin/mivo-ship.
std::string defaultStubs()
{
    // readlink adds no NUL, so one byte of the buffer is held back for the one written below.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    // Two cuts at the last slash: "/opt/x/bin/mivo-ship" becomes "/opt/x/bin", then "/opt/x". For
    // "/bin/mivo-ship" the prefix ends up empty and the result is "/lib/mivo-ship/STUBS".
    dir.resize(dir.rfind('/'));                                            // PREFIX/bin
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));  // PREFIX
    return dir + "/lib/mivo-ship/STUBS";
}

// Loads both programs of the kit for arch and holds them against each other, so that make starts
// only from a matching pair. The first test that fails sets why and ends the load; kit may be
// partly filled by then, and make gives up on it.
bool loadKit(const std::string &stubs, const std::string &arch, Kit &kit, std::string &why)
{
    kit.dir = stubs + "/" + arch;
    std::string w;
    if (!readWhole(kit.dir + "/installer-stub", kit.stubBytes, why) ||
        !readWhole(kit.dir + "/mivo", kit.mivoBytes, why))
        return false;
    // readElf and checkStub report into w, since their text lacks the file's name; why is then put
    // together with it.
    if (!ship::readElf(kit.stubBytes.data(), kit.stubBytes.size(), kit.stub, w)) {
        why = kit.dir + "/installer-stub: " + w;
        return false;
    }
    if (!ship::readElf(kit.mivoBytes.data(), kit.mivoBytes.size(), kit.mivo, w)) {
        why = kit.dir + "/mivo: " + w;
        return false;
    }
    // The folder's name alone proves nothing: both files must carry the architecture in their own
    // headers.
    if (kit.stub.arch != arch || kit.mivo.arch != arch) {
        why = "the kit " + kit.dir + " is not for " + arch + ": its stub is for " + kit.stub.arch +
              ", its mivo for " + kit.mivo.arch;
        return false;
    }
    const std::string tail = " for Linux " + arch;
    // Stub and mivo must carry the same non-empty version string, and it must end in, for
    // instance, " for Linux x86_64". The size test has to come before the compare, because size()
    // - tail.size() would wrap around for a shorter string.
    if (kit.stub.ident.empty() || kit.stub.ident != kit.mivo.ident ||
        kit.stub.ident.size() < tail.size() ||
        kit.stub.ident.compare(kit.stub.ident.size() - tail.size(), tail.size(), tail) != 0) {
        why = "the kit " + kit.dir + " mixes builds: its stub says \"" + kit.stub.ident +
              "\", its mivo \"" + kit.mivo.ident + "\"";
        return false;
    }
    if (!ship::checkStub(kit.stub, w)) {
        why = kit.dir + "/installer-stub: " + w;
        return false;
    }
    return true;
}

// --- make ---

struct MakeArgs {
    std::string arch = MX_ARCH, stubs, tree, out;
    // threads 0 stands for "not given"; --threads cannot produce it, since its range starts at 1.
    int level = 12, threads = 0;
    bool strict = false;
};

// Takes s only when all of it is a number from lo to hi; *v keeps its old value otherwise.
bool parseNumber(const char *s, int lo, int hi, int *v)
{
    char *end;
    errno = 0;
    long n = strtol(s, &end, 10);
    // For an empty s strtol gives 0 with *end already at the NUL, so only the !*s test refuses it.
    // "12x" is caught by *end, and a number too large for long by errno, which is why errno is
    // cleared first.
    if (!*s || *end || errno || n < lo || n > hi)
        return false;
    *v = static_cast<int>(n);
    return true;
}

// Reads the options, then loads the kit and checks the tree, and only then creates a file, so that
// a refusal up to there leaves the disk as it was. av starts after the verb. Returns 0, 1 when
// nothing was made, or 2 for a usage error.
int make(int ac, char **av)
{
    MakeArgs a;
    std::vector<std::string> rest;
    for (int i = 0; i < ac; i++) {
        std::string opt = av[i], value;
        const size_t eq = opt.find('=');
        // An option takes its value from the next argument or after "=": "--level=9" is cut at
        // index 7 into "--level" and "9". An operand such as "a=b" stays whole because it does not
        // begin with "--". "--strict=x" counts as taking a value and is therefore refused below as
        // unknown.
        const bool takes = opt == "--arch" || opt == "--level" || opt == "--threads" ||
                           opt == "--stubs" || (opt.rfind("--", 0) == 0 && eq != std::string::npos);
        if (takes) {
            if (eq != std::string::npos) {
                value = opt.substr(eq + 1);
                opt.resize(eq);
            } else if (i + 1 < ac) {
                value = av[++i];
            } else {
                return usageError("option " + opt + " needs a value");
            }
        }
        if (opt == "--arch")
            a.arch = value;
        else if (opt == "--stubs")
            a.stubs = value;
        else if (opt == "--level") {
            if (!parseNumber(value.c_str(), 0, 12, &a.level))
                return usageError("--level takes 0 to 12, not " + value);
        } else if (opt == "--threads") {
            if (!parseNumber(value.c_str(), 1, ship::kMaxThreads, &a.threads))
                return usageError("--threads takes 1 to 8, not " + value);
        } else if (opt == "--strict" && !takes)
            a.strict = true;
        else if (opt == "--")
            rest.insert(rest.end(), av + i + 1, av + ac), i = ac;
        else if (opt.size() > 1 && opt[0] == '-')
            return usageError("unknown option " + opt);
        else
            rest.push_back(opt);
    }
    // Operands may stand before, between or after the options, and after "--" each argument is
    // one, even with a leading dash; the count can only be judged once all are read.
    if (rest.size() != 2)
        return usageError("make takes a tree and an output file");
    if (a.arch != "x86_64" && a.arch != "aarch64")
        return usageError("--arch takes x86_64 or aarch64, not " + a.arch);
    // sysconf gives -1 when it cannot tell; clamp turns that into 1 thread, and a machine with 64
    // processors gets kMaxThreads.
    if (!a.threads) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        a.threads = static_cast<int>(std::clamp(n, 1L, static_cast<long>(ship::kMaxThreads)));
    }
    a.tree = rest[0];
    a.out = rest[1];

    Kit kit;
    std::string why;
    if (!loadKit(a.stubs.empty() ? defaultStubs() : a.stubs, a.arch, kit, why))
        return fail(why + "; nothing made");
    if (!ship::checkTree(a.tree, a.strict))
        return fail(std::string(a.strict ? "the tree has errors or warnings (--strict)"
                                         : "the tree has errors") +
                    "; nothing made");

    // The installer appears under its name only once it is whole.
    const std::string part = a.out + ".part";
    // O_TRUNC takes over a .part file left by an interrupted run. The mode stays private to the
    // owner until the image is whole.
    mxutil::Fd fd{open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700)};
    if (fd.fd < 0)
        return fail(part + ": " + strerror(errno));
    const ship::MakeSettings settings{a.level, a.threads};
    const std::string tree = a.tree;
    // makeImage writes through the open descriptor and calls the lambda for the archive member, so
    // the tree is packed straight into the image's GzipWriter.
    int rc = ship::makeImage(
        kit.stub, kit.mivoBytes.data(), kit.mivoBytes.size(),
        [&](ship::GzipWriter &w) { return ship::packTree(tree, w); }, settings, fd.fd, why);
    // The order matters: fchmod needs the descriptor open and, unlike the mode given to open, is
    // not cut by the umask; close comes before rename so that a write error reported late still
    // keeps the file from getting its final name.
    if (rc == 0 &&
        (fchmod(fd.fd, 0755) != 0 || fd.close() != 0 || rename(part.c_str(), a.out.c_str()) != 0)) {
        why = a.out + ": " + strerror(errno);
        rc = 1;
    }
    // Every failure after the open comes through here, so no partial file stays behind and an
    // older OUT keeps its contents. why may be empty, in which case only "nothing made" is
    // printed.
    if (rc) {
        unlink(part.c_str());
        if (!why.empty())
            fprintf(stderr, "mivo-ship: %s\n", why.c_str());
        return fail("nothing made");
    }
    return 0;
}

// --- Reading an installer ---

struct Member {
    // Points into the map of the Image that holds it, just past the member's length word, and is
    // valid only as long as that Image lives.
    const unsigned char *data = nullptr;
    size_t len = 0;
};

// An installer or a bare archive, mapped read-only: mapping for reading works on a
// noexec mount and on a file of mode 0444.
struct Image {
    std::string path;
    unsigned char *map = nullptr;
    size_t size = 0;
    int fd = -1;
    bool installer = false;
    ship::ElfFile elf;
    Member member[2];  // a bare archive has none

    // Releases whatever openImage got hold of, so its early returns need no cleanup. A copy would
    // release the same map and descriptor twice: hand an Image on by reference.
    ~Image()
    {
        if (map)
            munmap(map, size);
        if (fd >= 0)
            close(fd);
    }
};

// Puts a little-endian word together byte by byte, so p needs no alignment. The casts come before
// the shifts because a byte of 128 or more shifted by 24 would not fit an int.
uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Opens path; for an installer finds its members through the payload segment's program
// header and the length words. False with why for anything else than an installer or,
// when bareOk, a bare archive.
bool openImage(const std::string &path, Image &im, bool bareOk, std::string &why)
{
    im.path = path;
    im.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (im.fd < 0 || fstat(im.fd, &st) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    im.size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0. An empty file keeps a null map, and the size tests below keep it
    // from being looked at.
    if (im.size) {
        void *m = mmap(nullptr, im.size, PROT_READ, MAP_PRIVATE, im.fd, 0);
        if (m == MAP_FAILED) {
            why = path + ": " + strerror(errno);
            return false;
        }
        im.map = static_cast<unsigned char *>(m);
    }
    if (im.size >= 4 && memcmp(im.map, "\177ELF", 4) == 0) {
        im.installer = true;
        if (!ship::readElf(im.map, im.size, im.elf, why)) {
            why = path + ": " + why;
            return false;
        }
        const Elf64_Phdr &seg = im.elf.ph[static_cast<size_t>(im.elf.payloadPh)];
        // Written as a subtraction because the sum of two values from the file could wrap around.
        // With 120000 bytes, an offset of 100000 and a segment of 50000, only 20000 are left and
        // the file is refused.
        if (seg.p_offset > im.size || seg.p_filesz > im.size - seg.p_offset) {
            why = path + ": the file is cut short: it has " + std::to_string(im.size) +
                  " bytes and needs " + std::to_string(seg.p_offset + seg.p_filesz);
            return false;
        }
        // The payload is two members in a row, each a 4-byte little-endian length followed by that
        // many bytes, with the length word on a multiple of 4 from the payload's start.
        const unsigned char *p = im.map + seg.p_offset;
        const size_t extent = seg.p_filesz;
        size_t end = 0;
        for (int i = 0; i < 2; i++) {
            // Rounds up to a multiple of 4: a first member of 18 bytes ends at 4 + 18 = 22, so the
            // next length word is at 24. The rounding may pass the payload's end, hence at >
            // extent is tested before the subtraction.
            const size_t at = (end + 3) & ~size_t{3};
            if (at > extent || extent - at < 4) {
                why = path + ": " +
                      (extent ? "the length word of member " + std::to_string(i + 1) +
                                    " lies outside the payload"
                              : std::string("its payload is empty: a stub, not an installer"));
                return false;
            }
            const size_t len = le32(p + at);
            // 18 bytes are the least a gzip member can have, a 10-byte header and an 8-byte
            // trailer. Later code counts on this lower bound when it reads the trailer from the
            // member's end.
            if (len < 18 || len > extent - at - 4) {
                why = path + ": the length word of member " + std::to_string(i + 1) +
                      " is damaged (" + std::to_string(len) + ")";
                return false;
            }
            im.member[i] = {p + at + 4, len};
            end = at + 4 + len;
        }
        // The second member must end exactly at the payload's end, without padding; otherwise
        // bytes that belong to no member would go unnoticed.
        if (end != extent) {
            why = path + ": " + std::to_string(extent - end) + " bytes follow member 2";
            return false;
        }
        return true;
    }
    // The size is tested first because a short file, or an empty one with its null map, must not
    // reach memcmp.
    if (bareOk && im.size >= kMagicWidth &&
        (memcmp(im.map, kMagicModes, kMagicWidth) == 0 ||
            memcmp(im.map, kMagicPlain, kMagicWidth) == 0))
        return true;
    why = path + (bareOk ? ": neither an installer nor a mivo archive" : ": not an installer");
    return false;
}

// The archive's bytes from an installer's member 2 or from a bare archive.
struct ArchiveStream {
    // The reader works on bytes it is given by pointer: those of the Image, or wrapped. Both must
    // stay in place and unchanged while it is in use.
    std::unique_ptr<ship::MemberReader> member;
    std::vector<unsigned char> wrapped;  // a bare archive, as a stored gzip member
};

// A gzip member that stores data as it is, so that a bare archive reads through the same
// walk as a member. Stored blocks hold at most 65535 bytes each.
std::vector<unsigned char> storedMember(const unsigned char *data, size_t len)
{
    std::vector<unsigned char> out(std::begin(ship::kGzipHeader), std::end(ship::kGzipHeader));
    size_t at = 0;
    // The loop runs once even for len 0, because a deflate stream needs a final block. 70000 bytes
    // give a block of 65535 and a last one of 4465.
    do {
        const size_t n = std::min<size_t>(len - at, 65535);
        // A stored block's head: the final flag with type 0, the length in little-endian order,
        // then its complement. For 4465 (0x1171) in the last block that is 01 71 11 8E EE.
        const unsigned char h[5] = {static_cast<unsigned char>(at + n == len),
            static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
        out.insert(out.end(), h, h + 5);
        out.insert(out.end(), data + at, data + at + n);
        at += n;
    } while (at < len);
    // The gzip trailer: the CRC-32 of the data, then its length, both with the low byte first, as
    // the MemberReader expects of a member.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(len)));
    for (uint32_t v : {crc, static_cast<uint32_t>(len)})
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// Sets up s to read the archive of im from its beginning and returns the reader that s owns. The
// reference is good only while both im and s live; each pass over the archive takes a fresh
// ArchiveStream.
ship::MemberReader &archiveOf(const Image &im, ArchiveStream &s)
{
    if (im.installer) {
        s.member = std::make_unique<ship::MemberReader>(im.member[1].data, im.member[1].len);
    } else {
        s.wrapped = storedMember(im.map, im.size);
        s.member = std::make_unique<ship::MemberReader>(s.wrapped.data(), s.wrapped.size());
    }
    return *s.member;
}

// --- list ---

int runLoop(const Image &im, int extract, const mivoObserver *observer);

// One line of the listing: "mode size path", "-> target" for a symbolic link, "link to
// target" for a hard link; mode "---" where the record carries none.
void listLine(
    EntryKind kind, int mode, uint64_t size, const std::string &path, const std::string &target)
{
    char m[4] = "---";
    // The mask keeps the text to three octal digits, which with the NUL fill m exactly: 04755 is
    // shown as "755".
    if (mode >= 0)
        snprintf(m, sizeof m, "%03o", mode & 0777);
    std::string line = std::string(m) + " " + std::to_string(size) + " " + ship::shownName(path);
    if (kind == EntryKind::symlink)
        line += " -> " + ship::shownName(target);
    else if (kind == EntryKind::hardlink)
        line += " link to " + ship::shownName(target);
    puts(line.c_str());
}

// Prints one line per entry, by one of two ways that depend on the kind of archive. Lines appear
// as records are read, so those before a fault are already out when the failure is reported.
int list(const std::string &file)
{
    Image im;
    std::string why;
    if (!openImage(file, im, true, why))
        return fail(why);
    // The map may be compared without a size test: openImage accepts a bare archive only when it
    // holds at least kMagicWidth bytes.
    if (im.installer || memcmp(im.map, kMagicModes, kMagicWidth) == 0) {
        // The extractor's own loop in list mode, which judges every entry as it goes.
        const mivoObserver lines{nullptr,
            [](void *, const mivoEntry *e) {
                listLine(e->kind, e->mode, e->size, e->path, e->target ? e->target : "");
            },
            nullptr};
        return runLoop(im, 0, &lines) ? 1 : 0;
    }
    // The plain variant, which the loop reads only in a run of mivo without -m: the
    // format's own parsers, record by record.
    ArchiveStream s;
    bool modes = false;
    ship::ArchiveVisitor v;
    // Printed at an entry's end and only when the reader passes ok, so that an entry it found bad
    // gets no line. A mode of -1 makes listLine show "---".
    v.end = [&](const ship::ArchiveEntry &e, bool ok) {
        if (ok)
            listLine(e.kind, e.hasMode && modes ? static_cast<int>(e.mode) : -1, e.size, e.path,
                e.target);
    };
    if (!ship::readArchive(archiveOf(im, s), v, &modes, why))
        return fail(file + ": " + why);
    return 0;
}

// --- info and check ---

uint32_t trailerSize(const Member &m) { return le32(m.data + m.len - 4); }

// Inflates a member whole, for its size and its check; the first inflated bytes are kept
// in head.
bool inflateMember(
    const Member &m, uint64_t *size, unsigned char *head, size_t headLen, std::string &why)
{
    // The member is read in pieces of 64 KiB that are thrown away, so its inflated size costs no
    // memory. *size is set even when the result is false, and info prints it beside the damage.
    ship::MemberReader r(m.data, m.len);
    auto buf = std::make_unique<unsigned char[]>(1 << 16);
    size_t n, kept = 0;
    while ((n = r.read(buf.get(), 1 << 16)) > 0) {
        // head may fill over several reads: with headLen 64 and a first piece of 40 bytes, the
        // second gives 24 more. A headLen of 0 leaves head untouched.
        if (kept < headLen) {
            const size_t k = std::min(n, headLen - kept);
            memcpy(head + kept, buf.get(), k);
            kept += k;
        }
    }
    *size = r.total();
    // A stream can stop without an error and still lack its end, so both are asked; the second
    // case has no text of its own.
    if (!r.error().empty() || !r.ended()) {
        why = r.error().empty() ? "it ends early" : r.error();
        return false;
    }
    return true;
}

// Returns null when the image holds, else a text to print: the system's reason when the file could
// not be read, or what checkImageFile named. Needs an Image that openImage accepted as an
// installer, for its payload segment.
const char *selfCheck(const Image &im)
{
    const Elf64_Phdr &seg = im.elf.ph[static_cast<size_t>(im.elf.payloadPh)];
    const char *why = "";
    int rc = checkImageFile(im.fd, seg.p_offset, seg.p_filesz, &why);
    if (rc == kImageHolds)
        return nullptr;
    return rc == kImageUnread ? strerror(errno) : why;
}

// Reports damage instead of stopping at it: once openImage has accepted the layout, every part
// gets its line and the result is 0 even when the self-check fails. check is the verb whose status
// tells.
int info(const std::string &file)
{
    Image im;
    std::string why;
    if (!openImage(file, im, false, why))
        return fail(why);
    printf("stub: %s\n", im.elf.ident.empty() ? "(no version string)" : im.elf.ident.c_str());
    printf("architecture: %s\n", im.elf.arch.c_str());
    const char *names[] = {"mivo", "archive"};
    for (int i = 0; i < 2; i++) {
        uint64_t size;
        unsigned char head[1];
        std::string w;
        bool ok = inflateMember(im.member[i], &size, head, 0, w);
        // The string built for a damaged member lives until this printf returns; its c_str() kept
        // in a variable for later would dangle. The same holds for the lines below that do this.
        printf("member %d (%s): %zu bytes, inflates to %llu%s\n", i + 1, names[i], im.member[i].len,
            static_cast<unsigned long long>(size), ok ? "" : (" (damaged: " + w + ")").c_str());
    }
    ArchiveStream s;
    bool modes = true;
    uint64_t entries = 0;
    std::string version, current;
    ship::ArchiveVisitor v;
    // The data callback is not told which entry its bytes belong to, so begin notes the path for
    // it.
    v.begin = [&](const ship::ArchiveEntry &e) {
        entries++;
        current = e.path;
    };
    v.data = [&](const unsigned char *p, size_t n) {
        // The version may arrive in several pieces and is gathered up to a bound, so a huge file
        // under that name cannot fill the memory.
        if (current == "marrowdex/version" && version.size() < 4096)
            version.append(reinterpret_cast<const char *>(p), std::min<size_t>(n, 4096));
    };
    bool whole = ship::readArchive(archiveOf(im, s), v, &modes, why);
    printf("entries: %llu%s\n", static_cast<unsigned long long>(entries),
        whole ? "" : (" (then: " + why + ")").c_str());
    // Keeps the first line: "2.4\nbuild 7" is cut at 3 to "2.4". Without a newline find gives
    // npos, and min leaves the whole text.
    version.resize(std::min(version.find('\n'), version.size()));
    printf("product version: %s\n",
        version.empty() ? "(no marrowdex/version)" : ship::shownName(version).c_str());
    const char *bad = selfCheck(im);
    printf("self-check: %s\n", bad ? ("fails: " + std::string(bad)).c_str() : "holds");
    return 0;
}

// Runs the extractor's own record loop on the archive of im, which a thread inflates
// into a pipe: extract 1 makes the entries below the working directory, 0 only verifies
// and judges them as list mode does. observer may be null. Returns the loop's result.
int runLoop(const Image &im, int extract, const mivoObserver *observer);

// Goes from the outside in and returns at the first fault: the self-check, the members' places,
// their gzip headers and sizes, the program in member 1, and last the archive's records. The line
// that the file holds is printed only after all of them.
int check(const std::string &file)
{
    // The self-check first, from the file's own headers, before its layout is trusted.
    {
        mxutil::Fd fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        unsigned char magic[4] = {};
        const char *bad = "";
        // Only proven damage ends the check here. A file that cannot be opened or is no ELF file
        // goes on to openImage, which has the fitting message.
        if (fd.fd >= 0 && pread(fd.fd, magic, 4, 0) == 4 && memcmp(magic, "\177ELF", 4) == 0 &&
            checkImageFile(fd.fd, 0, 0, &bad) == kImageDamaged)
            return fail(file + ": the self-check fails: " + bad + " is damaged");
    }
    Image im;
    std::string why;
    if (!openImage(file, im, false, why))
        return fail(why);
    if (const char *bad = selfCheck(im))
        return fail(file + ": the self-check fails: " + bad + " is damaged");
    const char *names[] = {"member 1 (mivo)", "member 2 (the archive)"};
    // Zeroed so that a member 1 shorter than an ELF header leaves zeros behind and fails the magic
    // test below.
    unsigned char elf[sizeof(Elf64_Ehdr)] = {};
    for (int i = 0; i < 2; i++) {
        const Member &m = im.member[i];
        if (memcmp(m.data, ship::kGzipHeader, sizeof ship::kGzipHeader) != 0)
            return fail(
                file + ": " + names[i] + " is damaged: its header differs from the fixed one");
        // A cheap test before inflating. For a member of 1000 bytes a trailer up to 1033031
        // passes, since the division rounds down to 1000; 1033032 gives 1001 and is refused.
        if (trailerSize(m) / kDeflateMaxRatio > m.len)
            return fail(file + ": " + names[i] +
                        " is damaged: its trailer's size is more than deflate makes of its bytes");
        uint64_t size;
        // Only member 1 has its start kept, for the header tests after the loop; the archive's
        // contents are judged by runLoop.
        if (!inflateMember(m, &size, elf, i == 0 ? sizeof elf : 0, why))
            return fail(file + ": " + names[i] + ": " + why);
    }
    ship::ElfFile mivo;
    Elf64_Ehdr eh;
    // Copied instead of cast, since the byte array need not have the alignment of the header.
    memcpy(&eh, elf, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN))
        return fail(file + ": member 1 is no program");
    // The installer and the mivo it carries must be for the same machine, or the packed program
    // could not run where the installer does.
    if (eh.e_machine != im.elf.eh.e_machine)
        return fail(file + ": member 1 is a program for " + ship::archName(eh.e_machine) +
                    ", the installer for " + im.elf.arch);
    // Every entry's checksum and the grammar of the records, as mivo itself reads them.
    if (runLoop(im, 0, nullptr) != 0)
        return fail(file + ": member 2 does not read as mivo reads it (above)");
    printf("%s: holds\n", file.c_str());
    return 0;
}

// --- extract and compare ---

int runLoop(const Image &im, int extract, const mivoObserver *observer)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + strerror(errno));
    // The feeder uses the write end by reference and closes it itself; this thread leaves it alone
    // until the join.
    mxutil::Fd from{p[0]}, to{p[1]};
    // The feeder ends once the archive is out or nobody reads any more: the loop stops at
    // the first fault. Its SIGPIPE is held, so that the write fails instead.
    std::thread feeder([&] {
        // Blocked in this thread only: the signal of a failed write goes to the thread that wrote.
        // writeAll then returns -1 with EPIPE, where the default action would end the whole
        // process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        ArchiveStream s;
        ship::MemberReader &r = archiveOf(im, s);
        auto buf = std::make_unique<unsigned char[]>(1 << 16);
        size_t n;
        while ((n = r.read(buf.get(), 1 << 16)) > 0)
            if (writeAll(to.fd, buf.get(), n) != 0)
                break;
        // Tells damage in the compressed data apart from the loop's own complaint about a stream
        // that ends too soon. When the reader of the pipe left first, error is empty and nothing
        // is printed.
        if (!r.error().empty())
            fprintf(stderr, "mivo-ship: %s: the archive's member: %s\n", im.path.c_str(),
                r.error().c_str());
        // The loop sees the end of its input only once the write end is closed, so this must
        // happen on every way out of the copying.
        to.close();
    });
    const mivoRecords records{from.fd, extract, observer, nullptr};
    int rc = runRecords(&records);
    // Must come before the join: a feeder waiting on a full pipe wakes with an error only when the
    // read end is gone, and the join would otherwise never return.
    from.close();
    feeder.join();
    return rc;
}

// True when path is one of names or lies below one. "marrowdex/bin/" takes "marrowdex/bin" and
// "marrowdex/bin/mivo", but not "marrowdex/binary", whose character after the 13 compared is no
// slash.
bool wanted(const std::string &path, const std::vector<std::string> &names)
{
    for (const std::string &n : names) {
        std::string clean = n;
        // The slashes a shell's completion adds are dropped, but a name that is only "/" keeps
        // one.
        while (clean.size() > 1 && clean.back() == '/')
            clean.pop_back();
        if (path == clean ||
            (path.size() > clean.size() && path.compare(0, clean.size(), clean) == 0 &&
                path[clean.size()] == '/'))
            return true;
    }
    return false;
}

// Makes the new directory dir, works inside it for the length of runLoop, and goes back to the old
// one. What was made before a fault stays there; the result is then 1.
int extract(const std::string &file, const std::string &dir, const std::vector<std::string> &paths)
{
    Image im;
    std::string why;
    if (!openImage(file, im, true, why))
        return fail(why);
    // Comes before mkdir, so a damaged installer leaves no directory behind. A bare archive has no
    // self-check to ask for.
    if (im.installer)
        if (const char *bad = selfCheck(im))
            return fail(file + ": the self-check fails: " + bad + " is damaged; nothing extracted");
    if (mkdir(dir.c_str(), 0777) != 0)
        return fail(dir + ": " +
                    (errno == EEXIST ? "exists already; name a new directory" : strerror(errno)));
    // The loop makes entries relative to the working directory, so the old one is held open as the
    // way back. The archive itself needs no path any more: it is read from the map.
    mxutil::Fd here{open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (here.fd < 0 || chdir(dir.c_str()) != 0)
        return fail(dir + ": " + strerror(errno));
    // Named paths: the loop reads every entry, and makes only those the observer takes.
    struct Wanted {
        // Observers are plain functions with a data pointer, so the lambda cannot capture paths
        // and gets them through this struct. It lives on the stack, which suffices because runLoop
        // joins its thread before it returns.
        const std::vector<std::string> *paths;
    } want{&paths};
    const mivoObserver named{[](void *data, const mivoEntry *e) {
                                 return wanted(e->path, *static_cast<Wanted *>(data)->paths) ? 0
                                                                                             : 1;
                             },
        nullptr, &want};
    // Without named paths there is no observer, and every entry is made.
    int rc = runLoop(im, 1, paths.empty() ? nullptr : &named);
    if (fchdir(here.fd) != 0)
        return fail(std::string("cannot return: ") + strerror(errno));
    return rc ? 1 : 0;
}

// Walks the archive and looks up each entry in dir, so files that exist only in dir are not
// mentioned. Returns 1 when an entry differs or the archive cannot be read, else 0.
int compare(const std::string &file, const std::string &dir)
{
    Image im;
    std::string why;
    if (!openImage(file, im, true, why))
        return fail(why);
    ArchiveStream s;
    bool modes = true;
    int differ = 0;
    const std::string top = "marrowdex/";
    auto report = [&](const std::string &name, const char *what) {
        printf("%s: %s\n", ship::shownName(name).c_str(), what);
        differ++;
    };
    ship::ArchiveVisitor v;
    v.end = [&](const ship::ArchiveEntry &e, bool) {
        // Installed files lie directly in dir, without the archive's top folder: with dir
        // "/opt/m", "marrowdex/bin/mivo" is looked for as "/opt/m/bin/mivo" and reported as
        // "bin/mivo". Entries outside that folder are passed over.
        if (e.path.compare(0, top.size(), top) != 0)
            return;
        const std::string name = e.path.substr(top.size()), path = dir + "/" + name;
        struct stat st;
        // lstat, not stat: a symbolic link in the place of a file must count as a difference, not
        // be followed to a file that happens to match.
        if (lstat(path.c_str(), &st) != 0)
            return report(name, "missing");
        if (e.kind == EntryKind::symlink) {
            char t[1024];
            ssize_t n = readlink(path.c_str(), t, sizeof t);
            // readlink adds no NUL, so the target is built from its length; n < 0 is tested before
            // that length is used.
            if (!S_ISLNK(st.st_mode) || n < 0 || e.target != std::string(t, static_cast<size_t>(n)))
                report(name, "differs");
            return;
        }
        if (!S_ISREG(st.st_mode))
            return report(name, "differs");
        // A hard link is right when both names lead to the same file, that is, the same inode on
        // the same device. A separate copy with equal contents counts as different.
        if (e.kind == EntryKind::hardlink) {
            struct stat o;
            const std::string other =
                dir + "/" + e.target.substr(std::min(top.size(), e.target.size()));
            if (lstat(other.c_str(), &o) != 0 || o.st_ino != st.st_ino || o.st_dev != st.st_dev)
                report(name, "differs");
            return;
        }
        // Size and mode come first because they need no reading; the checksum is taken only of
        // files that agree so far.
        if (static_cast<uint64_t>(st.st_size) != e.size ||
            (e.hasMode && (st.st_mode & 0777) != e.mode))
            return report(name, "differs");
        // Asked beforehand so that a file this user may not read is reported as such and not as
        // one with other contents.
        if (access(path.c_str(), R_OK) != 0)
            return report(name, "cannot be read");
        if (adler32_file(path.c_str()) != e.sum)
            report(name, "differs");
    };
    if (!ship::readArchive(archiveOf(im, s), v, &modes, why))
        return fail(file + ": " + why);
    return differ ? 1 : 0;
}

}  // namespace

// Hands the arguments after the verb to its function and returns that function's status: 0 for
// success, 1 for a failure or a difference, 2 for a usage error. --help and --version count only
// in the place of the verb.
int main(int ac, char **av)
{
    if (ac >= 2 && !strcmp(av[1], "--help")) {
        fputs(kUsage, stdout);
        fputs("\n", stdout);
        fputs(kHelp, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (ac >= 2 && !strcmp(av[1], "--version")) {
        puts("mivo-ship " MX_VERSION " for Linux " MX_ARCH);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (ac < 2)
        return usageError("a verb is needed");
    const std::string verb = av[1];
    const int n = ac - 2;
    char **args = av + 2;
    int rc;
    if (verb == "make")
        rc = make(n, args);
    else if ((verb == "info" || verb == "list" || verb == "check") && n != 1)
        return usageError(verb + " takes one file");
    else if (verb == "info")
        rc = info(args[0]);
    else if (verb == "list")
        rc = list(args[0]);
    else if (verb == "check")
        rc = check(args[0]);
    else if (verb == "extract" && n >= 2)
        rc = extract(args[0], args[1], std::vector<std::string>(args + 2, args + n));
    else if (verb == "compare" && n == 2)
        rc = compare(args[0], args[1]);
    else if (verb == "extract" || verb == "compare")
        return usageError(verb + (verb == "extract" ? " takes a file, a new directory and paths"
                                                    : " takes a file and a directory"));
    else
        return usageError("unknown verb " + verb);
    // Output to a full disk may fail only when the buffer is flushed, so it is flushed while the
    // status can still change. A failure already in rc keeps its own status and message.
    if (fflush(stdout) != 0 && rc == 0)
        return fail(std::string("standard output: ") + strerror(errno));
    return rc;
}
