/*
 * Answers the walker's and handlers' file calls from nodes_, a map from path to entry, and reports
 * failures through errno as the kernel does. leafOf first turns a directory descriptor and a name
 * into a key, a kind and what trails the name; each call then tests these in the kernel's order,
 * so that the first failing test picks the errno. A descriptor is a slot in fds_ that holds a key
 * and not a node, so it loses its entry when that key is erased or renamed. No contents are kept:
 * fileDone records a file's size and checksum, and fstat, statAt and sameEnd answer from them.
 */
#include "utils/mivo_model.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>

#include "libc/utils/utils.h"
#include "utils/mivo_utils.h"

namespace mivo {

namespace {

// The most symbolic links one lookup follows in all, nested ones included, before the
// kernel gives up with ELOOP.
constexpr int kMaxHops = 40;

// The start directory is the empty string, so its entries get no leading slash: "" and "a" give
// "a", "a" and "b" give "a/b". Each entry thus has one spelling as a key.
std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

const std::string kStart;  // the start directory's name

}  // namespace

// An err of 0 gives success, so a caller can pass on a computed result without a branch of its
// own.
int Model::fail(int err)
{
    errno = err;
    return err ? -1 : 0;
}

// Descriptors still open become invalid, and the zero limit_ makes the next openFd read the limit
// again.
void Model::clear()
{
    nodes_.clear();
    fds_.clear();
    used_.clear();
    open_ = 0;
    limit_ = 0;
}

// The reference points into fds_, which openFd may grow, so copy the key before opening another
// descriptor, as leafOf does.
const std::string &Model::keyOf(int dir) const
{
    if (dir == AT_FDCWD)
        return kStart;
    const size_t i = static_cast<size_t>(dir - kModelFdBase);
    MY_ASSERT(kMivoSource, dir >= kModelFdBase && i < used_.size() && used_[i]);
    return fds_[i];
}

Model::Kind Model::kindOf(const std::string &key) const
{
    if (key.empty())
        return Kind::dir;  // the start directory
    auto it = nodes_.find(key);
    return it == nodes_.end() ? Kind::none : it->second.kind;
}

// In directory "a", the leaf "b/." gives the key "a/b" with Tail::dot, "b//" gives the same key
// with Tail::slash, and "./" gives "a" itself with dotOnly set.
Model::Leaf Model::leafOf(int dir, const char *leaf) const
{
    Leaf l;
    l.dir = keyOf(dir);
    const char *slash = strchrnul(leaf, '/');
    const std::string base(leaf, slash - leaf);
    if (*slash) {
        // What follows the name: "/" alone asks for a directory, a "." in it for an entry
        // of that directory.
        l.tail = Tail::slash;
        // Each step spans one slash and what follows it, so a length of 2 with a '.' is a "."
        // component. One such component is enough: "b/./" stays Tail::dot.
        for (const char *c = slash; *c;) {
            const char *end = strchrnul(c + 1, '/');
            if (end - c == 2 && c[1] == '.')
                l.tail = Tail::dot;
            c = end;
        }
    }
    // A leaf of "." components alone is the directory itself.
    l.dotOnly = base.empty() || base == ".";
    l.key = l.dotOnly ? l.dir : join(l.dir, base);
    l.tooLong = base.size() > NAME_MAX;
    l.kind = kindOf(l.key);
    return l;
}

int Model::openFd(const std::string &key)
{
    if (!limit_)
        limit();
    // With a limit of 10, seven descriptors can be open and the eighth fails with EMFILE.
    if (open_ + 3 >= limit_)
        return fail(EMFILE);
    // The lowest free slot is taken, as the kernel does with descriptor numbers.
    size_t i = 0;
    while (i < used_.size() && used_[i])
        i++;
    if (i == used_.size()) {
        used_.push_back(false);
        fds_.emplace_back();
    }
    used_[i] = true;
    fds_[i] = key;
    open_++;
    return kModelFdBase + static_cast<int>(i);
}

int Model::limit()
{
    struct rlimit r;
    limit_ = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < INT_MAX
                 ? static_cast<int>(r.rlim_cur)
                 : INT_MAX;
    return limit_;
}

int Model::close(int fd)
{
    keyOf(fd);  // asserts that fd is open
    used_[fd - kModelFdBase] = false;
    open_--;
    return 0;
}

int Model::openDir(int dir, const char *name)
{
    const Leaf l = leafOf(dir, name);
    if (l.tooLong)
        return fail(ENAMETOOLONG);
    switch (l.kind) {
    case Kind::none:
        return fail(ENOENT);
    case Kind::dir:
        return openFd(l.key);
    case Kind::file:
    case Kind::symlink:  // O_NOFOLLOW with O_DIRECTORY
        break;
    }
    return fail(ENOTDIR);
}

int Model::mkdirAt(int dir, const char *name, mode_t)
{
    const Leaf l = leafOf(dir, name);
    if (l.tooLong)
        return fail(ENAMETOOLONG);
    // The start directory counts as a directory, so it ends here too and its empty key does not
    // enter nodes_.
    if (l.kind != Kind::none)
        return fail(EEXIST);
    nodes_[l.key].kind = Kind::dir;
    return 0;
}

// Follows path from the directory dir, links included. Returns 0 with the key in *out, an errno
// value, or -1 when the path is absolute or climbs above the start directory, where the model
// knows nothing. *out is written only on success.
int Model::resolve(std::string dir, const std::string &path, int *hops, std::string *out) const
{
    if (path.empty())
        return ENOENT;
    if (path[0] == '/')
        return -1;
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    // A trailing slash keeps the final part from counting as last, so "f/" with a file f gives
    // ENOTDIR.
    const bool asDir = path.back() == '/';
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string &c = parts[i];
        const bool last = i + 1 == parts.size() && !asDir;
        if (c == ".")
            continue;
        if (c == "..") {
            if (dir.empty())
                return -1;
            // Cutting the text is enough for "..", since links in dir are already resolved: "a/b"
            // becomes "a", and "a" becomes the start directory.
            size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? "" : dir.substr(0, slash);
            continue;
        }
        if (c.size() > NAME_MAX)
            return ENAMETOOLONG;
        std::string at = join(dir, c);
        switch (kindOf(at)) {
        case Kind::none:
            return ENOENT;
        case Kind::dir:
            dir = at;
            continue;
        case Kind::file:
            if (!last)
                return ENOTDIR;
            *out = at;
            return 0;
        case Kind::symlink:
            break;
        }
        // hops is shared by the nested calls, so this also ends a cycle of links and bounds the
        // recursion.
        if (*hops >= kMaxHops)
            return ELOOP;
        ++*hops;
        // A relative target starts from the directory that holds the link, which is dir at this
        // point.
        if (int r = resolve(dir, nodes_.at(at).target, hops, &at))
            return r;
        if (last) {
            *out = at;
            return 0;
        }
        if (kindOf(at) != Kind::dir)
            return ENOTDIR;
        dir = at;
    }
    *out = dir;
    return 0;
}

