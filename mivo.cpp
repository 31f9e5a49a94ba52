// mivo: reads an archive stream on standard input and recreates its regular files,
// symbolic links and hard links below the current directory (-i), or verifies and lists
// them without touching anything (-p). Every entry's payload is checked against its
// Adler-32 sum; with -m the stream carries, and files get, their permission bits.
//
// The stream is never read past the record being handled: whoever shares descriptor 0
// finds it exactly at the next record. A pipe is therefore read field group by field
// group; a regular file may be read ahead, and its offset is put back after each record.
//
// Entries are made relative to descriptors of their directories, opened one below the
// other from the current directory without following a symbolic link, and kept open for
// the next entry: someone who swaps a directory for a link while the run goes on cannot
// send a later entry anywhere else. A signal that ends the run removes the entry being
// made, so that nothing half-written stays behind.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "libc/utils/getopt.h"
#include "libc/utils/lines.h"
#include "libc/utils/utils.h"
#include "libc/utils/which.h"
#include "mx_version.h"
#include "utils/mivo_format.h"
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
    int mode;                // 0 none, 1 extract, 2 write, 3 list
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

namespace {

// Payloads move through one fixed block, so memory stays the same whatever the archive
// holds; the slack lets a record's fixed fields ride along with its last block.
constexpr size_t kBlock = 256 << 10;
constexpr size_t kCapacity = kBlock + 2048;

// Standard input as the record loop sees it. take() hands out the next bytes and counts
// them as consumed, exactly as a read of that many bytes from a pipe would.
struct Input {
    bool seekable = false;  // a regular file: read ahead with pread, offset put back later
    off_t pos = 0;          // offset of the next byte not yet handed out
    off_t kernel = 0;       // where the descriptor's own offset stands
    size_t start = 0;       // buffered bytes not yet handed out: buf[start, start + len)
    size_t len = 0;
    int err = 0;  // errno of the read that came up short, 0 at end of input
    unsigned char buf[kCapacity];
};
Input in;

void input_start()
{
    struct stat st;
    in.seekable = false;
    in.start = in.len = 0;
    in.err = 0;
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t at = lseek(0, 0, SEEK_CUR);
        if (at >= 0) {
            in.seekable = true;
            in.pos = in.kernel = at;
        }
    }
}

// Puts the descriptor's offset where the record loop stands, so that nothing read ahead
// is missing for whoever reads descriptor 0 after us.
void input_sync()
{
    if (in.seekable && in.kernel != in.pos && lseek(0, in.pos, SEEK_SET) == in.pos)
        in.kernel = in.pos;
}

