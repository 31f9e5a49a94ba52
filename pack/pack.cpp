#include "pack/pack.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "libc/utils/fd.h"
#include "utils/mivo_format.h"

namespace mivopack {

namespace {

// name as messages show it, under the rule and the limit that mivo's messages keep.
std::string shown(const std::string &name)
{
    char buf[kShownMax];
    return escape_bytes(name.data(), name.size(), buf, sizeof buf);
}

int fail(int code, const std::string &path, const char *what)
{
    fprintf(stderr, "mivo-pack: %s: %s\n", shown(path.empty() ? "." : path).c_str(), what);
    return code;
}

// A directory that the walk is to enter: open, and checked to be what lstat saw.
struct Opened {
    int fd = -1;
    struct stat st;
};

// Opens name in dir as what lstat saw (st), never following a link and never waiting on
// a FIFO swapped in meanwhile, and puts its status in now. Returns the descriptor, or -1
// after the report with the error code in *code.
int openChecked(int dir, const char *name, const std::string &path, const struct stat &st,
    int flags, struct stat *now, int *code)
{
    mxutil::Fd fd(openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) {
        // ELOOP: a link stands where lstat saw something else
        *code =
            fail(kErrOpen, path, errno == ELOOP ? "changed before it was opened" : strerror(errno));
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

// Writes a record's head: its length field, path and type/size field.
void header(Output &out, const std::string &path, EntryKind kind, uint64_t size)
{
    out.skip(formatHead(path.data(), path.size(), kind, size, out.room(kHeadMax)));
}

// A link record: its target is its payload.
void linkRecord(
    Packer &p, const std::string &path, EntryKind kind, std::string_view target, unsigned mode)
{
    header(p.out, path, kind, target.size());
    memcpy(p.out.room(target.size()), target.data(), target.size());
    p.out.payload(target.size());
    p.out.trailer(kind, !p.plain, mode, false);
}

int packFile(Packer &p, int dir, const char *name, const std::string &path, const struct stat &st)
{
    int code = 0;
    struct stat now;
    mxutil::Fd fd(openChecked(dir, name, path, st, O_RDONLY, &now, &code));
    if (fd.fd < 0)
        return code;
    if (static_cast<uint64_t>(now.st_size) > kMaxFileSize)
        return fail(kErrUnknown, path, "larger than 4294967295 bytes");
    Output &out = p.out;
    header(out, path, EntryKind::file, now.st_size);

    // Each read asks for one byte more than is left, so that the end of the file is seen
    // in the read that brings its last bytes (one read for a small file), and a file that
    // grew is seen at all. Once the writer has failed nothing arrives any more: the rest
    // of the file is not read.
    uint64_t left = now.st_size;
    int err = 0;
    bool grew = false;
    while (!out.error()) {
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
    if (out.error())
        return kErrUnknown;  // the caller reports the write
    bool changed = left > 0 || grew;
    // The record's size is out already: fill it up, so that the stream stays well formed.
    while (left) {
        size_t n = std::min<uint64_t>(left, out.space());
        memset(out.tail(), 0, n);
        out.payload(n);
        left -= n;
    }
    out.trailer(EntryKind::file, !p.plain, now.st_mode, changed);
    if (err)
        return fail(kErrOpen, path, strerror(err));
    return changed ? fail(kErrChanged, path, "file changed size") : 0;
}

int packLink(Packer &p, int dir, const char *name, const std::string &path, const struct stat &st)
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
    linkRecord(p, path, EntryKind::symlink, std::string_view(target, n), st.st_mode);
    return 0;
}

// Writes the entry name of the directory open at dir, whose archive path is path. A
// directory is not walked here: it is opened into *sub, for the walk to enter. Returns 0
// or the error code it gave up with.
int packEntry(Packer &p, int dir, const char *name, const std::string &path, Opened *sub)
{
    if (p.out.error())
        return kErrUnknown;  // nothing arrives any more: the caller reports the write
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(kErrLstat, path, strerror(errno));
    if (p.haveSelf && Packer::Id(st.st_dev, st.st_ino) == p.self) {
        fprintf(
            stderr, "mivo-pack: %s: the archive being written, left out\n", shown(path).c_str());
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (p.track && p.leaves.count(path))
            return fail(kErrUnknown, path, "a directory where the archive holds a file or link");
        if (p.track && !path.empty())
            p.dirs.insert(path);
        int code = 0;
        sub->fd = openChecked(dir, name, path, st, O_RDONLY | O_DIRECTORY, &sub->st, &code);
        return sub->fd < 0 ? code : 0;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "mivo-pack: %s: not a file, link or directory, left out\n",
            shown(path).c_str());
        return 0;
    }
    if (path.size() > kMaxName)
        return fail(kErrUnknown, path, "name longer than 1023 bytes");

    if (p.track) {
        if (p.dirs.count(path))
            return fail(kErrUnknown, path, "a file or link where the archive holds a directory");
        auto [at, fresh] = p.leaves.try_emplace(path, st.st_dev, st.st_ino);
        if (!fresh && at->second == Packer::Id(st.st_dev, st.st_ino))
            return 0;  // the same file by the same name again
        if (!fresh)
            return fail(kErrChanged, path, "replaced by another file while it was packed");
    }
    if (st.st_nlink > 1) {
        auto [it, first] = p.written.try_emplace({st.st_dev, st.st_ino}, path);
        if (!first) {
            linkRecord(p, path, EntryKind::hardlink, it->second, st.st_mode);
            return 0;
        }
    }
    return S_ISLNK(st.st_mode) ? packLink(p, dir, name, path, st)
                               : packFile(p, dir, name, path, st);
}

// Reads the names in the directory open at fd, whose archive path is path, into *names,
// sorted as their paths sort. Returns 0 or the error code it gave up with.
int listDir(int fd, const std::string &path, std::vector<std::string> *names)
{
    // Straight from the kernel: the descriptor stays the walk's own, with no stream to
    // set up around it.
    alignas(struct dirent64) static thread_local char buf[32 << 10];
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(kErrLstat, path, strerror(errno));
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir =
                    fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            // Sorting a directory's names as "name/" puts its subtree exactly where its
            // paths fall in the byte order of whole paths ("a-b" before "a/x").
            names->push_back(std::string(name) + (isDir ? "/" : ""));
        }
    }
    std::sort(names->begin(), names->end());
    for (std::string &name : *names)
        if (name.back() == '/')
            name.pop_back();
    return 0;
}

// A directory the walk is below or in: its names, how far it has come through them, and
// its descriptor while it holds one.
struct Level {
    std::vector<std::string> names{};
    size_t next = 0;
    std::string path{};
    Packer::Id id{};
    int fd = -1;
};

// Leaves the deepest level of the walk for the one above, reopened through ".." when it
// holds no descriptor and checked to be the directory it was. Returns 0 or the error code.
int leave(std::vector<Level> &levels)
{
    mxutil::Fd done(levels.back().fd);
    levels.pop_back();
    if (levels.empty() || levels.back().fd >= 0)
        return 0;
    Level &up = levels.back();
    mxutil::Fd fd(openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return fail(kErrOpen, up.path, strerror(errno));
    if (Packer::Id(st.st_dev, st.st_ino) != up.id)
        return fail(kErrChanged, up.path, "replaced by another file while it was packed");
    up.fd = fd.release();
    return 0;
}

// Writes everything below the directory sub, whose archive path is path ("" for the
// current directory, whose entries are named without it). Takes sub's descriptor over.
int walk(Packer &p, Opened sub, const std::string &path)
{
    std::vector<Level> levels;
    auto enter = [&levels](const Opened &o, std::string at) {
        levels.push_back({.path = std::move(at), .id = {o.st.st_dev, o.st.st_ino}, .fd = o.fd});
        return listDir(o.fd, levels.back().path, &levels.back().names);
    };
    int rc = enter(sub, path);
    while (rc == 0 && !levels.empty()) {
        Level &in = levels.back();
        if (in.next == in.names.size()) {
            rc = leave(levels);
            continue;
        }
        const std::string &name = in.names[in.next++];
        std::string at = in.path.empty() ? name : in.path + "/" + name;
        Opened below;
        rc = packEntry(p, in.fd, name.c_str(), at, &below);
        if (rc == 0 && below.fd >= 0) {
            // Below the kept levels only the level the walk is in holds a descriptor.
            if (levels.size() > kKeptLevels) {
                close(in.fd);
                in.fd = -1;
            }
            rc = enter(below, std::move(at));
        }
    }
    for (const Level &l : levels)
        if (l.fd >= 0)
            close(l.fd);
    return rc;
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
    Opened sub;
    if (name == ".") {
        struct stat st;
        if (fstatat(p.dir, ".", &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(kErrLstat, name, strerror(errno));
        int code = 0;
        sub.fd = openChecked(p.dir, ".", name, st, O_RDONLY | O_DIRECTORY, &sub.st, &code);
        return sub.fd < 0 ? code : walk(p, sub, "");
    }
    size_t slash = name.rfind('/');
    int rc;
    if (slash == std::string::npos)
        rc = packEntry(p, p.dir, name.c_str(), name, &sub);
    else {
        mxutil::Fd dir(
            openat(p.dir, name.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return fail(kErrLstat, name, strerror(errno));
        rc = packEntry(p, dir.fd, name.c_str() + slash + 1, name, &sub);
    }
    return rc == 0 && sub.fd >= 0 ? walk(p, sub, name) : rc;
}

}  // namespace

int readLine(void *ctx, std::string *name)
{
    LineReader &r = *static_cast<LineReader *>(ctx);
    std::string line;
    for (;;) {
        const char *start = r.buf.data() + r.at;
        const char *nl = static_cast<const char *>(memchr(start, '\n', r.end - r.at));
        line.append(start, nl ? nl : r.buf.data() + r.end);
        r.at = nl ? nl + 1 - r.buf.data() : r.end;
        if (nl || r.eof) {
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty()) {
                *name = std::move(line);
                return 1;
            }
            if (!nl)
                return 0;
            continue;
        }
        ssize_t n = read(r.fd, r.buf.data(), r.buf.size());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever shares it: the names are late.
            struct pollfd ready = {r.fd, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        r.at = 0;
        r.end = static_cast<size_t>(n);
        r.eof = n == 0;
    }
}

int nextName(void *ctx, std::string *name)
{
    VectorReader &r = *static_cast<VectorReader *>(ctx);
    if (r.next == r.names->size())
        return 0;
    *name = (*r.names)[r.next++];
    return 1;
}

bool readNames(const NameSource &source, Plan *plan)
{
    std::string name;
    int rc;
    while ((rc = source.read(source.ctx, &name)) > 0)
        plan->names.push_back(std::move(name));
    if (rc == 0)
        return true;
    plan->readError = errno ? errno : EIO;
    fprintf(stderr, "mivo-pack: %s: %s\n", source.what, strerror(plan->readError));
    return false;
}

bool refuseNames(Plan *plan)
{
    // Archive paths are used as they stand by the reader, so they must stay below its
    // directory. A name given twice is written once.
    std::vector<std::string> cleaned;
    std::set<std::string> seen;  // a list on standard input may be long
    for (const std::string &name : plan->names) {
        const char *why = nullptr;
        if (name.empty())
            why = "a name cannot be empty";
        else if (memchr(name.data(), 0, name.size()))
            why = "a name cannot hold a NUL byte";  // read from standard input
        else if (unsafeName(name.data(), name.size()))
            why = "names must be relative, without \"..\"";
        if (why) {
            fprintf(stderr, "mivo-pack: refusing %s: %s\n", shown(name).c_str(), why);
            return false;
        }
        std::string c = clean(name);
        if (seen.insert(c).second)
            cleaned.push_back(std::move(c));
    }
    plan->names = std::move(cleaned);
    return true;
}

void planTracking(Plan *plan)
{
    // Paths of two names can meet only when one name lies below the other.
    std::unordered_set<std::string> given(plan->names.begin(), plan->names.end());
    plan->track = given.count(".") && given.size() > 1;
    for (const std::string &name : plan->names)
        for (size_t slash = name.find('/'); !plan->track && slash != std::string::npos;
             slash = name.find('/', slash + 1))
            plan->track = given.count(name.substr(0, slash)) > 0;
}

Packer::Packer(Output &o, const Sink &sink, bool plainVariant, int namesDir)
    : out(o), plain(plainVariant), dir(namesDir)
{
    if (struct stat st; !sink.write && fstat(sink.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        haveSelf = true;
        self = {st.st_dev, st.st_ino};
    }
}

int packAll(Packer &p, const Plan &plan)
{
    p.track = plan.track;
    p.out.put(p.plain ? kMagicPlain : kMagicModes, kMagicWidth);
    if (plan.readError)
        return kErrUnknown;  // never an archive that passes for whole with names missing
    for (const std::string &name : plan.names)
        if (int rc = packName(p, name); rc != 0 || p.out.error())
            return rc;
    return 0;
}

int send_eof(Output &out, int error)
{
    char end[kLengthWidth];
    formatEnd(error, end);
    out.put(end, kLengthWidth);
    return out.finish();
}

int packArchive(const Job &job)
{
    Plan plan;
    readNames(job.names, &plan);
    if (!refuseNames(&plan))
        return 1;
    planTracking(&plan);
    Output out(job.sink);
    Packer packer(out, job.sink, job.plain, job.dir);
    int rc = packAll(packer, plan);
    if (int err = send_eof(out, rc)) {
        fprintf(stderr, "mivo-pack: output: %s\n", strerror(err));
        return 1;
    }
    return rc ? 1 : 0;
}

}  // namespace mivopack