int Model::openAt(int dir, const char *name, int flags, mode_t)
{
    const Leaf l = leafOf(dir, name);
    if (!(flags & O_CREAT)) {
        // The open of an existing file for the comparison, which a stat found regular.
        if (int r = existing(l))
            return fail(r);
        // A symbolic link gives ELOOP, as an open with O_NOFOLLOW does.
        return l.kind == Kind::file ? openFd(l.key) : fail(l.kind == Kind::dir ? EISDIR : ELOOP);
    }
    // The kernel refuses a name that asks for a directory before it looks at its length.
    if (l.tail == Tail::slash)
        return fail(l.dotOnly ? EEXIST : EISDIR);
    if (l.tooLong)
        return fail(ENAMETOOLONG);
    if (l.tail == Tail::dot)
        return fail(l.kind == Kind::none ? ENOENT : l.kind == Kind::dir ? EEXIST : ENOTDIR);
    if (l.kind != Kind::none)
        return fail(EEXIST);
    // The descriptor comes first, so that a failure with EMFILE leaves no entry behind.
    int fd = openFd(l.key);
    if (fd >= 0)
        nodes_[l.key] = Node{Kind::file, 0, 0, {}};
    return fd;
}

int Model::accessAt(int dir, const char *name)
{
    const Leaf l = leafOf(dir, name);
    if (l.tooLong)
        return fail(ENAMETOOLONG);
    if (l.kind == Kind::none)
        return fail(ENOENT);
    if (l.kind != Kind::symlink)
        return fail(l.tail != Tail::none && l.kind != Kind::dir ? ENOTDIR : 0);
    std::string at;
    std::string target = nodes_.at(l.key).target;
    // The slash carries the leaf's demand for a directory over to the target: "l/" with l pointing
    // to a file f resolves "f/" and gives ENOTDIR.
    if (l.tail != Tail::none)
        target += "/";
    int hops = 1;  // the leaf's own link
    int r = resolve(l.dir, target, &hops, &at);
    return fail(r < 0 ? 0 : r);  // a name outside the model is taken to be there
}

// Returns the errno value for a name that has to exist, or 0, and leaves errno alone. Links are
// not followed, so "l/" on a symbolic link gives ENOTDIR.
int Model::existing(const Leaf &l) const
{
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return ENOENT;
    return l.tail != Tail::none && l.kind != Kind::dir ? ENOTDIR : 0;
}

