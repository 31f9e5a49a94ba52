#ifndef MX_UTILS_MIVO_MODEL_H
#define MX_UTILS_MIVO_MODEL_H
// What list mode judges entries against: a model of the tree that the entries read so far
// would have made in an empty directory. It answers the lookups of the root (mivo_root)
// and the calls that extract mode makes at a leaf with the result the kernel would give
// there, so that one set of entry handlers judges an archive in both modes.
//
// Per name it keeps the kind, a file's size and checksum and a symbolic link's target,
// never contents. Names above a start directory, and absolute link targets, lie outside
// the model: a link into them is taken to lead somewhere that exists.
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "utils/mivo_root.h"

namespace mivo {

class Model {
  public:
    // Root::locate, makeParents and locateTarget over the model, with the same results
    // and errors. A place found in the model has dir -1, which no system call accepts.
    Found locate(const char *name, Place *pl);
    Found makeParents(Place *pl);
    Found locateTarget(const char *target, Place *pl);

    // The calls at the leaf of a found place pl (leaf: pl's own, or another name in its
    // directory). Each returns 0 or the errno that the call would fail with.
    int create(const Place &pl);  // openat(O_CREAT | O_EXCL | O_NOFOLLOW): a new file
    int access(const Place &pl);  // faccessat(F_OK), following links
    int stat(const Place &pl, struct stat *st);  // fstatat(AT_SYMLINK_NOFOLLOW): kind, size
    int symlink(const char *target, const Place &pl, const char *leaf);
    int link(const Place &target, const Place &pl, const char *leaf);  // linkat, no follow
    int unlink(const Place &pl, const char *leaf);
    int rename(const Place &pl, const char *from, const char *to);

    // The new file at pl is complete: size bytes whose checksum is sum.
    void fileDone(const Place &pl, uint64_t size, uint32_t sum);
    // Whether the file at pl has the checksum sum (its size was compared by stat).
    bool sameFile(const Place &pl, uint32_t sum) const;

  private:
    enum class Kind : char { none, dir, file, symlink };
    struct Node {
        Kind kind = Kind::none;
        uint64_t size = 0;
        uint32_t sum = 0;
        std::string target;  // of a symbolic link
    };
    // A leaf as the kernel sees it: the name in its directory (key) and what follows it.
    enum class Tail { none, slash, dot };  // "a", "a/", "a/."
    struct Leaf {
        std::string dir;  // the name of the leaf's directory
        std::string key;
        Tail tail = Tail::none;
        bool tooLong = false;
        Kind kind = Kind::none;  // of what is at key
    };

    Leaf leafOf(const Place &pl, const char *leaf) const;
    Kind kindOf(const std::string &key) const;
    // 0 when something is at l, following no link, or the errno of its lookup.
    int existing(const Leaf &l) const;
    int newName(const Leaf &l) const;
    // Follows path from dir as the kernel does; *hops counts the links this lookup has
    // followed so far, all of them against one limit.
    int resolve(std::string dir, const std::string &path, int *hops, std::string *out) const;
    Found walk(Place *pl, bool create);

    std::unordered_map<std::string, Node> nodes_;  // by name from the start, "a/b"
};

}  // namespace mivo

#endif
