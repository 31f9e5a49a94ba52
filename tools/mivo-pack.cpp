// mivo-pack: writes an archive stream of the names it is given (on the command line, or
// one per line on standard input) to standard output, for mivo to read back.
//
//   mivo-pack [-p] [name ...]
//
// Directories are walked, and every path below a name comes out in the byte order of the
// whole path, so the same tree always gives the same bytes. Regular files, symbolic links
// and further names of a file already written (as hard-link records) are carried; -p
// writes the plain variant, which carries no file modes. When a name cannot be read the
// stream ends with the error record of the reason and the exit status is 1.
//
// Everything below a name is reached through descriptors of its directories, and every
// entry is opened without following a link and checked against what lstat saw, so that
// nothing another process swaps in while the writer runs is ever read: not a link to a
// file elsewhere, not a directory elsewhere, not a FIFO that would block the open.
//
// The main thread walks and reads the files straight into the output blocks; a second
// thread sums the payloads, fills in the checksums and writes each block whole, so that
// the checksum costs no time of its own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libc/utils/fd.h"
#include "libc/utils/getopt.h"
#include "mx_version.h"
#include "utils/mivo_format.h"
#include "utils/mivo_utils.h"

namespace {

// name as messages show it: control bytes escaped, so that no name can break a line or
// move the cursor.
std::string shown(std::string_view name)
{
    std::string out(4 * name.size() + 1, '\0');
    escape_bytes(name.data(), name.size(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

// The output: a ring of blocks that the main thread fills with records and the payloads
// it reads, and that the writer thread sums, completes and writes in order. A block is
// handed over whole, so that a write carries many small records or a large piece of one.
struct Output {
    static constexpr size_t kBlockSize = 512 << 10;
    static constexpr size_t kBlocks = 4;  // with the pipe's own buffer, enough to keep both busy

    Output()
    {
        // A pipe that holds a whole block takes it in one go: the reader is woken once a
        // block instead of once for every 64 KiB. A refusal only costs that.
        if (struct stat st; fstat(1, &st) == 0 && S_ISFIFO(st.st_mode))
            fcntl(1, F_SETPIPE_SZ, static_cast<int>(kBlockSize));
        for (Block &b : ring_)
            b.data = std::make_unique<char[]>(kBlockSize);
        writer_ = std::thread([this] { writeBlocks(); });
    }
    ~Output() { finish(); }

    // Appends n bytes (at most a block) that need no checksum.
    void put(const void *data, size_t n)
    {
        memcpy(room(n), data, n);
        cur().used += n;
    }
    // Counts the next n bytes at tail() as bytes without a checksum.
    void skip(size_t n) { cur().used += n; }

    // Room for at least n more bytes at tail(), handing the block over when it has less.
    char *room(size_t n)
    {
        if (kBlockSize - cur().used < n)
            handOver();
        return tail();
    }
    char *tail() { return cur().data.get() + cur().used; }
    // The room at tail(), never 0: a full block is handed over first.
    size_t space()
    {
        if (cur().used == kBlockSize)
            handOver();
        return kBlockSize - cur().used;
    }

    // Counts the next n bytes at tail() as payload, summed into the open record.
    void payload(size_t n)
    {
        Block &b = cur();
        if (!b.items.empty() && !b.items.back().trailer &&
            b.items.back().at + b.items.back().len == b.used)
            b.items.back().len += n;
        else
            b.items.push_back({b.used, n, false, EntryKind::file, false, 0, false});
        b.used += n;
    }

    // Ends the open record of kind: its checksum and, where the variant (modes) asks for
    // it, the mode. A spoiled record gets a checksum one off the right one, so that no
    // reader keeps what it holds.
    void trailer(EntryKind kind, bool modes, unsigned mode, bool spoil)
    {
        size_t n = kChecksumWidth + (hasModeField(kind, modes) ? kModeWidth : 0);
        room(n);
        Block &b = cur();
        b.items.push_back({b.used, n, true, kind, modes, mode, spoil});
        b.used += n;
    }

    // Hands over the last block and waits until everything is written. Returns 0, or the
    // errno of the write that failed.
    int finish()
    {
        if (writer_.joinable()) {
            if (cur().used)
                handOver();
            {
                std::lock_guard<std::mutex> lock(m_);
                closed_ = true;
            }
            filled_.notify_one();
            writer_.join();
        }
        return error();
    }

    // The errno of a failed write, once the writer has met one; 0 before.
    int error() { return error_.load(std::memory_order_relaxed); }

  private:
    struct Item {  // a payload piece to sum, or a record's tail to fill in
        size_t at, len;
        bool trailer;
        EntryKind kind;
        bool modes;
        unsigned mode;
        bool spoil;
    };
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0;
        std::vector<Item> items;
    };

    Block ring_[kBlocks];
    uint64_t produced_ = 0, consumed_ = 0;  // blocks handed over, blocks written
    bool closed_ = false;
    std::atomic<int> error_{0};
    std::mutex m_;
    std::condition_variable filled_, emptied_;
    std::thread writer_;

    Block &cur() { return ring_[produced_ % kBlocks]; }

    void handOver()
    {
        std::unique_lock<std::mutex> lock(m_);
        produced_++;
        filled_.notify_one();
        emptied_.wait(lock, [this] { return produced_ - consumed_ < kBlocks; });
        // the block to fill next was written, or never used
        cur().used = 0;
        cur().items.clear();
    }

    void writeBlocks()
    {
        uLong sum = 0;  // of the open record, which may run over many blocks
        for (;;) {
            Block *b;
            {
                std::unique_lock<std::mutex> lock(m_);
                filled_.wait(lock, [this] { return consumed_ < produced_ || closed_; });
                if (consumed_ == produced_)
                    return;
                b = &ring_[consumed_ % kBlocks];
            }
            char *data = b->data.get();
            for (const Item &it : b->items) {
                if (!it.trailer) {
                    sum = adler32(sum, reinterpret_cast<const Bytef *>(data + it.at),
                        static_cast<uInt>(it.len));
                    continue;
                }
                formatTail(it.kind, it.modes, static_cast<uint32_t>(it.spoil ? sum ^ 1 : sum),
                    it.mode, data + it.at);
                sum = 0;
            }
            // After a failed write nothing more goes out: bytes after a gap are no stream.
            int failed = 0;
            for (size_t done = error() ? b->used : 0; done < b->used && !failed;) {
                ssize_t n = write(1, data + done, b->used - done);
                if (n > 0)
                    done += n;
                else if (n < 0 && errno != EINTR)
                    failed = errno;
            }
            if (failed && !error())
                error_ = failed;
            std::lock_guard<std::mutex> lock(m_);
            consumed_++;
            emptied_.notify_one();
        }
    }
};

struct Packer {
    Output &out;
    bool plain;
    Packer(Output &o, bool plainVariant) : out(o), plain(plainVariant) {}
    using Id = std::pair<dev_t, ino_t>;
    // The first archive path of every file or link with further names, by device and
    // inode, so that a further name of it becomes a hard-link record.
    std::map<Id, std::string> written;
    // What the reader will have made when it comes to a record: the paths recorded as
    // files and links (with what they were), and the directories above them. A path below
    // one of the first, a directory where a file was or a name recorded twice, it refuses;
    // so does the writer. Paths can meet only when a name lies below another one given,
    // so only then are they kept (track).
    bool track = false;
    std::unordered_map<std::string, Id> leaves;
    std::unordered_set<std::string> dirs;
    // The file the archive goes to, when standard output is one: it is never packed.
    bool haveSelf = false;
    dev_t selfDev = 0;
    ino_t selfIno = 0;

    int fail(int code, const std::string &path, const char *what)
    {
        fprintf(stderr, "mivo-pack: %s: %s\n", shown(path).c_str(), what);
        return code;
    }

    // Writes a record's head: its length field, path and type/size field.
    void header(const std::string &path, EntryKind kind, uint64_t size)
    {
        out.skip(formatHead(path.data(), path.size(), kind, size, out.room(kHeadMax)));
    }

    // A link record: its target is its payload.
    void linkRecord(const std::string &path, EntryKind kind, std::string_view target, unsigned mode)
    {
        header(path, kind, target.size());
        memcpy(out.room(target.size()), target.data(), target.size());
        out.payload(target.size());
        out.trailer(kind, !plain, mode, false);
    }

    // Opens name in dir as what lstat saw (st), never following a link and never waiting
    // on a FIFO swapped in meanwhile, and puts its status in now. Returns the descriptor,
    // or -1 after the report with the error code in *code.
    int openChecked(int dir, const char *name, const std::string &path, const struct stat &st,
        int flags, struct stat *now, int *code)
    {
        mxutil::Fd fd(openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.fd < 0) {
            // ELOOP: a link stands where lstat saw something else
            *code = fail(
                kErrOpen, path, errno == ELOOP ? "changed before it was opened" : strerror(errno));
            return -1;
        }
        if (fstat(fd.fd, now) != 0) {
            *code = fail(kErrOpen, path, strerror(errno));
            return -1;
        }
        if (now->st_dev != st.st_dev || now->st_ino != st.st_ino ||
            (now->st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
            *code = fail(kErrOpen, path, "changed before it was opened");
            return -1;
        }
        return fd.release();
    }

    int packFile(int dir, const char *name, const std::string &path, const struct stat &st);
    int packLink(int dir, const char *name, const std::string &path, const struct stat &st);
    int packDir(int fd, const std::string &path);
    int pack(int dir, const char *name, const std::string &path);
};

int Packer::packFile(int dir, const char *name, const std::string &path, const struct stat &st)
{
    int code = 0;
    struct stat now;
    mxutil::Fd fd(openChecked(dir, name, path, st, O_RDONLY, &now, &code));
    if (fd.fd < 0)
        return code;
    if (static_cast<uint64_t>(now.st_size) > kMaxFileSize)
        return fail(kErrUnknown, path, "larger than 4294967295 bytes");
    header(path, EntryKind::file, now.st_size);

    // Each read asks for one byte more than is left, so that the end of the file is seen
    // in the read that brings its last bytes (one read for a small file), and a file that
    // grew is seen at all.
    uint64_t left = now.st_size;
    int err = 0;
    bool grew = false;
    for (;;) {
        size_t want = std::min<uint64_t>(left + 1, out.space());
        ssize_t n = read(fd.fd, out.tail(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        if (static_cast<uint64_t>(n) > left) {
            grew = true;
            n = left;
        }
        out.payload(n);
        left -= n;
        // a short read that brought the last bytes is the end of the file
        if (grew || (left == 0 && static_cast<size_t>(n) < want))
            break;
    }
    bool changed = left > 0 || grew;
    // The record's size is out already: fill it up, so that the stream stays well formed.
    while (left) {
        size_t n = std::min<uint64_t>(left, out.space());
        memset(out.tail(), 0, n);
        out.payload(n);
        left -= n;
    }
    out.trailer(EntryKind::file, !plain, now.st_mode, changed);
    if (err)
        return fail(kErrOpen, path, strerror(err));
    return changed ? fail(kErrChanged, path, "file changed size") : 0;
}

int Packer::packLink(int dir, const char *name, const std::string &path, const struct stat &st)
{
    // Opened as the link itself, so that its identity can be checked before its text is read.
    int code = 0;
    struct stat now;
    mxutil::Fd fd(openChecked(dir, name, path, st, O_PATH, &now, &code));
    if (fd.fd < 0)
        return code;
    char target[kMaxName + 1];
    ssize_t n = readlinkat(fd.fd, "", target, sizeof target);
    if (n < 0)
        return fail(kErrReadlink, path, strerror(errno));
    if (n == 0 || n > kMaxName)
        return fail(kErrReadlink, path, "link target not 1 to 1023 bytes");
    linkRecord(path, EntryKind::symlink, std::string_view(target, n), st.st_mode);
    return 0;
}

// Writes everything below the directory open at fd, whose archive path is path ("" for the
// current directory, whose entries are named without it). Takes fd over.
int Packer::packDir(int fd, const std::string &path)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return fail(kErrOpen, path, strerror(errno));
    }
    // Sorting a directory's names as "name/" puts its subtree exactly where its paths fall
    // in the byte order of whole paths ("a-b" before "a/x").
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir =
                fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        names.push_back(std::string(name) + (isDir ? "/" : ""));
    }
    if (errno) {
        int err = errno;
        closedir(d);
        return fail(kErrLstat, path, strerror(err));
    }
    std::sort(names.begin(), names.end());
    int rc = 0;
    for (std::string &name : names) {
        if (name.back() == '/')
            name.pop_back();
        if ((rc = pack(dirfd(d), name.c_str(), path.empty() ? name : path + "/" + name)) != 0)
            break;
    }
    closedir(d);
    return rc;
}

// Writes the entry name of the directory open at dir, whose archive path is path, and
// everything below it. Returns 0 or the error code it gave up with.
int Packer::pack(int dir, const char *name, const std::string &path)
{
    if (out.error())
        return kErrUnknown;  // nothing arrives any more: main reports the write
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(kErrLstat, path, strerror(errno));
    if (haveSelf && st.st_dev == selfDev && st.st_ino == selfIno) {
        fprintf(
            stderr, "mivo-pack: %s: the archive being written, left out\n", shown(path).c_str());
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (track && leaves.count(path))
            return fail(kErrUnknown, path, "a directory where the archive holds a file or link");
        if (track && !path.empty())
            dirs.insert(path);
        int code = 0;
        struct stat now;
        int fd = openChecked(dir, name, path, st, O_RDONLY | O_DIRECTORY, &now, &code);
        return fd < 0 ? code : packDir(fd, path);
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "mivo-pack: %s: not a file, link or directory, left out\n",
            shown(path).c_str());
        return 0;
    }
    if (path.size() > kMaxName)
        return fail(kErrUnknown, path, "name longer than 1023 bytes");

    if (track) {
        if (dirs.count(path))
            return fail(kErrUnknown, path, "a file or link where the archive holds a directory");
        auto [at, fresh] = leaves.try_emplace(path, st.st_dev, st.st_ino);
        if (!fresh && at->second == Id(st.st_dev, st.st_ino))
            return 0;  // the same file by the same name again
        if (!fresh)
            return fail(kErrChanged, path, "replaced by another file while it was packed");
    }
    if (st.st_nlink > 1) {
        auto [it, first] = written.try_emplace({st.st_dev, st.st_ino}, path);
        if (!first) {
            linkRecord(path, EntryKind::hardlink, it->second, st.st_mode);
            return 0;
        }
    }
    return S_ISLNK(st.st_mode) ? packLink(dir, name, path, st) : packFile(dir, name, path, st);
}

// name as the archive should carry it: no "." components, no empty ones (a doubled or a
// trailing "/"), so that one file has one spelling. "." alone stays: the current
// directory, whose entries are named without it.
std::string clean(const std::string &name)
{
    std::string out;
    if (!name.empty() && name[0] == '/')
        out = "/";
    for (size_t at = 0; at <= name.size();) {
        size_t slash = std::min(name.find('/', at), name.size());
        std::string_view part(name.data() + at, slash - at);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/')
                out += '/';
            out += part;
        }
        at = slash + 1;
    }
    return out.empty() && !name.empty() && name[0] != '/' ? "." : out;
}

// Writes the cleaned name given by the user: its directories are opened as the name says,
// and everything from its last component down as the walk does.
int packName(Packer &p, const std::string &name)
{
    for (size_t slash = p.track ? name.find('/') : std::string::npos; slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        std::string above = name.substr(0, slash);
        if (p.leaves.count(above)) {
            fprintf(stderr,
                "mivo-pack: refusing %s: a path through %s, which the archive holds "
                "as a file or link\n",
                shown(name).c_str(), shown(above).c_str());
            return kErrUnknown;
        }
        p.dirs.insert(above);
    }
    if (name == ".") {
        struct stat st;
        if (lstat(".", &st) != 0)
            return p.fail(kErrLstat, name, strerror(errno));
        int code = 0;
        struct stat now;
        int fd = p.openChecked(AT_FDCWD, ".", name, st, O_RDONLY | O_DIRECTORY, &now, &code);
        return fd < 0 ? code : p.packDir(fd, "");
    }
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return p.pack(AT_FDCWD, name.c_str(), name);
    mxutil::Fd dir(open(name.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return p.fail(kErrLstat, name, strerror(errno));
    return p.pack(dir.fd, name.c_str() + slash + 1, name);
}

// Reads the names on standard input, one a line; a CR before the newline and empty lines
// are dropped.
void readNames(std::vector<std::string> &names)
{
    if (isatty(0))
        fprintf(stderr, "mivo-pack: reading names from standard input, one per line\n");
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            n--;
        if (n)
            names.emplace_back(line, n);
    }
    free(line);
}

}  // namespace

int main(int ac, char **av)
{
    if (ac == 2 && strcmp(av[1], "--version") == 0) {
        puts("mivo-pack " MX_VERSION " for Linux " MX_ARCH);
        return 0;
    }
    int c;
    bool plain = false;
    while ((c = mygetopt(ac, av, "p")) != -1) {
        if (c != 'p') {
            fprintf(stderr, "usage: mivo-pack [-p] [name ...]\n");
            return 2;
        }
        plain = true;
    }
    if (isatty(1)) {
        fprintf(stderr, "mivo-pack: refusing to write an archive to a terminal\n");
        return 1;
    }
    std::vector<std::string> names;
    for (int i = myoptind; i < ac; i++)
        names.emplace_back(av[i]);
    if (myoptind >= ac)
        readNames(names);
    // Archive paths are used as they stand by the reader, so they must stay below its
    // directory. A name given twice is written once.
    std::vector<std::string> cleaned;
    std::set<std::string> seen;  // a list on standard input may be long
    for (auto &name : names) {
        const char *why = nullptr;
        if (name.empty())
            why = "a name cannot be empty";
        else if (memchr(name.data(), 0, name.size()))
            why = "a name cannot hold a NUL byte";  // read from standard input
        else if (unsafeName(name.data(), name.size()))
            why = "names must be relative, without \"..\"";
        if (why) {
            fprintf(stderr, "mivo-pack: refusing %s: %s\n", shown(name).c_str(), why);
            return 1;
        }
        std::string c = clean(name);
        if (seen.insert(c).second)
            cleaned.push_back(c);
    }

    Output out;
    Packer p(out, plain);
    // Paths of two names can meet only when one name lies below the other.
    for (const std::string &name : cleaned)
        for (size_t slash = name.find('/'); !p.track && slash != std::string::npos;
             slash = name.find('/', slash + 1))
            p.track = seen.count(name.substr(0, slash)) > 0;
    p.track = p.track || (seen.count(".") && cleaned.size() > 1);
    struct stat self;
    if (fstat(1, &self) == 0 && S_ISREG(self.st_mode)) {
        p.haveSelf = true;
        p.selfDev = self.st_dev;
        p.selfIno = self.st_ino;
    }
    out.put(plain ? kMagicPlain : kMagicModes, kMagicWidth);
    int rc = 0;
    for (auto &name : cleaned)
        if ((rc = packName(p, name)) != 0 || out.error())
            break;
    // Ends the archive: the terminator for error 0, else the error record -error.
    char end[kLengthWidth];
    formatEnd(rc, end);
    out.put(end, kLengthWidth);
    if (int err = out.finish()) {
        fprintf(stderr, "mivo-pack: standard output: %s\n", strerror(err));
        return 1;
    }
    return rc ? 1 : 0;
}
