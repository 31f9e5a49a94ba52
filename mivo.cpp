// mivo: reads an archive stream on standard input and recreates its regular files,
// symbolic links and hard links below the current directory (-i), or verifies and lists
// them without touching anything (-p). Every entry's payload is checked against its
// Adler-32 sum; with -m the stream carries, and files get, their permission bits.
//
// This file holds the command line, the record loop and the entry handlers. The stream
// reader is utils/mivo_stream, where entries go utils/mivo_root, the removal of a
// half-made entry on a signal utils/mivo_cleanup, and the fields of the format
// utils/mivo_format. main (mivo_start.cpp) only calls mivo_main (mivo.h), as the harnesses
// do.
#include "mivo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "libc/utils/fd.h"
#include "libc/utils/getopt.h"
#include "libc/utils/lines.h"
#include "libc/utils/utils.h"
#include "libc/utils/which.h"
#include "libc/utils/xalloc.h"
#include "mx_version.h"
#include "utils/mivo_cleanup.h"
#include "utils/mivo_format.h"
#include "utils/mivo_model.h"
#include "utils/mivo_stream.h"
#include "utils/mivo_tree.h"
#include "utils/mivo_utils.h"

// The run's options, set by main from the command line and read by every entry handler.
struct opts {
    unsigned quiet : 1;      // -q: no progress lines, no "skipped" notes
    unsigned doModes : 1;    // -m: mode variant; files get their archived mode
    unsigned echo : 1;       // -e: link paths also on standard output
    unsigned force : 1;      // -f: remove what blocks a link, then retry
    unsigned bp_tuple : 1;   // -B: every record goes to the tuple handler
    unsigned hardlinks : 1;  // -H
    unsigned key2path : 1;   // -K: write mode only
    int mode;                // a Mode
    char newline;            // ends a link's progress line: '\n', or '\r' with -r
    char **more;             // names of -a and -A, a line array
    char *prefix;            // -P: printed before each path in progress lines
    void *sent;
    int recurse;  // 0 with -l
    char **missing;
    uint64_t todo;  // -b
    uint64_t done;  // regular-file payload bytes read so far
};
struct opts *opts;

// The values of opts->mode.
enum Mode : int { kModeNone = 0, kModeExtract = 1, kModeWrite = 2, kModeList = 3 };