// After a read came back with EAGAIN: waits for input when descriptor 0 is in
// non-blocking mode and says whether to read on. A blocking descriptor that gives EAGAIN
// has timed out, which is a failure like any other.
bool wait_for_input()
{
    int flags = fcntl(0, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK))
        return false;
    struct pollfd p = {0, POLLIN, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Hands out up to want (at most kCapacity) bytes through *p; fewer only at the end of
// input or after a read error, which leaves its errno in in.err. A non-blocking input
// without data is waited for, except at a record boundary (nothing of the field read
// yet), where a record is not owed.
size_t take(size_t want, const unsigned char **p, bool boundary = false)
{
    MY_ASSERT("../mivo", want <= kCapacity);
    in.err = 0;
    if (!in.seekable) {
        size_t got = 0;
        for (;;) {
            errno = 0;
            got += readn(0, in.buf + got, static_cast<int>(want - got));
            in.err = errno;
            if (got == want || in.err != EAGAIN || (boundary && got == 0) || !wait_for_input())
                break;
        }
        if (got == want)
            in.err = 0;
        *p = in.buf;
        return got;
    }
    if (in.len < want) {
        memmove(in.buf, in.buf + in.start, in.len);
        in.start = 0;
        while (in.len < want) {
            ssize_t n = pread(0, in.buf + in.len, kCapacity - in.len, in.pos + in.len);
            if (n <= 0) {
                if (n < 0)
                    in.err = errno;
                break;
            }
            in.len += n;
        }
    }
    size_t got = std::min(want, in.len);
    *p = in.buf + in.start;
    in.start += got;
    in.len -= got;
    in.pos += got;
    return got;
}

// Reports a field cut short with the error of the read that ended it. A read that merely
// reached the end of input leaves errno 0, whose system text would be "Success".
void short_field(int line, const char *msg)
{
    if (in.err == 0) {
        fprintf(stderr, "../mivo:%d: %s: unexpected end of input\n", line, msg);
        return;
    }
    errno = in.err;
    my_perror("../mivo", line, msg);
}

// name as messages show it: control bytes escaped, so that no name can break a line or
// move the cursor. The result lasts until the next call.
const char *shown(const char *name)
{
    static char buf[4 * kMaxName + 1];
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
        if (*c < 0x20 || *c == 0x7f)
            return escape_name(name, buf, sizeof buf);
    return name;
}

// A numeric field of width bytes: optional blanks, an optional sign ('-' only where
// negative values are allowed), then digits to the end of the field. Anything else is
// damage, which must not pass for a number (a damaged length for the terminator).
bool parse_number(const unsigned char *f, size_t width, bool negative_ok, int64_t *value)
{
    size_t i = 0;
    while (i < width && (f[i] == ' ' || f[i] == '\t'))
        i++;
    bool negative = false;
    if (i < width && (f[i] == '+' || (negative_ok && f[i] == '-')))
        negative = f[i++] == '-';
    if (i == width)
        return false;
    int64_t v = 0;
    for (; i < width; i++) {
        if (f[i] < '0' || f[i] > '9')
            return false;
        v = v * 10 + (f[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

unsigned scan_checksum(const unsigned char *field)
{
    char text[kChecksumWidth + 1];
    memcpy(text, field, kChecksumWidth);
    text[kChecksumWidth] = 0;
    // As sscanf's "%10u" read the field, without the scanf engine and its floating-point
    // parsers, which made a seventh of the static program.
    return static_cast<unsigned>(strtoul(text, nullptr, 10));
}

// --- Where entries are made ---

// The directories of the last entry's path, each opened (O_PATH) in the one before it,
// the first in the current directory. An entry in path order shares most of them.
struct Dir {
    std::string name;
    int fd;
};
std::vector<Dir> dirs;

// Where the entry being handled goes, as the walk of its path found it.
struct Place {
    const char *leaf = nullptr;           // its name in its directory: the path's last component
    std::vector<std::string_view> parts;  // the directories above it, in order
    bool complete = false;                // all of them open: dirs.back() is the entry's directory
    int err = 0;                          // else why the walk stopped at dirs.size()
};
Place here;

int parent_fd() { return dirs.empty() ? AT_FDCWD : dirs.back().fd; }

void close_dirs(size_t keep)
{
    while (dirs.size() > keep) {
        close(dirs.back().fd);
        dirs.pop_back();
    }
}

// Splits name into its directories and its leaf. "" and "." components name no
// directory; a name that ends in "/" or "/." keeps that end in its leaf, so that the
// kernel refuses to make it instead of a directory being made for it.
void split(const char *name, Place *pl)
{
    pl->parts.clear();
    pl->leaf = name;
    const char *last = nullptr;  // start of the last real component
    for (const char *c = name; *c;) {
        const char *slash = strchrnul(c, '/');
        size_t n = slash - c;
        if (n && !(n == 1 && c[0] == '.')) {
            if (last)
                pl->parts.emplace_back(last, strchrnul(last, '/') - last);
            last = c;
        }
        c = *slash ? slash + 1 : slash;
    }
    if (last)
        pl->leaf = last;
}

// The kind of what is at name in dir, not following a link; 0 when nothing is there.
mode_t kind_at(int dir, const char *name)
{
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & S_IFMT : 0;
}

// Opens directory name in dir without following a link. -1 with errno; ELOOP when name
// is a symbolic link.
int open_dir(int dir, const char *name)
{
    int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR && kind_at(dir, name) == S_IFLNK)
        errno = ELOOP;
    return fd;
}

// Opens the directories of name's path that are there, keeping those the last entry
// shares with it, and leaves what it found in here. With create (name is then the entry
// already split into here), missing ones are made as it goes: a directory known to be
// missing, or one below a directory just made, is made without a look first. Returns 0;
// 1 when one of them is a symbolic link; -1 when one cannot be made and -2 when one is
// there but cannot be opened (errno set, and here.err).
int walk(const char *name, bool create)
{
    if (!create)
        split(name, &here);
    size_t keep = 0;
    while (keep < dirs.size() && keep < here.parts.size() && dirs[keep].name == here.parts[keep])
        keep++;
    close_dirs(keep);
    bool missing = create && here.err == ENOENT;
    here.complete = false;
    for (size_t i = dirs.size(); i < here.parts.size(); i++) {
        std::string part(here.parts[i]);
        int fd = missing ? -1 : open_dir(parent_fd(), part.c_str());
        if (fd < 0 && create && (missing || errno == ENOENT)) {
            if (mkdirat(parent_fd(), part.c_str(), 0777) == 0) {
                missing = true;
            } else if (errno != EEXIST) {
                here.err = errno;
                return -1;
            }
            fd = open_dir(parent_fd(), part.c_str());
        }
        if (fd < 0) {
            here.err = errno;
            return errno == ELOOP ? 1 : create ? -2 : 0;
        }
        dirs.push_back({std::move(part), fd});
    }
    here.complete = true;
    here.err = 0;
    // "l/" and "l/." name what l points to, if l is a link.
    if (!create && strchr(here.leaf, '/')) {
        std::string last(here.leaf, strchr(here.leaf, '/') - here.leaf);
        if (kind_at(parent_fd(), last.c_str()) == S_IFLNK)
            return 1;
    }
    return 0;
}

// Makes the directories above the entry that the first walk found missing: walk's
// results, with -2 also when the first walk found one that is there but cannot be opened.
// Nothing is made for an entry whose name ends in "/": it could only be refused after.
int make_dirs()
{
    if (here.complete)
        return 0;
    if (here.err != ENOENT || strchr(here.leaf, '/')) {
        errno = here.err;
        return -2;
    }
    return walk(nullptr, true);
}

// Opens the directory of a hard link's target, from the current directory and following
// no link on the way: *leaf is then the target's name in it (never followed either).
// Returns the descriptor (the caller closes it unless it is AT_FDCWD), -2 when a directory
// on the way is a symbolic link, or -1 with errno.
int target_dir(const char *target, const char **leaf)
{
    static Place t;
    split(target, &t);
    *leaf = t.leaf;
    int fd = AT_FDCWD;
    for (std::string_view p : t.parts) {
        int next = open_dir(fd, std::string(p).c_str());
        int e = errno;
        if (fd != AT_FDCWD)
            close(fd);
        if (next < 0) {
            errno = e;
            return e == ELOOP ? -2 : -1;
        }
        fd = next;
    }
    return fd;
}

// --- A signal while an entry is being made ---

// The entry that this run created and has not finished: its directory and its name there.
// The handler removes it, so a signal never leaves it half-written (nor removes anything
// that was there before: making is set only once the entry is ours).
volatile sig_atomic_t making = 0;
int making_dir = AT_FDCWD;
const char *making_leaf = "";

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction old_actions[std::size(kCleanupSignals)];
bool handlers_set = false;

void on_signal(int sig)
{
    if (making)
        unlinkat(making_dir, making_leaf, 0);
    // The handler was reset on entry; the signal, blocked until we return, then ends the
    // process with its own status.
    raise(sig);
}

void catch_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kCleanupSignals)
        sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kCleanupSignals); i++) {
        sigaction(kCleanupSignals[i], nullptr, &old_actions[i]);
        // A signal ignored by whoever started us stays ignored.
        if (old_actions[i].sa_handler != SIG_IGN)
            sigaction(kCleanupSignals[i], &sa, nullptr);
    }
    handlers_set = true;
}