int Model::statAt(int dir, const char *name, struct stat *st)
{
    const Leaf l = leafOf(dir, name);
    if (int r = existing(l))
        return fail(r);
    memset(st, 0, sizeof *st);
    // The start directory has no node, so nodes_.at would throw for its empty key.
    const Node dirNode{Kind::dir, 0, 0, {}};
    const Node &n = l.key.empty() ? dirNode : nodes_.at(l.key);
    // The permission bits are the same for every entry. A link's size is the length of its target,
    // as lstat reports it.
    st->st_mode = (n.kind == Kind::dir ? S_IFDIR : n.kind == Kind::file ? S_IFREG : S_IFLNK) | 0777;
    st->st_size = static_cast<off_t>(n.kind == Kind::symlink ? n.target.size() : n.size);
    return 0;
}

// Returns the errno value for a name about to be made as a link, or 0. A free name with a tail,
// such as "b/", gives ENOENT; for an existing file f, "f/." gives ENOTDIR and "f/" gives EEXIST.
int Model::newName(const Leaf &l) const
{
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return l.tail == Tail::none ? 0 : ENOENT;
    return l.tail == Tail::dot && l.kind == Kind::file ? ENOTDIR : EEXIST;
}

int Model::symlinkAt(const char *target, int dir, const char *name)
{
    const Leaf l = leafOf(dir, name);
    if (int r = newName(l))
        return fail(r);
    nodes_[l.key] = Node{Kind::symlink, 0, 0, target};
    return 0;
}

int Model::linkAt(int fromDir, const char *from, int dir, const char *name)
{
    // The kernel looks up the target before the new name, and refuses a directory last.
    const Leaf t = leafOf(fromDir, from);
    if (int r = existing(t))
        return fail(r);
    const Leaf l = leafOf(dir, name);
    if (int r = newName(l))
        return fail(r);
    if (t.kind == Kind::dir)
        return fail(EPERM);
    // The new name gets its own copy, size and checksum included, so a fileDone for the source has
    // to come before the link. A symbolic link is copied as a link, not followed.
    Node n = nodes_.at(t.key);
    nodes_[l.key] = std::move(n);
    return 0;
}

int Model::unlinkAt(int dir, const char *name)
{
    const Leaf l = leafOf(dir, name);
    if (l.tooLong)
        return fail(ENAMETOOLONG);
    if (l.kind == Kind::none)
        return fail(ENOENT);
    if (l.kind == Kind::dir)
        return fail(EISDIR);
    if (l.tail != Tail::none)
        return fail(ENOTDIR);
    // A descriptor still open on this key finds no node from now on: fstat gives ESTALE and
    // fileDone records nothing.
    nodes_.erase(l.key);
    return 0;
}

int Model::renameAt(int dir, const char *from, const char *to)
{
    const Leaf f = leafOf(dir, from), t = leafOf(dir, to);
    if (f.kind == Kind::none)
        return fail(ENOENT);
    if (t.tooLong)
        return fail(ENAMETOOLONG);
    // What is renamed here is never a directory.
    switch (t.tail) {
    case Tail::none:
        break;
    case Tail::slash:
        return fail(ENOTDIR);
    case Tail::dot:
        return fail(t.kind == Kind::none ? ENOENT : t.kind == Kind::dir ? EBUSY : ENOTDIR);
    }
    if (t.kind == Kind::dir)
        return fail(EISDIR);
    // An entry already at the new name is replaced. An open descriptor keeps the old key, so
    // fileDone has to run before the rename for size and checksum to move along.
    if (f.key != t.key) {
        Node n = nodes_.at(f.key);
        nodes_.erase(f.key);
        nodes_[t.key] = std::move(n);
    }
    return 0;
}

int Model::fchmod(int fd, mode_t)
{
    keyOf(fd);
    return 0;  // a file of the model has no bits to set
}

// Any node is reported as a regular file, so fd has to come from openAt. The size is 0 until
// fileDone has run.
int Model::fstat(int fd, struct stat *st)
{
    auto it = nodes_.find(keyOf(fd));
    if (it == nodes_.end())
        return fail(ESTALE);
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_size = static_cast<off_t>(it->second.size);
    return 0;
}

int Model::write(int fd, const void *, int n)
{
    keyOf(fd);
    return n;  // the model keeps no contents
}

// Compares the recorded checksum with sum instead of reading on; a file without a fileDone still
// holds 0 there.
bool Model::sameEnd(int fd, uint32_t sum)
{
    auto it = nodes_.find(keyOf(fd));
    return it != nodes_.end() && it->second.kind == Kind::file && it->second.sum == sum;
}

// Does nothing when the entry is gone or is no longer a file.
void Model::fileDone(int fd, uint64_t size, uint32_t sum)
{
    auto it = nodes_.find(keyOf(fd));
    if (it != nodes_.end() && it->second.kind == Kind::file) {
        it->second.size = size;
        it->second.sum = sum;
    }
}

}  // namespace mivo
