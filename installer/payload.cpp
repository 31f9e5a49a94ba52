// The installer's payload: the checks of the image that carries it and the unpacking of
// one member into the temporary directory.
#include "installer/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "installer/progress.h"
#include "installer/report.h"
#include "installer/selfcheck.h"
#include "installer/space.h"
#include "libc/utils/fd.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/utils.h"
#include "libc/utils/writeall.h"

// The payload mivo-ship placed in the image. It fills the last loaded segment, whose
// program header says where it ends.
extern "C" const unsigned char mx_payload[];

using namespace installer;

namespace {

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes len bytes of the image from data to fd, a window at a time (stopping early once a
// signal has been caught), and gives the pages
// of each written window back to the system: once touched they would stay resident, and
// the installer's footprint would grow with its payload. Only whole pages inside the
// range are dropped; they hold nothing but payload, which the program never changes, so
// a later touch reads them back from the file.
bool writeFromImage(int fd, const unsigned char *data, size_t len)
{
    constexpr size_t kWindow = 1 << 20;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    uintptr_t dropped = (base + page - 1) & ~(page - 1);
    for (size_t off = 0; off < len;) {
        size_t n = std::min(kWindow, len - off);
        if (writeAll(fd, data + off, n) != 0)
            return false;
        if (caught)
            return true;  // the caller ends the run, once the file is closed
        off += n;
        uintptr_t end = (base + off) & ~(page - 1);
        if (end > dropped) {
            madvise(reinterpret_cast<void *>(dropped), end - dropped, MADV_DONTNEED);
            dropped = end;
        }
    }
    return true;
}

// The payload's segment, found through the program headers before anything is read.
PayloadSegment payload;

// Reads a line of /proc/self/maps, "lo-hi perms offset major:minor inode   name": the
// mapping's bounds, the inode and where the name starts (at the line end when it has
// none). False for a line of another shape. No scanf: its engine would be the largest
// part of a static installer.
bool parseMapsLine(
    char *line, unsigned long *lo, unsigned long *hi, unsigned long *inode, char **name)
{
    char *p;
    *lo = strtoul(line, &p, 16);
    if (p == line || *p != '-')
        return false;
    char *q = p + 1;
    *hi = strtoul(q, &p, 16);
    if (p == q || *p != ' ')
        return false;
    for (int field = 0; field < 3; field++) {  // perms, offset, device
        while (*p == ' ')
            p++;
        if (!*p || *p == '\n')
            return false;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    while (*p == ' ')
        p++;
    q = p;
    *inode = strtoul(q, &p, 10);
    if (p == q)
        return false;
    while (*p == ' ')
        p++;
    *name = p;
    return true;
}

// Opens the file that backs the payload's mapping, as /proc/self/maps names it: the
// installer's own file however it was started, through the dynamic loader as well. -1
// when there is no such file, or another one now has its name.
int openMappedFile(struct stat &st)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return -1;
    const auto at = reinterpret_cast<uintptr_t>(mx_payload);
    char line[PATH_MAX + 128];
    int fd = -1;
    while (fgets(line, sizeof line, maps)) {
        unsigned long lo, hi, inode;
        char *name;
        if (!parseMapsLine(line, &lo, &hi, &inode, &name) || at < lo || at >= hi)
            continue;
        chomp(name);
        if (name[0] == '/' && (fd = open(name, O_RDONLY | O_CLOEXEC)) >= 0 &&
            (fstat(fd, &st) != 0 || st.st_ino != inode)) {
            close(fd);
            fd = -1;
        }
        break;
    }
    fclose(maps);
    return fd;
}

// Closes fd now and empties it; close's result counts (a file system may report only
// there that the data did not arrive).
int closeHeld(int &fd) { return close(std::exchange(fd, -1)); }

// What unpack_member holds open. A failure or a signal ends the run through exit or the
// signal's own action, which run no destructor: everything is closed before the report,
// so that the removal of the temporary directory finds free every descriptor it may need
// (under a low limit it needs them all).
struct Held {
    int compressed = -1, inflated = -1;
    gzFile gz = nullptr;

    void closeAll()
    {
        if (gz)
            gzclose_r(std::exchange(gz, nullptr));  // gzclose would link zlib's compressor too
        for (int *fd : {&compressed, &inflated})
            if (*fd >= 0)
                closeHeld(*fd);
    }
    [[noreturn]] void fail(int line, const char *object)
    {
        const int e = errno;
        closeAll();
        errno = e;
        stopPerror(line, object);
    }
    // A signal that came meanwhile ends the run, with nothing left open.
    void checkSignal()
    {
        if (caught) {
            closeAll();
            installer::checkSignal();
        }
    }
};

[[noreturn]] void damaged() { stop("installer: the installer file is damaged; fetch it again\n"); }

}  // namespace

namespace installer {

// A file cut short (an interrupted download) holds less than the payload: the first read
// past its end would kill the process, so its length is compared first. Then the
// self-check, read from the file: the memory image is not what was shipped, since the C
// library changes it before main. Without /proc the name the program was started by
// serves, unless a loader started it; without either the check is skipped, and says so.
void checkImage()
{
    if (!findPayloadSegment(mx_payload, payload))
        damaged();
    struct stat st;
    mxutil::Fd self{openMappedFile(st)};
    if (self.fd < 0) {
        const char *name = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        const bool direct = reinterpret_cast<const void *>(getauxval(AT_PHDR)) == payload.phdr;
        if (direct && name && (self.fd = open(name, O_RDONLY | O_CLOEXEC)) >= 0 &&
            fstat(self.fd, &st) != 0)
            self.close();
    }
    if (self.fd < 0) {
        fputs("installer: cannot find the installer file: its self-check is skipped\n", stderr);
        return;
    }
    const auto need = static_cast<off_t>(payload.segOffset + payload.segSize);
    if (st.st_size < need)
        stop("installer: the installer file is cut short: it has %jd bytes and needs %jd; fetch it "
             "again\n",
            static_cast<intmax_t>(st.st_size), static_cast<intmax_t>(need));
    const char *why;
    int rc = checkImageFile(self.fd, payload.segOffset, payload.segSize, &why);
    if (rc == kImageDamaged)
        damaged();
    if (rc == kImageUnread)
        fprintf(stderr,
            "installer: cannot read the installer file (%s): its self-check is skipped\n",
            strerror(errno));
}

// Checks that each length word, and the word after it, lies inside the payload, that the
// members fill it exactly and each begins as the build writes a member; a damaged word
// would otherwise send the reader outside the image.
void checkPayload(Member (&m)[2])
{
    const size_t extent = payload.size;
    size_t end = 0;
    for (Member &member : m) {
        const size_t at = (end + 3) & ~size_t{3};
        if (at > extent || extent - at < 4)
            damaged();
        const uint32_t len = le32(mx_payload + at);
        // a gzip header and trailer alone take 18 bytes
        if (len < 18 || len > extent - at - 4 ||
            memcmp(mx_payload + at + 4, "\x1f\x8b\x08\x00", 4) != 0)
            damaged();
        member = {mx_payload + at + 4, len};
        // A trailer that claims more than deflate can make of the member is damage, not
        // a size to find room for.
        uint64_t inflated;
        if (!inflatedSize(len, trailerSize(member.data, len), &inflated))
            damaged();
        end = at + 4 + len;
    }
    if (end != extent)
        damaged();
}

}  // namespace installer

int unpack_member(const char *name, const unsigned char *data, int len, const char *dir)
{
    char zz[kLine], file[kLine];
    if (snprintf(zz, sizeof zz, "%s/%s.zz", dir, name) >= static_cast<int>(sizeof zz) ||
        snprintf(file, sizeof file, "%s/%s", dir, name) >= static_cast<int>(sizeof file))
        stop("installer: name too long: %s/%s\n", dir, name);
    Held held;
    held.compressed = open(zz, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755);
    if (held.compressed < 0)
        held.fail(kCreateCompressed, zz);
    if (len < 0 || !writeFromImage(held.compressed, data, static_cast<size_t>(len)))
        held.fail(kWriteCompressed, zz);
    held.checkSignal();
    if (closeHeld(held.compressed) != 0)
        held.fail(kWriteCompressed, zz);
    held.gz = gzopen(zz, "rb");
    if (!held.gz)
        held.fail(kOpenCompressed, zz);
    gzbuffer(held.gz, 1 << 16);
    held.inflated = open(file, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755);
    if (held.inflated < 0)
        held.fail(kCreateInflated, file);
    char buf[8192];
    int n;
    while ((n = gzread(held.gz, buf, sizeof buf)) > 0) {
        if (writeAll(held.inflated, buf, static_cast<size_t>(n)) != 0)
            held.fail(kWriteInflated, file);
        held.checkSignal();
        progressAdd(static_cast<uint64_t>(n));
    }
    int zerr = Z_OK;
    gzerror(held.gz, &zerr);
    // A member cut short reads as its end, with the error left in the stream's state; a
    // damaged header makes zlib pass the bytes through as they are (gzdirect). Both are
    // damage; running out of memory is not, and says so.
    if (n < 0 || zerr != Z_OK || gzdirect(held.gz)) {
        if (zerr == Z_MEM_ERROR)
            errno = ENOMEM;
        else if (zerr != Z_ERRNO)
            errno = EIO;
        held.fail(kReadCompressed, file);
    }
    if (closeHeld(held.inflated) != 0)
        held.fail(kWriteInflated, file);
    held.closeAll();
    return smartUnlink(zz);
}