void restore_signals()
{
    if (!handlers_set)
        return;
    for (size_t i = 0; i < std::size(kCleanupSignals); i++)
        sigaction(kCleanupSignals[i], &old_actions[i], nullptr);
    handlers_set = false;
}

void own(int dir, const char *leaf)
{
    making_dir = dir;
    making_leaf = leaf;
    making = 1;
}

void disown() { making = 0; }

bool refuse_unsafe(const char *name, int extract)
{
    if (outside_name(name) || (extract && walk(name, false) == 1)) {
        fprintf(stderr, "Unsafe path in mivo: %s\n", shown(name));
        return true;
    }
    return false;
}

int mkfile(char *file);

// --- Regular files ---

// A regular file in the making. In extract mode it is either new (fd) or, when a
// regular file of the same size was there, that file (old), read alongside the payload.
struct FileEntry {
    char *file;    // the archive path, for messages
    int fd = -1;   // the new file, ours to remove on failure
    int old = -1;  // the file that was there
    bool existed = false;
    bool same = true;                       // every payload byte so far matched the existing file
    unsigned sum = 0;                       // running checksum of the payload
    const unsigned char *fields = nullptr;  // the checksum and mode fields after the payload
    size_t nfields = 0;
};

int file_fail(FileEntry &e)
{
    if (e.fd >= 0) {
        disown();
        close(e.fd);
        unlinkat(parent_fd(), here.leaf, 0);
    }
    if (e.old >= 0)
        close(e.old);
    return 1;
}