namespace {

using mivo::Found;

// What the record loop found at the start of a record.
enum Kind { kEntry, kEnd, kNext, kError, kBroken };

struct Record {
    char path[kMaxName + 1];
    size_t len;  // of path, which may hold a NUL byte
    unsigned char typesize[kTypeSizeWidth];
    int code;  // kError: the error number e
};

// The scratch state of one run, shared by the record loop and the entry handlers. It lives
// in static storage: mivo runs on small stacks (ulimit -s 256), and the signal cleanup
// reads the -f replace's temporary name in it.
struct Run {
    mivo::Input in;
    mivo::Tree tree;        // the disk, or in list mode the model of what the entries made
    mivo::Model model;      // list mode's backend
    mivo::Place here;       // where the entry being handled goes, as dispatch located it
    mivo::Place target;     // the target of a hard link
    Record record;          // the record being handled
    char shown[kShownMax];  // the last name shown()
    const mivoObserver *observer = nullptr;
    bool skip = false;       // the observer skips the entry being handled
    bool stdinDone = false;  // nextfile: standard input's names all read
    int next = 1;            // nextfile: the next name of -a and -A
};
Run run;

// name as messages show it: control bytes, C0 and C1, escaped, so that no name can break
// a line or move the cursor. The result lasts until the next call.
const char *shown(const char *name) { return shown_name(name, run.shown); }

// A descriptor of the run's backend, closed through it on every return path.
struct TreeFd {
    int fd = -1;
    TreeFd() = default;
    TreeFd(const TreeFd &) = delete;
    ~TreeFd() { close(); }
    int close() { return fd < 0 ? 0 : run.tree.fs.close(std::exchange(fd, -1)); }
};

// Asks the observer, if any, whether to take the entry e; false skips it.
bool observe(const mivoEntry &e)
{
    run.skip = run.observer && run.observer->entry && run.observer->entry(run.observer->data, &e);
    return !run.skip;
}

// Tells the observer, if any, that the entry e was made.
void observed(const mivoEntry &e)
{
    if (run.observer && run.observer->done)
        run.observer->done(run.observer->data, &e);
}

// An existing file that cannot be read for the comparison is reported as its mapping was
// when the comparison mapped it: under the mapper's name, line 35 for the open, 40 for its
// status, 67 for its bytes.
constexpr char kExistingSource[] = "utils/mmap";

// Reports a failed call for name at line of source, with the system's text for err.
void reportError(int line, const char *name, int err, const char *source = kMivoSource)
{
    errno = err;
    my_perror(source, line, shown(name));
}

// Reports a name (len bytes, which may hold a NUL byte) that leads outside the directory
// or through a link.
void reportUnsafe(const char *name, size_t len)
{
    char buf[kShownMax];
    fprintf(stderr, "Unsafe path in mivo: %s\n", escape_bytes(name, len, buf, sizeof buf));
}

int mkfile(char *file);
int mivo_in(int extract);

// --- Regular files ---

// A regular file in the making. Either new (fd) or, when a regular file of the same size
// was there, that file (old), read alongside the payload. With the entry skipped, neither.
struct FileEntry {
    char *file;  // the archive path, for messages
    uint64_t size = 0;
    TreeFd fd;   // the new file, ours to remove on failure
    TreeFd old;  // the file that was there
    bool existed = false;
    bool same = true;                       // every payload byte so far matched the existing file
    int readErr = 0;                        // why the existing file could not be read
    unsigned sum = 0;                       // running checksum of the payload
    const unsigned char *fields = nullptr;  // the checksum and mode fields after the payload
    size_t nfields = 0;
};

// Removes the file this entry created, if any. It stays the signal handler's to remove
// until it is gone.
int fileFail(FileEntry &e)
{
    if (e.fd.fd >= 0) {
        run.tree.unlink(run.here, run.here.path.leaf);
        mivo::cleanupDisown();
        e.fd.close();
    }
    return 1;
}

// Creates the file, or finds that a regular file of todo bytes is there already (which
// is only compared, never written). False after reporting why neither is so.
bool fileOpen(FileEntry &e, unsigned todo)
{
    const mivo::Place &pl = run.here;
    // A signal between the create and the record would find nothing to remove: it waits.
    mivo::cleanupHold();
    e.fd.fd = mkfile(e.file);
    int err = errno;
    if (e.fd.fd >= 0)
        mivo::cleanupOwn(pl.dir, pl.path.leaf);
    mivo::cleanupRelease();
    if (e.fd.fd >= 0)
        return true;
    // Only a regular file can be the same file: anything else (a directory, a link, a
    // FIFO) would compare as empty, or never answer.
    struct stat st;
    if (err == EEXIST && pl.result == Found::found && run.tree.stat(pl, &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(todo)) {
        e.existed = true;
        if (todo) {
            e.old.fd = run.tree.fs.openAt(
                pl.dir, pl.path.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (e.old.fd < 0 || run.tree.fs.fstat(e.old.fd, &st) != 0) {
                reportError(e.old.fd < 0 ? 35 : 40, e.file, errno, kExistingSource);
                return false;
            }
            e.same = S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(todo);
        }
        return true;
    }
    reportError(802, e.file, err);
    return false;
}

// Reads the payload block by block into the checksum and the new file (or the
// comparison), and keeps what arrived after it: the record's last fields.
bool fileStream(FileEntry &e, unsigned todo)
{
    const size_t tail = kChecksumWidth + (opts->doModes ? kModeWidth : 0);
    uint64_t left = todo;
    const unsigned char *p;
    for (;;) {
        bool last = left + tail <= mivo::kBlock;
        size_t want = last ? left + tail : std::min<uint64_t>(left, mivo::kBlock);
        size_t got = mivo::take(run.in, want, &p);
        size_t data = std::min<uint64_t>(got, left);
        if (data) {
            left -= data;
            opts->done += data;
            e.sum = adler32_run(e.sum, p, data);
            if (e.fd.fd >= 0 &&
                run.tree.fs.write(e.fd.fd, p, static_cast<int>(data)) != static_cast<int>(data)) {
                reportError(822, e.file, errno);
                return false;
            }
            if (e.old.fd >= 0 && e.same && !run.tree.fs.sameBytes(e.old.fd, p, data)) {
                e.same = false;
                e.readErr = errno;
            }
        }
        if (last) {
            e.fields = p + data;
            e.nfields = got - data;
            break;
        }
        if (got < want)
            break;
    }
    if (left) {
        fprintf(stderr, "Premature EOF on %s\n", shown(e.file));
        return false;
    }
    return true;
}

// Checks the checksum field against the payload's sum; a damaged field is never a sum.
// False after reporting what is wrong.
bool checksumMatches(const unsigned char *field, unsigned sum, const char *file, bool allowBad)
{
    uint32_t archived;
    if (!parseChecksum(field, &archived)) {
        fprintf(stderr, "Bad checksum field for %s\n", shown(file));
        return false;
    }
    if (archived != sum && !allowBad) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, archived, shown(file));
        return false;
    }
    return true;
}

// Reads a mode field. False after reporting a damaged one.
bool modeField(const unsigned char *field, const char *file, unsigned *mode)
{
    if (parseMode(field, mode))
        return true;
    fprintf(stderr, "Bad mode for %s\n", shown(file));
    return false;
}

// Checks the checksum field and reads the mode field (mode variant). False after
// reporting what is wrong with them.
bool fileTail(FileEntry &e, unsigned *mode)
{
    if (e.nfields < kChecksumWidth) {
        mivo::shortField(run.in, 831, "chksum read");
        return false;
    }
    if (!checksumMatches(e.fields, e.sum, e.file, getenv("_MX_ALLOW_BAD_CRC") != nullptr))
        return false;
    *mode = 0;
    if (!opts->doModes)
        return true;
    if (e.nfields < kChecksumWidth + kModeWidth) {
        mivo::shortField(run.in, 843, "mode read");
        return false;
    }
    return modeField(e.fields + kChecksumWidth, e.file, mode);
}

// Gives a new file its mode and closes it, or settles what an existing one is worth. False
// after reporting why the entry failed.
bool fileFinish(FileEntry &e, unsigned mode)
{
    if (e.existed) {
        if (e.readErr) {
            reportError(67, e.file, e.readErr, kExistingSource);
            return false;
        }
        if (e.same && (e.old.fd < 0 || run.tree.fs.sameEnd(e.old.fd, e.sum))) {
            if (!opts->quiet)
                fprintf(stderr, "%s existed but contents match, skipped.\n", shown(e.file));
            return true;
        }
        fprintf(stderr, "%s already exists.\n", shown(e.file));
        return false;
    }
    if (e.fd.fd >= 0) {
        run.tree.fs.fileDone(e.fd.fd, e.size, e.sum);
        // Only now, with the payload complete and checked, may others have their bits; the
        // umask and a default ACL limit the open's bits, and fchmod is limited by neither.
        int err =
            run.tree.fs.fchmod(e.fd.fd, opts->doModes ? (mode & 0777) : 0444) == 0 ? 0 : errno;
        // A write that the file system held back (a full quota, a network file system) may
        // fail only here: the file is then not what the archive holds, a failed write like
        // any other. The descriptor is gone whatever close returns.
        if (e.fd.close() != 0 && !err)
            err = errno;
        if (err) {
            reportError(822, e.file, err);
            run.tree.unlink(run.here, run.here.path.leaf);
        }
        mivo::cleanupDisown();
        if (err)
            return false;
    }
    if (!opts->quiet && opts->newline != '\r' && !run.skip)
        fprintf(stderr, "%s%s\n", opts->prefix, shown(e.file));
    return true;
}

// Regular file of todo payload bytes. The file is created (or, when a regular file of
// that size is already there, only compared) and gets its final mode on the open
// descriptor; a failure removes what this entry created.
int in_file(char *file, unsigned todo)
{
    FileEntry e;
    e.file = file;
    e.size = todo;
    mivoEntry seen = {file, EntryKind::file, todo, nullptr, -1};
    if (observe(seen) && !fileOpen(e, todo))
        return 1;
    unsigned mode;
    if (!fileStream(e, todo) || !fileTail(e, &mode))
        return fileFail(e);
    if (!fileFinish(e, mode))
        return 1;
    seen.mode = opts->doModes ? static_cast<int>(mode) : -1;
    if (!run.skip)
        observed(seen);
    return 0;
}

// --- Links ---

// Reads a link record's target of pathlen bytes together with the checksum and mode fields
// that follow it (as far as the record has them). Returns the bytes of those fields that
// arrived, or -1 when the target itself is cut short.
int linkRead(int pathlen, size_t tail, char *target, unsigned char *fields)
{
    const unsigned char *p;
    size_t got = mivo::take(run.in, pathlen + tail, &p);
    if (got < static_cast<size_t>(pathlen))
        return -1;
    memcpy(target, p, pathlen);
    target[pathlen] = 0;
    memcpy(fields, p + pathlen, got - pathlen);
    return static_cast<int>(got - pathlen);
}

// Whether a link record's target length cannot be a target's.
bool linkBadLength(int pathlen) { return pathlen <= 0 || pathlen > kMaxName; }

// Reports a link record whose target length linkBadLength refuses.
int badLinkLength(const char *file, int pathlen)
{
    fprintf(stderr, "Bad link length %d for %s\n", pathlen, shown(file));
    return 1;
}

// Where each kind of link reports its failures.
struct LinkLines {
    int make;    // the link cannot be made
    int chksum;  // checksum field cut short
    int mode;    // mode field cut short
};
constexpr LinkLines kSymlinkLines = {701, 707, 717};
constexpr LinkLines kHardlinkLines = {755, 761, 772};

// Makes a hard link to the target run.target found, or a symbolic link with target as its
// text, at leaf in the entry's directory. 0, or -1 with errno set.
int linkAt(const char *target, bool hard, const char *leaf)
{
    const mivo::Place &pl = run.here;
    if (pl.result != Found::found) {
        errno = ENOENT;
        return -1;
    }
    return hard ? run.tree.link(run.target, pl, leaf) : run.tree.symlink(target, pl, leaf);
}

// Makes the link of a record already read and checked whole: when that fails, creates
// the missing parent directories and tries once more; with -f, replaces what stands at the
// name, but only when something does (EEXIST). A failure is reported at line.
bool linkMake(const char *target, bool hard, char *file, int line)
{
    mivo::Place &pl = run.here;
    int err = linkAt(target, hard, pl.path.leaf) == 0 ? 0 : errno;
    if (err && pl.result == Found::missing) {
        if (run.tree.makeParents(&pl) == Found::throughLink) {
            reportUnsafe(file, strlen(file));
            return false;
        }
        err = linkAt(target, hard, pl.path.leaf) == 0 ? 0 : errno;
    }
    if (err == EEXIST && opts->force)
        err = run.tree.replace(pl, [&](const char *tmp) { return linkAt(target, hard, tmp); });
    if (err) {
        reportError(line, file, err);
        return false;
    }
    return true;
}

void linkDone(const char *file)
{
    if (!opts->quiet)
        fprintf(stderr, "%s%s%c", opts->prefix, shown(file), opts->newline);
    if (opts->echo)
        printf("%s\n", shown(file));
}

// Checks what follows a link's target: the checksum field against sum, the target's
// checksum (mismatches are never accepted for links), and the mode field where the record
// has one (read into *mode, not applied). False after reporting what is wrong.
bool linkTail(const unsigned char *fields, size_t nfields, uLong sum, const char *file,
    bool withMode, const LinkLines &lines, unsigned *mode)
{
    if (nfields < kChecksumWidth) {
        mivo::shortField(run.in, lines.chksum, "chksum read");
        return false;
    }
    if (!checksumMatches(fields, static_cast<unsigned>(sum), file, false))
        return false;
    *mode = 0;
    if (withMode && nfields < kChecksumWidth + kModeWidth) {
        mivo::shortField(run.in, lines.mode, "mode read");
        return false;
    }
    return !withMode || modeField(fields + kChecksumWidth, file, mode);
}

// Symbolic link to a target of pathlen bytes; its mode field is read but not applied. The
// link is made once the record is read and checked whole.
int in_symlink(char *file, int pathlen)
{
    if (pathlen == 0) {
        fprintf(stderr, "symlink with 0 length?\n");
        return 1;
    }
    if (linkBadLength(pathlen))
        return badLinkLength(file, pathlen);
    char target[kMaxName + 1];
    unsigned char fields[kTailMax];
    int nfields = linkRead(pathlen, sizeof fields, target, fields);
    if (nfields < 0)
        return 1;
    // The link would point to the text before the NUL byte, not to what was recorded.
    if (memchr(target, 0, pathlen)) {
        reportUnsafe(target, pathlen);
        return 1;
    }
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    unsigned mode;
    if (!linkTail(fields, nfields, sum, file, true, kSymlinkLines, &mode))
        return 1;
    const mivoEntry seen = {
        file, EntryKind::symlink, static_cast<uint64_t>(pathlen), target, static_cast<int>(mode)};
    if (!observe(seen))
        return 0;
    if (!linkMake(target, false, file, kSymlinkLines.make))
        return 1;
    linkDone(file);
    observed(seen);
    return 0;
}

// Hard link to the archive path of a file extracted earlier; its mode field (mode
// variant only) is checked, not applied. The link is made once the record is read and
// checked whole.
int in_hardlink(char *file, int pathlen)
{
    if (linkBadLength(pathlen))
        return badLinkLength(file, pathlen);
    char target[kMaxName + 1];
    unsigned char fields[kTailMax];
    const bool withMode = hasModeField(EntryKind::hardlink, opts->doModes);
    const size_t tail = kChecksumWidth + (withMode ? kModeWidth : 0);
    int nfields = linkRead(pathlen, tail, target, fields);
    if (nfields < 0)
        return 1;
    if (unsafeName(target, pathlen)) {
        reportUnsafe(target, pathlen);
        return 1;
    }
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    unsigned mode;
    if (!linkTail(fields, nfields, sum, file, withMode, kHardlinkLines, &mode))
        return 1;
    const mivoEntry seen = {file, EntryKind::hardlink, static_cast<uint64_t>(pathlen), target,
        withMode ? static_cast<int>(mode) : -1};
    if (!observe(seen))
        return 0;
    // The target is found from the start directory, following no link on the way. A
    // target whose directory cannot be reached fails as the link would, and before anything
    // is made for it.
    Found t = run.tree.locateTarget(target, &run.target);
    if (t == Found::throughLink) {
        reportUnsafe(target, pathlen);
        return 1;
    }
    if (t != Found::found) {
        reportError(kHardlinkLines.make, file, run.target.err);
        return 1;
    }
    if (!linkMake(target, true, file, kHardlinkLines.make))
        return 1;
    linkDone(file);
    observed(seen);
    return 0;
}

int in_bptuple(char *keys, char *datalen)
{
    (void)keys;
    (void)datalen;
    fprintf(stderr, "Unsupported.\n");
    return 1;
}

// One exclusive create of the entry's leaf: the descriptor, or -1 with the error number
// in *err (the walk's own while the entry's directory is not open).
int createLeaf(const mivo::Place &pl, int *err)
{
    if (pl.result != Found::found) {
        *err = pl.err;
        return -1;
    }
    // Open to its owner alone until it is complete and checked, whatever the umask or a
    // default ACL would grant; fileFinish gives it its mode.
    int fd = run.tree.create(pl, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    *err = fd < 0 ? errno : 0;
    return fd;
}

// Creates file for writing at the entry's place, making the missing directories. Returns
// the descriptor, or -1 with errno set: EEXIST, silently, when something is already there.
int mkfile(char *file)
{
    mivo::Place &pl = run.here;
    int err;
    int fd = createLeaf(pl, &err);
    if (fd >= 0)
        return fd;
    // The exclusive open is the existence test; faccessat only tells an existing name
    // (also behind a symbolic link) from a dangling link, which deserves a report of its
    // own.
    if (err == EEXIST && run.tree.access(pl) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (err != EEXIST && err != EINVAL) {
        Found made = run.tree.makeParents(&pl);
        if (made == Found::throughLink) {
            reportUnsafe(file, strlen(file));
            errno = ELOOP;
            return -1;
        }
        if (made == Found::cannotMake || made == Found::cannotOpen) {
            // A component that is no directory, or one that cannot be opened, fails the
            // parents as a directory that cannot be made does.
            fprintf(stderr, "\n");
            reportError(957, file, pl.err);
            // What the open, tried once more, would give: below a directory that is not
            // there, or through the one that cannot be opened.
            err = made == Found::cannotOpen || pl.err == EINVAL ? pl.err : ENOENT;
        } else {
            fd = createLeaf(pl, &err);
            if (fd >= 0)
                return fd;
        }
    }
    if (err == EEXIST)
        reportError(951, file, err);
    else if (err == EINVAL)
        getMsg("reserved_name", file, '=', stderr);
    errno = err;
    return -1;
}

// --- The record loop ---

// Reads and checks an archive's magic. False after reporting why it is not the one
// expected.
bool readMagic()
{
    const char *magic = opts->doModes ? kMagicModes : kMagicPlain;
    const unsigned char *p;
    if (mivo::take(run.in, kMagicWidth, &p) < kMagicWidth) {
        mivo::shortField(run.in, 521, "read");
        return false;
    }
    if (memcmp(p, magic, kMagicWidth) != 0) {
        // Whatever came instead, a compressed file say, reaches a terminal escaped.
        char seen[4 * kMagicWidth + 1];
        escape_bytes(p, kMagicWidth, seen, sizeof seen);
        fprintf(stderr, "Version mismatch [%s]<>[%s]\n", seen, magic);
        // The other variant is the likely slip: tell which way to change -m.
        if (!memcmp(p, kMagicModes, kMagicWidth))
            fprintf(stderr, "This archive carries modes: add -m.\n");
        else if (!memcmp(p, kMagicPlain, kMagicWidth))
            fprintf(stderr, "This archive carries no modes: leave out -m.\n");
        return false;
    }
    return true;
}

// Reads one record's length field and, for an entry, its path and type/size field into r.
Kind readRecord(Record *r)
{
    mivo::inputSync(run.in);
    const unsigned char *p;
    size_t got = mivo::take(run.in, kLengthWidth, &p);
    if (got == 0 && run.in.err == 0)
        return kEnd;
    if (got < kLengthWidth) {
        mivo::shortField(run.in, 533, "read");
        return kBroken;
    }
    int len;
    if (!parseLength(p, &len)) {
        fprintf(stderr, "Bad length in mivo\n");
        return kBroken;
    }
    if (len == -kRestart)
        return kNext;
    bool cr = opts->newline == '\r' && !opts->quiet;
    if (len < 0) {
        r->code = -len;
        char buf[32];
        if (cr)
            fprintf(stderr, "\n");
        fprintf(stderr, "Incomplete archive: %s\n", errorRecordText(r->code, buf, sizeof buf));
        if (cr)
            fprintf(stderr, "\n");
        return kError;
    }
    if (len == 0) {
        if (cr)
            fprintf(stderr, "\n");
        return kEnd;
    }
    if (len > kMaxName) {
        fprintf(stderr, "Bad length in mivo\n");
        return kBroken;
    }
    got = mivo::take(run.in, len + kTypeSizeWidth, &p);
    if (got < static_cast<size_t>(len)) {
        mivo::shortField(run.in, 577, "read");
        return kBroken;
    }
    if (got < static_cast<size_t>(len) + kTypeSizeWidth) {
        mivo::shortField(run.in, 583, "read");
        return kBroken;
    }
    memcpy(r->path, p, len);
    r->path[len] = 0;
    r->len = len;
    memcpy(r->typesize, p + len, kTypeSizeWidth);
    return kEntry;
}

// Hands an entry record to its handler: refuses a name that leads outside, finds where
// it goes and refuses a place through a symbolic link, and reads its type/size field.
// Returns the handler's result.
int dispatch(Record *r)
{
    if (opts->bp_tuple) {
        char typesize[kTypeSizeWidth + 1];
        memcpy(typesize, r->typesize, kTypeSizeWidth);
        typesize[kTypeSizeWidth] = 0;
        return in_bptuple(r->path, typesize);
    }
    if (unsafeName(r->path, r->len) || run.tree.locate(r->path, &run.here) == Found::throughLink) {
        reportUnsafe(r->path, r->len);
        return 1;
    }
    TypeSize ts;
    if (!parseTypeSize(r->typesize, &ts)) {
        fprintf(stderr, "Bad size field for %s\n", shown(r->path));
        return 1;
    }
    int n = static_cast<int>(ts.size);  // a link length has four digits at most
    switch (ts.kind) {
    case EntryKind::symlink:
        return in_symlink(r->path, n);
    case EntryKind::hardlink:
        return in_hardlink(r->path, n);
    case EntryKind::file:
        break;
    }
    return in_file(r->path, static_cast<unsigned>(ts.size));
}

// The write mode produces nothing in this program.
int mivo_out(void) { return 0; }

// The write mode's name source: lines of standard input first, then the names of -a and
// -A, each as name + "\n" in buf (1024 bytes). Returns buf, or null when none are left.
[[maybe_unused]] char *nextfile(char *buf)
{
    if (!run.stdinDone) {
        if (fgets(buf, 1024, stdin))
            return buf;
        run.stdinDone = true;
    }
    char **more = opts->more;
    if (more && run.next < static_cast<int>(reinterpret_cast<intptr_t>(more[0])) &&
        more[run.next]) {
        snprintf(buf, 1024, "%s\n", more[run.next++]);
        return buf;
    }
    return nullptr;
}

// What "mx help -s mivo" prints, for a mivo run where the product is not installed.
constexpr char kUsage[] =
    "mivo - recreate the files of an archive read from standard input\n"
    "\n"
    "usage: mivo -i|-p|-o [options] [-]\n"
    "\n"
    "  -i        extract every entry below the current directory\n"
    "  -p        verify and list the entries, creating nothing\n"
    "  -o        write mode (writes nothing in this release)\n"
    "  -m        the archive carries file modes: files get them exactly (else 0444)\n"
    "  -q        quiet: no progress lines\n"
    "  -e        also print the names of links on standard output\n"
    "  -f        replace an existing path that blocks a link\n"
    "  -r        end the progress line of a link with a carriage return\n"
    "  -Pprefix  print prefix in front of every path\n"
    "  -B        hand entries to the tuple handler\n"
    "  -aNAME    with -o: add NAME to the names to write\n"
    "  -AFILE    with -o: add the names listed in FILE\n"
    "  -K        with -o: names are keys\n"
    "  -bN, -H, -l  accepted for compatibility, no effect\n"
    "\n"
    "MX_NO_MIVO_PREFIX set: -P has no effect.\n"
    "_MX_ALLOW_BAD_CRC set: a file whose checksum does not match is kept.\n"
    "\nmivo " MX_VERSION " for Linux " MX_ARCH "\n";

// The usage path. Returns 1, the status of a usage error.
int usage(void)
{
    // The product's own command prints the help page, and its result changes nothing.
    // Without it the shell would only say that mx is not found, so the short text
    // stands in, on the same stream.
    char *mx = which("mx");
    if (mx) {
        int ignored = system("mx help -s mivo");
        (void)ignored;
        free(mx);
    } else {
        fputs(kUsage, stdout);
    }
    return 1;
}

// What the command line asks for, once parsed.
enum class Parsed { run, usage };

// Parses the options into opts. -a or -A seen (also when they added nothing) sets *names.
Parsed parseOptions(int ac, char **av, bool *names)
{
    getoptReset();
    int c;
    while ((c = mygetopt(ac, av, "a;A;b;BefHiKlmopP;qr")) != -1) {
        switch (c) {
        case 'a':
            opts->more = addLine(opts->more, xstrdup(myoptarg));
            *names = true;
            break;
        case 'A':
            opts->more = file2Lines(opts->more, myoptarg);
            *names = true;
            break;
        case 'b':
            opts->todo = 0;
            break;
        case 'B':
            opts->bp_tuple = 1;
            break;
        case 'e':
            opts->echo = 1;
            break;
        case 'f':
            opts->force = 1;
            break;
        case 'H':
            opts->hardlinks = 1;
            break;
        case 'K':
            opts->key2path = 1;
            break;
        case 'l':
            opts->recurse = 0;
            break;
        case 'm':
            opts->doModes = 1;
            break;
        case 'i':
        case 'o':
        case 'p':
            if (opts->mode)
                return Parsed::usage;
            opts->mode = c == 'i' ? kModeExtract : c == 'o' ? kModeWrite : kModeList;
            break;
        case 'P':
            opts->prefix = myoptarg;
            break;
        case 'q':
            opts->quiet = 1;
            break;
        case 'r':
            opts->newline = '\r';
            break;
        default:
            return Parsed::usage;  // '?', and letters of the string that are no option
        }
    }
    if (myoptind < ac && !strcmp(av[myoptind], "-"))
        myoptind++;
    return Parsed::run;
}

// Applies the environment. False when the run must end with status 1 (reported).
bool applyEnvironment()
{
    if (getenv("MX_NO_MIVO_PREFIX"))
        opts->prefix = const_cast<char *>("");
    if (getenv("_MX_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
        fprintf(stderr, "Remote is limited to keys.\n");
        return false;
    }
    return true;
}

// Runs the chosen mode; the usage path when the command line asks for none, or carries
// what only the write mode takes, or a stray argument.
int runMode(bool strayArgument, bool names)
{
    if (strayArgument || ((names || opts->more || opts->key2path) && opts->mode != kModeWrite))
        return usage();
    switch (opts->mode) {
    case kModeExtract:
        return mivo_in(1);
    case kModeWrite:
        return mivo_out();
    case kModeList:
        return mivo_in(0);
    default:
        return usage();
    }
}

// Only the low byte of a status reaches the parent: an error record must never read as
// success.
int foldStatus(int rc) { return rc != 0 && rc % 256 == 0 ? 1 : rc; }

}  // namespace

int runRecords(const mivoRecords *r)
{
    // Called on its own, it runs as "mivo -qm" would.
    struct opts own = {};
    const bool alone = opts == nullptr;
    if (alone) {
        own.quiet = own.doModes = 1;
        own.newline = '\n';
        own.prefix = const_cast<char *>("");
        opts = &own;
    }
    // List mode runs the same handlers and the same walker, against the model of an empty
    // start directory.
    run.model.clear();
    run.tree.fs.model = r->extract ? nullptr : &run.model;
    run.tree.fs.disk.probe = r->extract ? r->probe : nullptr;
    run.observer = r->observer;
    mivo::inputStart(run.in, r->fd);
    if (r->extract)
        mivo::cleanupStart();
    Record &rec = run.record;
    Kind k = readMagic() ? kEntry : kBroken;
    while (k == kEntry || k == kNext) {
        k = readRecord(&rec);
        if (k == kNext)
            k = readMagic() ? kNext : kBroken;
        else if (k == kEntry && dispatch(&rec) != 0)
            k = kBroken;
    }
    run.tree.root.close();
    run.tree.fs.model = nullptr;
    run.tree.fs.disk.probe = nullptr;
    run.observer = nullptr;
    run.model.clear();
    mivo::cleanupEnd();
    mivo::inputSync(run.in);
    if (alone)
        opts = nullptr;
    return k == kEnd ? 0 : k == kError ? rec.code : 1;
}

namespace {

// The record loop of -i (extract 1) and -p (0) on standard input.
int mivo_in(int extract)
{
    const mivoRecords r = {0, extract, nullptr, nullptr};
    return runRecords(&r);
}

}  // namespace

int mivo_main(int ac, char **av)
{
    opts = static_cast<struct opts *>(xcalloc(1, sizeof *opts));
    opts->newline = '\n';
    opts->recurse = 1;
    opts->prefix = const_cast<char *>("");

    bool names = false;
    int rc;
    if (parseOptions(ac, av, &names) == Parsed::usage)
        rc = usage();
    else if (!applyEnvironment())
        rc = 1;
    else
        rc = foldStatus(runMode(myoptind < ac, names));
    freeLines(opts->more, free);
    free(opts);
    opts = nullptr;
    return rc;
}
