// mivo: reads an archive stream on standard input and recreates its regular files,
// symbolic links and hard links below the current directory (-i), or verifies and lists
// them without touching anything (-p). Every entry's payload is checked against its
// Adler-32 sum; with -m the stream carries, and files get, their permission bits.
//
// The stream is never read past the record being handled: whoever shares descriptor 0
// finds it exactly at the next record. A pipe is therefore read field group by field
// group; a regular file may be read ahead, and its offset is put back after each record.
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
#include <string>
#include <string_view>
#include <unordered_set>

#include "libc/utils/fileinfo.h"
#include "libc/utils/getopt.h"
#include "libc/utils/lines.h"
#include "libc/utils/mkdir.h"
#include "libc/utils/utils.h"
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
    int recurse;             // 0 with -l
    char **missing;
    uint64_t todo;           // -b
    uint64_t done;           // regular-file payload bytes read so far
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
    int err = 0;            // errno of the read that came up short, 0 at end of input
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

// Hands out up to want (at most kCapacity) bytes through *p; fewer only at the end of
// input or after a read error, which leaves its errno in in.err.
size_t take(size_t want, const unsigned char **p)
{
    in.err = 0;
    if (!in.seekable) {
        errno = 0;
        int got = readn(0, in.buf, static_cast<int>(want));
        in.err = errno;
        *p = in.buf;
        return static_cast<size_t>(got);
    }
    if (in.len < want) {
        memmove(in.buf, in.buf + in.start, in.len);
        in.start = 0;
        while (in.len < want) {
            ssize_t n = pread(0, in.buf + in.len, kCapacity - in.len, in.pos + in.len);
            if (n <= 0) {
                if (n < 0) in.err = errno;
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

// Reports a field cut short with the error of the read that ended it ("Success" at the
// end of input).
void short_field(int line, const char *msg)
{
    errno = in.err;
    my_perror("../mivo", line, msg);
}

// Directories already found to be real directories all the way down, so that a large
// archive does not pay one lstat per path component for every entry. Emptied whenever a
// link is made, since that can turn a known name into a symbolic link; bounded in bytes,
// not in names, so that memory does not grow with the archive: a name can be 1023 bytes.
std::unordered_set<std::string> safe_dirs;
size_t safe_dirs_bytes = 0;                   // names and their nodes, roughly
constexpr size_t kSafeDirsBytes = 256 << 10;
constexpr size_t kSafeDirsNode = 64;          // what a set node costs beside its name

// An absolute name or one with a ".." component could reach outside the directory the
// archive is extracted into.
bool outside_name(const char *name)
{
    if (name[0] == '/') return true;
    for (std::string_view rest = name;;) {
        size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

// Notes dir and the directories above it as real ones, up to one already known.
void remember_dirs(std::string_view dir)
{
    if (safe_dirs.empty() || safe_dirs_bytes > kSafeDirsBytes) {
        safe_dirs.clear();
        safe_dirs_bytes = 0;
    }
    while (!dir.empty() && safe_dirs.emplace(dir).second) {
        safe_dirs_bytes += dir.size() + kSafeDirsNode;
        size_t slash = dir.rfind('/');
        if (slash == std::string_view::npos) break;
        dir = dir.substr(0, slash);
    }
}

// Whether a directory above name is a symbolic link, so that creating name would create
// something wherever that link points.
bool through_link(const char *name)
{
    const char *slash = strrchr(name, '/');
    if (!slash) return false;
    std::string dir(name, slash - name);
    if (dir.empty()) return false;
    // Only the components below the deepest directory already known need a look.
    size_t known = 0;
    for (size_t end = dir.size();;) {
        if (safe_dirs.count(dir.substr(0, end))) {
            if (end == dir.size()) return false;
            known = end + 1;
            break;
        }
        size_t prev = dir.rfind('/', end - 1);
        if (prev == std::string::npos || prev == 0) break;
        end = prev;
    }
    struct stat st;
    for (size_t at = known;;) {
        size_t next = dir.find('/', at);
        std::string prefix = dir.substr(0, next);
        if (lstat(prefix.c_str(), &st) != 0) return false;  // the rest is still to be made
        if (S_ISLNK(st.st_mode)) return true;
        if (!S_ISDIR(st.st_mode)) return false;             // creating below it will fail
        if (next == std::string::npos) break;
        at = next + 1;
    }
    remember_dirs(dir);
    return false;
}

// After a file was made below name's directory, that directory is a real one all the way
// down: what through_link did not find there, mkdirf has just made.
void remember_parent(const char *name)
{
    if (const char *slash = strrchr(name, '/')) remember_dirs(std::string_view(name, slash - name));
}

// The permission bits a new file gets from its exclusive open (0666 less the umask).
mode_t created_mode = 0644;

bool refuse_unsafe(const char *name, int extract)
{
    if (outside_name(name) || (extract && through_link(name))) {
        fprintf(stderr, "Unsafe path in mivo: %s\n", name);
        return true;
    }
    return false;
}

// A length field: optional blanks, an optional sign, then digits to the end of its four
// bytes. Anything else is damage, which must not pass for the terminator.
bool parse_length(const unsigned char *f, int *value)
{
    size_t i = 0;
    while (i < 4 && (f[i] == ' ' || f[i] == '\t')) i++;
    bool negative = false;
    if (i < 4 && (f[i] == '-' || f[i] == '+')) negative = f[i++] == '-';
    if (i == 4) return false;
    int v = 0;
    for (; i < 4; i++) {
        if (f[i] < '0' || f[i] > '9') return false;
        v = v * 10 + (f[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// A regular file's size field: optional blanks, an optional '+', then digits to the end
// of its ten bytes, the value fitting 32 bits.
bool parse_size(const char *f, unsigned *value)
{
    size_t i = 0;
    while (i < 10 && (f[i] == ' ' || f[i] == '\t')) i++;
    if (i < 10 && f[i] == '+') i++;
    if (i == 10) return false;
    uint64_t v = 0;
    for (; i < 10; i++) {
        if (f[i] < '0' || f[i] > '9') return false;
        v = v * 10 + (f[i] - '0');
    }
    if (v > 0xffffffffu) return false;
    *value = static_cast<unsigned>(v);
    return true;
}

unsigned scan_checksum(const unsigned char *field)
{
    char text[11];
    memcpy(text, field, 10);
    text[10] = 0;
    unsigned value = 0;
    sscanf(text, "%10u", &value);
    return value;
}

}  // namespace

static int mkfile(char *file);

// Regular file of todo payload bytes. In extract mode the file is created (or, when a
// regular file of that size is already there, only compared) and gets its final mode on
// the open descriptor; a failure removes what this entry created.
static int in_file(char *file, unsigned todo, int extract)
{
    int fd = -1;
    bool existed = false;
    if (extract) {
        fd = mkfile(file);
        if (fd < 0) {
            int e = errno;
            // Only a regular file can be the same file: anything else (a directory, a
            // link, a FIFO) would compare as empty, or never answer.
            if (e == EEXIST && isreg(file) && size(file) == static_cast<long>(todo)) {
                existed = true;
            } else {
                errno = e;
                my_perror("../mivo", 802, file);
                return 1;
            }
        } else {
            remember_parent(file);
        }
    }
    auto fail = [&] {
        if (fd >= 0) {
            close(fd);
            unlink(file);
        }
        return 1;
    };

    const size_t tail = opts->doModes ? 13 : 10;
    uint64_t left = todo;
    unsigned sum = 0;
    const unsigned char *p;
    const unsigned char *fields = nullptr;
    size_t nfields = 0;
    for (;;) {
        bool last = left + tail <= kBlock;
        size_t want = last ? left + tail : std::min<uint64_t>(left, kBlock);
        size_t got = take(want, &p);
        size_t data = std::min<uint64_t>(got, left);
        if (data) {
            left -= data;
            opts->done += data;
            sum = adler32_run(sum, p, data);
            if (fd >= 0 && writen(fd, p, data) != static_cast<int>(data)) {
                my_perror("../mivo", 822, file);
                return fail();
            }
        }
        if (last) {
            fields = p + data;
            nfields = got - data;
            break;
        }
        if (got < want) break;
    }
    if (left) {
        fprintf(stderr, "Premature EOF on %s\n", file);
        return fail();
    }
    if (nfields < 10) {
        short_field(831, "chksum read");
        return fail();
    }
    unsigned archived = scan_checksum(fields);
    if (archived != sum && !getenv("_MX_ALLOW_BAD_CRC")) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", static_cast<unsigned>(sum), archived,
                file);
        return fail();
    }
    unsigned mode = 0;
    if (opts->doModes) {
        if (nfields < 13) {
            short_field(843, "mode read");
            return fail();
        }
        const unsigned char *m = fields + 10;
        for (int i = 0; i < 3; i++) {
            // A damaged digit must not choose the file's permission bits.
            if (m[i] < '0' || m[i] > '7') {
                fprintf(stderr, "Bad mode for %s\n", file);
                return fail();
            }
            mode = mode * 8 + (m[i] - '0');
        }
    }
    if (existed) {
        if (adler32_file(file) == sum) {
            if (!opts->quiet) fprintf(stderr, "%s existed but contents match, skipped.\n", file);
            return 0;
        }
        fprintf(stderr, "%s already exists.\n", file);
        return 1;
    }
    if (fd >= 0) {
        // fchmod is not limited by the umask: the file ends with exactly these bits. The
        // call is saved where the open already gave them.
        mode_t want = opts->doModes ? (mode & 0777) : 0444;
        if (want != created_mode) fchmod(fd, want);
        close(fd);
    }
    if (!opts->quiet && opts->newline != '\r') fprintf(stderr, "%s%s\n", opts->prefix, file);
    return 0;
}

// Reads a link record's target of pathlen bytes together with the checksum and mode fields
// that follow it (as far as the record has them). Returns the bytes of those fields that
// arrived, or -1 when the target itself is cut short.
static int read_target(int pathlen, size_t tail, char *target, unsigned char *fields)
{
    const unsigned char *p;
    size_t got = take(pathlen + tail, &p);
    if (got < static_cast<size_t>(pathlen)) return -1;
    memcpy(target, p, pathlen);
    target[pathlen] = 0;
    memcpy(fields, p + pathlen, got - pathlen);
    return static_cast<int>(got - pathlen);
}

static bool bad_link_length(const char *file, int pathlen)
{
    if (pathlen > 0 && pathlen <= 1023) return false;
    fprintf(stderr, "Bad link length %d for %s\n", pathlen, file);
    return true;
}

static void link_done(const char *file)
{
    if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
    if (opts->echo) printf("%s\n", file);
}

// Makes a hard or a symbolic link at file; when that fails, creates the missing parent
// directories and, with -f, removes what stands in the way, then tries once more. A second
// failure is reported at line.
static bool make_link(bool hard, const char *target, char *file, int line)
{
    auto mk = [&] { return hard ? link(target, file) : symlink(target, file); };
    if (mk() != 0) {
        mkdirf(file);
        if (opts->force) unlink(file);
        if (mk() != 0) {
            my_perror("../mivo", line, file);
            return false;
        }
    }
    safe_dirs.clear();  // a new symbolic link, or a hard link to one, may be a parent later
    return true;
}

// Checks the checksum field of a link record against sum, the target's checksum; a field
// cut short is reported at line. Mismatches are never accepted for links.
static bool link_sum_ok(const unsigned char *fields, int nfields, uLong sum, const char *file,
                        int line)
{
    if (nfields < 10) {
        short_field(line, "chksum read");
        return false;
    }
    unsigned archived = scan_checksum(fields);
    if (archived != sum) {
        fprintf(stderr, "Checksum mismatch %u:%u for %s\n", static_cast<unsigned>(sum), archived,
                file);
        return false;
    }
    return true;
}

// Symbolic link to a target of pathlen bytes; its mode field is read but not applied.
static int in_symlink(char *file, int pathlen, int extract)
{
    if (pathlen == 0) {
        fprintf(stderr, "symlink with 0 length?\n");
        return 1;
    }
    if (bad_link_length(file, pathlen)) return 1;
    char target[1024];
    unsigned char fields[13];
    int nfields = read_target(pathlen, 13, target, fields);
    if (nfields < 0) return 1;
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    if (extract && !make_link(false, target, file, 701)) return 1;
    auto fail = [&] {
        if (extract) unlink(file);
        return 1;
    };
    if (!link_sum_ok(fields, nfields, sum, file, 707)) return fail();
    if (nfields < 13) {
        short_field(717, "mode read");
        return fail();
    }
    char text[4] = {static_cast<char>(fields[10]), static_cast<char>(fields[11]),
                    static_cast<char>(fields[12]), 0};
    unsigned mode = 0;
    sscanf(text, "%3o", &mode);
    (void)mode;
    link_done(file);
    return 0;
}

// Hard link to the archive path of a file extracted earlier; its mode field (mode
// variant only) is skipped.
static int in_hardlink(char *file, int pathlen, int extract)
{
    if (bad_link_length(file, pathlen)) return 1;
    char target[1024];
    unsigned char fields[13];
    const size_t tail = opts->doModes ? 13 : 10;
    int nfields = read_target(pathlen, tail, target, fields);
    if (nfields < 0) return 1;
    if (refuse_unsafe(target, extract)) return 1;
    uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), pathlen);
    if (extract && !make_link(true, target, file, 755)) return 1;
    auto fail = [&] {
        if (extract) unlink(file);
        return 1;
    };
    if (!link_sum_ok(fields, nfields, sum, file, 761)) return fail();
    if (opts->doModes && nfields < 13) {
        short_field(772, "mode read");
        return fail();
    }
    link_done(file);
    return 0;
}

static int in_bptuple(char *keys, char *datalen, int extract)
{
    (void)keys;
    (void)datalen;
    (void)extract;
    fprintf(stderr, "Unsupported.\n");
    return 1;
}

// Creates file for writing, with its missing parent directories. Returns the descriptor,
// or -1 with errno set: EEXIST, silently, when something is already there.
static int mkfile(char *file)
{
    // The exclusive open is the existence test; access only tells an existing name (also
    // behind a symbolic link) from a dangling link, which deserves a report of its own.
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno == EEXIST) {
        if (access(file, F_OK) == 0) {
            errno = EEXIST;
            return -1;
        }
        errno = EEXIST;
        my_perror("../mivo", 951, file);
        errno = EEXIST;
        return -1;
    }
    if (errno != EINVAL) {
        if (mkdirf(file) != 0) {
            int e = errno;
            fprintf(stderr, "\n");
            my_perror("../mivo", 957, file);
            if (e == EINVAL) goto reserved;
        }
        fd = open(file, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return fd;
        if (errno == EEXIST) {
            my_perror("../mivo", 951, file);
            errno = EEXIST;
            return -1;
        }
        if (errno != EINVAL) return -1;
    }
reserved:
    getMsg("reserved_name", file, '=', stderr);
    errno = EINVAL;
    return -1;
}

// The record loop: reads archives from standard input until the terminator, the end of
// input at a record boundary, an error record or the first failure. extract 1 creates the
// entries, 0 only verifies and lists them. Returns 0, 1, or e for an error record -e.
static int mivo_in(int extract)
{
    static const char *const kErrors[] = {
        nullptr, nullptr, "lstat failed\n", "readlink failed\n", "open failed\n",
        "file changed size\n", "ZAV lookup failed\n",
    };
    const char *magic = opts->doModes ? "MIVO vm1.4" : "MIVO v 1.4";
    char path[1024];
    char typesize[11];
    const unsigned char *p;
    int result;

    input_start();
    mode_t mask = umask(0);
    umask(mask);
    created_mode = 0666 & ~mask;
    for (;;) {  // one pass per archive: "  -7" starts the next one
        memset(path, 0, sizeof path);
        if (take(10, &p) < 10) {
            short_field(521, "read");
            result = 1;
            break;
        }
        if (memcmp(p, magic, 10) != 0) {
            char seen[11];
            memcpy(seen, p, 10);
            seen[10] = 0;
            fprintf(stderr, "Version mismatch [%s]<>[%s]\n", seen, magic);
            result = 1;
            break;
        }
        bool restart = false;
        for (;;) {
            input_sync();
            size_t got = take(4, &p);
            if (got == 0 && in.err == 0) {
                result = 0;
                break;
            }
            if (got < 4) {
                short_field(533, "read");
                result = 1;
                break;
            }
            int len;
            if (!parse_length(p, &len)) {
                fprintf(stderr, "Bad length in mivo\n");
                result = 1;
                break;
            }
            if (len == -7) {
                restart = true;
                break;
            }
            bool cr = opts->newline == '\r' && !opts->quiet;
            if (len < 0) {
                int e = -len;
                if (cr) fprintf(stderr, "\n");
                fprintf(stderr, "Incomplete archive: ");
                if (e < 7 && kErrors[e])
                    fprintf(stderr, "%s", kErrors[e]);
                else
                    fprintf(stderr, "unknown error %d\n", e);
                if (cr) fprintf(stderr, "\n");
                result = e;
                break;
            }
            if (len == 0) {
                if (cr) fprintf(stderr, "\n");
                result = 0;
                break;
            }
            if (len > 1023) {
                fprintf(stderr, "Bad length in mivo\n");
                result = 1;
                break;
            }
            got = take(len + 10, &p);
            if (got < static_cast<size_t>(len)) {
                short_field(577, "read");
                result = 1;
                break;
            }
            if (got < static_cast<size_t>(len) + 10) {
                short_field(583, "read");
                result = 1;
                break;
            }
            memcpy(path, p, len);
            path[len] = 0;
            memcpy(typesize, p + len, 10);
            typesize[10] = 0;

            int rc;
            if (opts->bp_tuple) {
                rc = in_bptuple(path, typesize, extract);
            } else if (refuse_unsafe(path, extract)) {
                rc = 1;
            } else if (!strncmp(typesize, "SLNK00", 6) || !strncmp(typesize, "HLNK00", 6)) {
                int n = 0;
                sscanf(typesize + 6, "%4d", &n);
                rc = typesize[0] == 'S' ? in_symlink(path, n, extract)
                                        : in_hardlink(path, n, extract);
            } else {
                unsigned todo;
                if (parse_size(typesize, &todo)) {
                    rc = in_file(path, todo, extract);
                } else {
                    fprintf(stderr, "Bad size field for %s\n", path);
                    rc = 1;
                }
            }
            if (rc) {
                result = 1;
                break;
            }
        }
        if (!restart) break;
    }
    input_sync();
    return result;
}

// The write mode produces nothing in this program.
static int mivo_out(void)
{
    return 0;
}

// The write mode's name source: lines of standard input first, then the names of -a and
// -A, each as name + "\n" in buf (1024 bytes). Returns buf, or null when none are left.
[[maybe_unused]] static char *nextfile(char *buf)
{
    static int stdin_done = 0;
    static int next = 1;
    if (!stdin_done) {
        if (fgets(buf, 1024, stdin)) return buf;
        stdin_done = 1;
    }
    char **more = opts->more;
    if (more && next < static_cast<int>(reinterpret_cast<intptr_t>(more[0])) && more[next]) {
        snprintf(buf, 1024, "%s\n", more[next++]);
        return buf;
    }
    return nullptr;
}

static int usage(void)
{
    // The product's own command prints the help page; whether it is there changes nothing.
    int ignored = system("mx help -s mivo");
    (void)ignored;
    freeLines(opts->more, free);
    free(opts);
    opts = nullptr;
    return 1;
}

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
        case 'b': opts->todo = 0; break;
        case 'B': opts->bp_tuple = 1; break;
        case 'e': opts->echo = 1; break;
        case 'f': opts->force = 1; break;
        case 'H': opts->hardlinks = 1; break;
        case 'K': opts->key2path = 1; break;
        case 'l': opts->recurse = 0; break;
        case 'm': opts->doModes = 1; break;
        case 'i':
        case 'o':
        case 'p':
            if (opts->mode) return usage();
            opts->mode = c == 'i' ? 1 : c == 'o' ? 2 : 3;
            break;
        case 'P': opts->prefix = myoptarg; break;
        case 'q': opts->quiet = 1; break;
        case 'r': opts->newline = '\r'; break;
        default: return usage();  // '?', and letters of the string that are no option
        }
    }
    if (getenv("MX_NO_MIVO_PREFIX")) opts->prefix = const_cast<char *>("");
    if (getenv("_MX_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
        fprintf(stderr, "Remote is limited to keys.\n");
        return 1;
    }
    if (myoptind < ac && !strcmp(av[myoptind], "-")) myoptind++;
    if (myoptind < ac) return usage();
    if ((names || opts->more || opts->key2path) && opts->mode != 2) return usage();

    int rc;
    switch (opts->mode) {
    case 2: return mivo_out();
    case 1: rc = mivo_in(1); break;
    case 3: rc = mivo_in(0); break;
    default: return usage();
    }
    // Only the low byte reaches the parent: an error record must never read as success.
    if (rc != 0 && rc % 256 == 0) rc = 1;
    return rc;
}