// Creates the file, or finds that a regular file of todo bytes is there already (which
// is only compared, never written). Returns false after reporting why neither is so.
bool file_open(FileEntry &e, unsigned todo)
{
    e.fd = mkfile(e.file);
    if (e.fd >= 0) {
        own(parent_fd(), here.leaf);
        return true;
    }
    int err = errno;
    // Only a regular file can be the same file: anything else (a directory, a link, a
    // FIFO) would compare as empty, or never answer.
    struct stat st;
    if (err == EEXIST && here.complete &&
        fstatat(parent_fd(), here.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == static_cast<off_t>(todo)) {
        e.existed = true;
        if (todo) {
            e.old = openat(parent_fd(), here.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            e.same = e.old >= 0 && fstat(e.old, &st) == 0 && S_ISREG(st.st_mode) &&
                     st.st_size == static_cast<off_t>(todo);
        }
        return true;
    }
    errno = err;
    my_perror("../mivo", 802, shown(e.file));
    return false;
}

// Compares the next len payload bytes with the existing file's.
void compare_existing(FileEntry &e, const unsigned char *p, size_t len)
{
    static unsigned char theirs[64 << 10];
    while (e.same && len) {
        size_t n = std::min(len, sizeof theirs);
        e.same = readn(e.old, theirs, static_cast<int>(n)) == static_cast<int>(n) &&
                 memcmp(theirs, p, n) == 0;
        p += n;
        len -= n;
    }
}

// Reads the payload block by block into the checksum and the new file (or the
// comparison), and keeps what arrived after it: the record's last fields.
bool file_stream(FileEntry &e, unsigned todo)
{
    const size_t tail = kChecksumWidth + (opts->doModes ? kModeWidth : 0);
    uint64_t left = todo;
    const unsigned char *p;
    for (;;) {
        bool last = left + tail <= kBlock;
        size_t want = last ? left + tail : std::min<uint64_t>(left, kBlock);
        size_t got = take(want, &p);
        size_t data = std::min<uint64_t>(got, left);
        if (data) {
            left -= data;
            opts->done += data;
            e.sum = adler32_run(e.sum, p, data);
            if (e.fd >= 0 && writen(e.fd, p, data) != static_cast<int>(data)) {
                my_perror("../mivo", 822, shown(e.file));
                return false;
            }
            if (e.old >= 0)
                compare_existing(e, p, data);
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

// Checks the checksum field and reads the mode field (mode variant). Returns false after
// reporting what is wrong with them.
bool file_tail(FileEntry &e, unsigned *mode)
{
    if (e.nfields < kChecksumWidth) {
        short_field(831, "chksum read");
        return false;
    }
    unsigned archived = scan_checksum(e.fields);
    if (archived != e.sum && !getenv("_MX_ALLOW_BAD_CRC")) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", e.sum, archived, shown(e.file));
        return false;
    }
    *mode = 0;
    if (opts->doModes) {
        if (e.nfields < kChecksumWidth + kModeWidth) {
            short_field(843, "mode read");
            return false;
        }
        const unsigned char *m = e.fields + kChecksumWidth;
        for (size_t i = 0; i < kModeWidth; i++) {
            // A damaged digit must not choose the file's permission bits.
            if (m[i] < '0' || m[i] > '7') {
                fprintf(stderr, "Bad mode for %s\n", shown(e.file));
                return false;
            }
            *mode = *mode * 8 + (m[i] - '0');
        }
    }
    return true;
}

// Gives a new file its mode and closes it, or settles what an existing one is worth.
int file_finish(FileEntry &e, unsigned mode)
{
    if (e.existed) {
        char more;
        bool same = e.same && (e.old < 0 || read(e.old, &more, 1) == 0);
        if (e.old >= 0)
            close(e.old);
        if (same) {
            if (!opts->quiet)
                fprintf(stderr, "%s existed but contents match, skipped.\n", shown(e.file));
            return 0;
        }
        fprintf(stderr, "%s already exists.\n", shown(e.file));
        return 1;
    }
    if (e.fd >= 0) {
        // Always set: neither the umask nor a default ACL of the directory decides the
        // bits the open gave, and fchmod is limited by neither.
        int err = fchmod(e.fd, opts->doModes ? (mode & 0777) : 0444) == 0 ? 0 : errno;
        // A write that the file system held back (a full quota, a network file system) may
        // fail only here: the file is then not what the archive holds, a failed write like
        // any other. The descriptor is gone whatever close returns.
        if (close(e.fd) != 0 && !err)
            err = errno;
        e.fd = -1;
        disown();
        if (err) {
            errno = err;
            my_perror("../mivo", 822, shown(e.file));
            unlinkat(parent_fd(), here.leaf, 0);
            return 1;
        }
    }
    if (!opts->quiet && opts->newline != '\r')
        fprintf(stderr, "%s%s\n", opts->prefix, shown(e.file));
    return 0;
}

// Regular file of todo payload bytes. In extract mode the file is created (or, when a
// regular file of that size is already there, only compared) and gets its final mode on
// the open descriptor; a failure removes what this entry created.
int in_file(char *file, unsigned todo, int extract)
{
    FileEntry e;
    e.file = file;
    if (extract && !file_open(e, todo))
        return 1;
    unsigned mode;
    if (!file_stream(e, todo) || !file_tail(e, &mode))
        return file_fail(e);
    return file_finish(e, mode);
}

// --- Links ---

// Reads a link record's target of pathlen bytes together with the checksum and mode fields
// that follow it (as far as the record has them). Returns the bytes of those fields that
// arrived, or -1 when the target itself is cut short.
int read_target(int pathlen, size_t tail, char *target, unsigned char *fields)
{
    const unsigned char *p;
    size_t got = take(pathlen + tail, &p);
    if (got < static_cast<size_t>(pathlen))
        return -1;
    memcpy(target, p, pathlen);
    target[pathlen] = 0;
    memcpy(fields, p + pathlen, got - pathlen);
    return static_cast<int>(got - pathlen);
}

bool bad_link_length(const char *file, int pathlen)
{
    if (pathlen > 0 && pathlen <= kMaxName)
        return false;
    fprintf(stderr, "Bad link length %d for %s\n", pathlen, shown(file));
    return true;
}

// Where each kind of link reports its failures.
struct LinkLines {
    int make;    // the link cannot be made
    int chksum;  // checksum field cut short
    int mode;    // mode field cut short
};
constexpr LinkLines kSymlinkLines = {701, 707, 717};
constexpr LinkLines kHardlinkLines = {755, 761, 772};

// Makes a hard link to the file leaf in directory from (a resolved target), or a
// symbolic link with target as its text, at file; when that fails, creates the missing
// parent directories and, with -f, removes what stands in the way, then tries once more.
// A second failure is reported at line.
bool make_link(const char *target, int from, const char *leaf, char *file, int line)
{
    bool hard = leaf != nullptr;
    auto mk = [&] {
        if (!here.complete) {
            errno = ENOENT;
            return -1;
        }
        return hard ? linkat(from, leaf, parent_fd(), here.leaf, 0)
                    : symlinkat(target, parent_fd(), here.leaf);
    };
    if (mk() != 0) {
        if (make_dirs() == 1) {
            fprintf(stderr, "Unsafe path in mivo: %s\n", shown(file));
            return false;
        }
        if (opts->force && here.complete)
            unlinkat(parent_fd(), here.leaf, 0);
        if (mk() != 0) {
            my_perror("../mivo", line, shown(file));
            return false;
        }
    }
    own(parent_fd(), here.leaf);
    return true;
}

void link_done(const char *file)
{
    if (!opts->quiet)
        fprintf(stderr, "%s%s%c", opts->prefix, shown(file), opts->newline);
    if (opts->echo)
        printf("%s\n", shown(file));
}

// What follows a link's target: the checksum field, checked against sum, the target's
// checksum (mismatches are never accepted for links), and the mode field where the record
// has one (read, not applied). A failure removes the link made.
int link_tail(const unsigned char *fields, size_t nfields, uLong sum, const char *file,
    bool mode_field, const LinkLines &lines, int extract)
{
    auto fail = [&] {
        if (extract) {
            disown();
            unlinkat(parent_fd(), here.leaf, 0);
        }
        return 1;
    };
    if (nfields < kChecksumWidth) {
        short_field(lines.chksum, "chksum read");
        return fail();
    }
    unsigned archived = scan_checksum(fields);
    if (archived != sum) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", static_cast<unsigned>(sum), archived,
            shown(file));
        return fail();
    }
    if (mode_field && nfields < kChecksumWidth + kModeWidth) {
        short_field(lines.mode, "mode read");
        return fail();
    }
    disown();
    link_done(file);
    return 0;
}

// Symbolic link to a target of pathlen bytes; its mode field is read but not applied.
int in_symlink(char *file, int pathlen, int extract)
{
    if (pathlen == 0) {
        fprintf(stderr, "symlink with 0 length?\n");
        return 1;
    }
    if (bad_link_length(file, pathlen))
        return 1;
    char target[kMaxName + 1];
    unsigned char fields[kChecksumWidth + kModeWidth];
    int nfields = read_target(pathlen, sizeof fields, target, fields);
    if (nfields < 0)
        return 1;
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    if (extract && !make_link(target, AT_FDCWD, nullptr, file, kSymlinkLines.make))
        return 1;
    return link_tail(fields, nfields, sum, file, true, kSymlinkLines, extract);
}

// Hard link to the archive path of a file extracted earlier; its mode field (mode
// variant only) is skipped.
int in_hardlink(char *file, int pathlen, int extract)
{
    if (bad_link_length(file, pathlen))
        return 1;
    char target[kMaxName + 1];
    unsigned char fields[kChecksumWidth + kModeWidth];
    const size_t tail = kChecksumWidth + (opts->doModes ? kModeWidth : 0);
    int nfields = read_target(pathlen, tail, target, fields);
    if (nfields < 0)
        return 1;
    if (outside_name(target)) {
        fprintf(stderr, "Unsafe path in mivo: %s\n", shown(target));
        return 1;
    }
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    if (extract) {
        const char *leaf;
        int from = target_dir(target, &leaf);
        if (from == -2) {
            fprintf(stderr, "Unsafe path in mivo: %s\n", shown(target));
            return 1;
        }
        // A target whose directory cannot be reached fails as the link would, and before
        // anything is made for it.
        bool made = from == -1 ? (my_perror("../mivo", kHardlinkLines.make, shown(file)), false)
                               : make_link(target, from, leaf, file, kHardlinkLines.make);
        if (from >= 0)
            close(from);
        if (!made)
            return 1;
    }
    return link_tail(fields, nfields, sum, file, opts->doModes, kHardlinkLines, extract);
}

int in_bptuple(char *keys, char *datalen, int extract)
{
    (void)keys;
    (void)datalen;
    (void)extract;
    fprintf(stderr, "Unsupported.\n");
    return 1;
}

// Creates file for writing in its directory, making the missing ones. Returns the
// descriptor, or -1 with errno set: EEXIST, silently, when something is already there.
int mkfile(char *file)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The exclusive open is the existence test; faccessat only tells an existing name
    // (also behind a symbolic link) from a dangling link, which deserves a report of its
    // own. While a directory is missing, the open could only fail.
    int fd = here.complete ? openat(parent_fd(), here.leaf, flags, 0666) : -1;
    if (fd >= 0)
        return fd;
    if (!here.complete)
        errno = here.err;
    if (errno == EEXIST) {
        if (faccessat(parent_fd(), here.leaf, F_OK, 0) == 0) {
            errno = EEXIST;
            return -1;
        }
        errno = EEXIST;
        my_perror("../mivo", 951, shown(file));
        errno = EEXIST;
        return -1;
    }
    if (errno != EINVAL) {
        int made = make_dirs();
        if (made == 1) {
            fprintf(stderr, "Unsafe path in mivo: %s\n", shown(file));
            errno = ELOOP;
            return -1;
        }
        if (made == -1) {
            int e = errno;
            fprintf(stderr, "\n");
            my_perror("../mivo", 957, shown(file));
            if (e == EINVAL)
                goto reserved;
            errno = ENOENT;  // what an open below the directory that is not there gives
        }
        // A directory that is there but cannot be opened leaves its errno for the open.
        fd = here.complete ? openat(parent_fd(), here.leaf, flags, 0666) : -1;
        if (fd >= 0)
            return fd;
        if (errno == EEXIST) {
            my_perror("../mivo", 951, shown(file));
            errno = EEXIST;
            return -1;
        }
        if (errno != EINVAL)
            return -1;
    }
reserved:
    getMsg("reserved_name", file, '=', stderr);
    errno = EINVAL;
    return -1;
}

// --- The record loop ---

// What the record loop found at the start of a record.
enum Kind { kEntry, kEnd, kNext, kError, kBroken };

struct Record {
    char path[kMaxName + 1];
    char typesize[kTypeSizeWidth + 1];
    int code;  // kError: the error number e
};

// Reads and checks an archive's magic. False after reporting why it is not the one
// expected.
bool read_magic()
{
    const char *magic = opts->doModes ? kMagicModes : kMagicPlain;
    const unsigned char *p;
    if (take(kMagicWidth, &p) < kMagicWidth) {
        short_field(521, "read");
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

// The text after "Incomplete archive: " for error record e.
void print_error_record(int e)
{
    static const char *const kTexts[] = {
        nullptr,
        nullptr,
        "lstat failed\n",
        "readlink failed\n",
        "open failed\n",
        "file changed size\n",
        "ZAV lookup failed\n",
    };
    if (e < kRestart && kTexts[e])
        fprintf(stderr, "%s", kTexts[e]);
    else
        fprintf(stderr, "unknown error %d\n", e);
}

// Reads one record's length field and, for an entry, its path and type/size field into r.
Kind read_record(Record *r)
{
    input_sync();
    const unsigned char *p;
    size_t got = take(kLengthWidth, &p, true);
    if (got == 0 && in.err == 0)
        return kEnd;
    if (got < kLengthWidth) {
        short_field(533, "read");
        return kBroken;
    }
    int64_t len;
    if (!parse_number(p, kLengthWidth, true, &len)) {
        fprintf(stderr, "Bad length in mivo\n");
        return kBroken;
    }
    if (len == -kRestart)
        return kNext;
    bool cr = opts->newline == '\r' && !opts->quiet;
    if (len < 0) {
        r->code = static_cast<int>(-len);
        if (cr)
            fprintf(stderr, "\n");
        fprintf(stderr, "Incomplete archive: ");
        print_error_record(r->code);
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
    got = take(len + kTypeSizeWidth, &p);
    if (got < static_cast<size_t>(len)) {
        short_field(577, "read");
        return kBroken;
    }
    if (got < static_cast<size_t>(len) + kTypeSizeWidth) {
        short_field(583, "read");
        return kBroken;
    }
    memcpy(r->path, p, len);
    r->path[len] = 0;
    memcpy(r->typesize, p + len, kTypeSizeWidth);
    r->typesize[kTypeSizeWidth] = 0;
    return kEntry;
}

// Hands an entry record to its handler. Returns the handler's result.
int dispatch(Record *r, int extract)
{
    if (opts->bp_tuple)
        return in_bptuple(r->path, r->typesize, extract);
    if (refuse_unsafe(r->path, extract))
        return 1;
    bool sym = !strncmp(r->typesize, kSymlinkTag, kLinkTagWidth);
    if (sym || !strncmp(r->typesize, kHardlinkTag, kLinkTagWidth)) {
        // The four characters after the tag, as sscanf's "%4d" read them.
        int n = static_cast<int>(strtol(r->typesize + kLinkTagWidth, nullptr, 10));
        return sym ? in_symlink(r->path, n, extract) : in_hardlink(r->path, n, extract);
    }
    int64_t todo;
    if (!parse_number(
            reinterpret_cast<const unsigned char *>(r->typesize), kTypeSizeWidth, false, &todo) ||
        todo > 0xffffffffLL) {
        fprintf(stderr, "Bad size field for %s\n", shown(r->path));
        return 1;
    }
    return in_file(r->path, static_cast<unsigned>(todo), extract);
}

// The record loop: reads archives from standard input until the terminator, the end of
// input at a record boundary, an error record or the first failure. extract 1 creates the
// entries, 0 only verifies and lists them. Returns 0, 1, or e for an error record -e.
int mivo_in(int extract)
{
    static Record r;
    input_start();
    if (extract)
        catch_signals();
    Kind k = read_magic() ? kEntry : kBroken;
    while (k == kEntry || k == kNext) {
        k = read_record(&r);
        if (k == kNext)
            k = read_magic() ? kNext : kBroken;
        else if (k == kEntry && dispatch(&r, extract) != 0)
            k = kBroken;
    }
    close_dirs(0);
    restore_signals();
    input_sync();
    return k == kEnd ? 0 : k == kError ? r.code : 1;
}

// The write mode produces nothing in this program.
int mivo_out(void) { return 0; }

// The write mode's name source: lines of standard input first, then the names of -a and
// -A, each as name + "\n" in buf (1024 bytes). Returns buf, or null when none are left.
[[maybe_unused]] char *nextfile(char *buf)
{
    static int stdin_done = 0;
    static int next = 1;
    if (!stdin_done) {
        if (fgets(buf, 1024, stdin))
            return buf;
        stdin_done = 1;
    }
    char **more = opts->more;
    if (more && next < static_cast<int>(reinterpret_cast<intptr_t>(more[0])) && more[next]) {
        snprintf(buf, 1024, "%s\n", more[next++]);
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
    freeLines(opts->more, free);
    free(opts);
    opts = nullptr;
    return 1;
}

}  // namespace

int main(int ac, char **av)
{
    opts = static_cast<struct opts *>(calloc(1, sizeof *opts));
    opts->newline = '\n';
    opts->recurse = 1;
    opts->prefix = const_cast<char *>("");

    bool names = false;  // -a or -A seen, also when they added nothing
    int c;
    while ((c = mygetopt(ac, av, "a;A;b;BefHiKlmopP;qr")) != -1) {
        switch (c) {
        case 'a':
            opts->more = addLine(opts->more, strdup(myoptarg));
            names = true;
            break;
        case 'A':
            opts->more = file2Lines(opts->more, myoptarg);
            names = true;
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
                return usage();
            opts->mode = c == 'i' ? 1 : c == 'o' ? 2 : 3;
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
            return usage();  // '?', and letters of the string that are no option
        }
    }
    if (getenv("MX_NO_MIVO_PREFIX"))
        opts->prefix = const_cast<char *>("");
    if (getenv("_MX_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
        fprintf(stderr, "Remote is limited to keys.\n");
        return 1;
    }
    if (myoptind < ac && !strcmp(av[myoptind], "-"))
        myoptind++;
    if (myoptind < ac)
        return usage();
    if ((names || opts->more || opts->key2path) && opts->mode != 2)
        return usage();

    int rc;
    switch (opts->mode) {
    case 2:
        return mivo_out();
    case 1:
        rc = mivo_in(1);
        break;
    case 3:
        rc = mivo_in(0);
        break;
    default:
        return usage();
    }
    // Only the low byte reaches the parent: an error record must never read as success.
    if (rc != 0 && rc % 256 == 0)
        rc = 1;
    return rc;
}
