#include "utils/mivo_model.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <vector>

namespace mivo {

namespace {

// The most symbolic links one lookup follows in all, nested ones included, before the
// kernel gives up with ELOOP.
constexpr int kMaxHops = 40;

std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// The directories above a place's leaf, as a name from the start.
std::string dirKey(const Split &s, size_t depth)
{
    std::string key;
    for (size_t i = 0; i < depth; i++)
        key = join(key, std::string(s.name + s.parts[i].at, s.parts[i].len));
    return key;
}

}  // namespace

Model::Kind Model::kindOf(const std::string &key) const
{
    if (key.empty())
        return Kind::dir;  // the start directory
    auto it = nodes_.find(key);
    return it == nodes_.end() ? Kind::none : it->second.kind;
}

Model::Leaf Model::leafOf(const Place &pl, const char *leaf) const
{
    Leaf l;
    l.dir = dirKey(pl.path, pl.path.depth);
    const char *slash = strchrnul(leaf, '/');
    const std::string base(leaf, slash - leaf);
    if (*slash) {
        // What follows the name: "/" alone asks for a directory, a "." in it for an entry
        // of that directory.
        l.tail = Tail::slash;
        for (const char *c = slash; *c;) {
            const char *end = strchrnul(c + 1, '/');
            if (end - c == 2 && c[1] == '.')
                l.tail = Tail::dot;
            c = end;
        }
    }
    // A leaf of "." components alone is the directory itself.
    l.key = base.empty() || base == "." ? l.dir : join(l.dir, base);
    l.tooLong = base.size() > NAME_MAX;
    l.kind = kindOf(l.key);
    return l;
}

Found Model::walk(Place *pl, bool create)
{
    const Split &s = pl->path;
    std::string key;
    // The same steps as the root's walker, the model answering for the directory calls.
    bool missing = create;
    for (size_t i = 0; i < s.depth; i++) {
        const std::string name(s.name + s.parts[i].at, s.parts[i].len);
        const std::string at = join(key, name);
        auto openDir = [&] {
            if (name.size() > NAME_MAX)
                return ENAMETOOLONG;
            switch (kindOf(at)) {
            case Kind::none:
                return ENOENT;
            case Kind::dir:
                return 0;
            case Kind::symlink:
                return ELOOP;
            case Kind::file:
                break;
            }
            return ENOTDIR;
        };
        int err = missing ? ENOENT : openDir();
        if (err && create && (missing || err == ENOENT)) {
            int made = name.size() > NAME_MAX     ? ENAMETOOLONG
                       : kindOf(at) != Kind::none ? EEXIST
                                                  : 0;
            if (made == 0) {
                nodes_[at].kind = Kind::dir;
                missing = true;
            } else if (made != EEXIST) {
                pl->err = made;
                return pl->result = Found::cannotMake;
            } else {
                missing = false;
            }
            err = openDir();
        }
        if (err) {
            pl->err = err;
            return pl->result = err == ELOOP               ? Found::throughLink
                                : !create && err == ENOENT ? Found::missing
                                                           : Found::cannotOpen;
        }
        key = at;
    }
    pl->dir = -1;
    pl->err = 0;
    if (strchr(s.leaf, '/') && leafOf(*pl, s.leaf).kind == Kind::symlink) {
        pl->err = ELOOP;
        return pl->result = Found::throughLink;
    }
    return pl->result = Found::found;
}

Found Model::locate(const char *name, Place *pl)
{
    split(name, &pl->path);
    return walk(pl, false);
}

Found Model::makeParents(Place *pl)
{
    if (pl->result != Found::missing || strchr(pl->path.leaf, '/'))
        return pl->result;
    return walk(pl, true);
}

Found Model::locateTarget(const char *target, Place *pl) { return locate(target, pl); }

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
    const bool asDir = path.back() == '/';
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string &c = parts[i];
        const bool last = i + 1 == parts.size() && !asDir;
        if (c == ".")
            continue;
        if (c == "..") {
            if (dir.empty())
                return -1;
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
        if (*hops >= kMaxHops)
            return ELOOP;
        ++*hops;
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

int Model::create(const Place &pl)
{
    const Leaf l = leafOf(pl, pl.path.leaf);
    // The kernel refuses a name that asks for a directory before it looks at its length.
    if (l.tail == Tail::slash)
        return l.key == l.dir ? EEXIST : EISDIR;
    if (l.tooLong)
        return ENAMETOOLONG;
    switch (l.tail) {
    case Tail::none:
        if (l.kind != Kind::none)
            return EEXIST;
        nodes_[l.key] = Node{Kind::file, 0, 0, {}};
        return 0;
    case Tail::slash:
    case Tail::dot:
        break;
    }
    return l.kind == Kind::none ? ENOENT : l.kind == Kind::dir ? EEXIST : ENOTDIR;
}

int Model::access(const Place &pl)
{
    const Leaf l = leafOf(pl, pl.path.leaf);
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return ENOENT;
    if (l.kind != Kind::symlink)
        return l.tail != Tail::none && l.kind != Kind::dir ? ENOTDIR : 0;
    std::string at;
    std::string target = nodes_.at(l.key).target;
    if (l.tail != Tail::none)
        target += "/";
    int hops = 1;  // the leaf's own link
    int r = resolve(l.dir, target, &hops, &at);
    return r < 0 ? 0 : r;  // a name outside the model is taken to be there
}

int Model::existing(const Leaf &l) const
{
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return ENOENT;
    return l.tail != Tail::none && l.kind != Kind::dir ? ENOTDIR : 0;
}

int Model::stat(const Place &pl, struct stat *st)
{
    const Leaf l = leafOf(pl, pl.path.leaf);
    if (int r = existing(l))
        return r;
    memset(st, 0, sizeof *st);
    const Node dirNode{Kind::dir, 0, 0, {}};
    const Node &n = l.key.empty() ? dirNode : nodes_.at(l.key);
    st->st_mode = (n.kind == Kind::dir ? S_IFDIR : n.kind == Kind::file ? S_IFREG : S_IFLNK) | 0777;
    st->st_size = static_cast<off_t>(n.kind == Kind::symlink ? n.target.size() : n.size);
    return 0;
}

int Model::newName(const Leaf &l) const
{
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return l.tail == Tail::none ? 0 : ENOENT;
    return l.tail == Tail::dot && l.kind == Kind::file ? ENOTDIR : EEXIST;
}

int Model::symlink(const char *target, const Place &pl, const char *leaf)
{
    const Leaf l = leafOf(pl, leaf);
    if (int r = newName(l))
        return r;
    nodes_[l.key] = Node{Kind::symlink, 0, 0, target};
    return 0;
}

int Model::link(const Place &target, const Place &pl, const char *leaf)
{
    // The kernel looks up the target before the new name, and refuses a directory last.
    const Leaf t = leafOf(target, target.path.leaf);
    if (int r = existing(t))
        return r;
    const Leaf l = leafOf(pl, leaf);
    if (int r = newName(l))
        return r;
    if (t.kind == Kind::dir)
        return EPERM;
    Node n = nodes_.at(t.key);
    nodes_[l.key] = std::move(n);
    return 0;
}

int Model::unlink(const Place &pl, const char *leaf)
{
    const Leaf l = leafOf(pl, leaf);
    if (l.tooLong)
        return ENAMETOOLONG;
    if (l.kind == Kind::none)
        return ENOENT;
    if (l.kind == Kind::dir)
        return EISDIR;
    if (l.tail != Tail::none)
        return ENOTDIR;
    nodes_.erase(l.key);
    return 0;
}

int Model::rename(const Place &pl, const char *from, const char *to)
{
    const Leaf f = leafOf(pl, from), t = leafOf(pl, to);
    if (f.kind == Kind::none)
        return ENOENT;
    if (t.tooLong)
        return ENAMETOOLONG;
    // What is renamed here is never a directory.
    switch (t.tail) {
    case Tail::none:
        break;
    case Tail::slash:
        return ENOTDIR;
    case Tail::dot:
        return t.kind == Kind::none ? ENOENT : t.kind == Kind::dir ? EBUSY : ENOTDIR;
    }
    if (t.kind == Kind::dir)
        return EISDIR;
    if (f.key != t.key) {
        Node n = nodes_.at(f.key);
        nodes_.erase(f.key);
        nodes_[t.key] = std::move(n);
    }
    return 0;
}

void Model::fileDone(const Place &pl, uint64_t size, uint32_t sum)
{
    auto it = nodes_.find(leafOf(pl, pl.path.leaf).key);
    if (it != nodes_.end() && it->second.kind == Kind::file) {
        it->second.size = size;
        it->second.sum = sum;
    }
}

bool Model::sameFile(const Place &pl, uint32_t sum) const
{
    auto it = nodes_.find(leafOf(pl, pl.path.leaf).key);
    return it != nodes_.end() && it->second.kind == Kind::file && it->second.sum == sum;
}

}  // namespace mivo
