#ifndef MX_UTILS_MIVO_MODEL_H
#define MX_UTILS_MIVO_MODEL_H
// What list mode judges entries against: a model of the tree that the entries read so far
// would have made in an empty directory. It is a backend of the root's walker, answering
// each call of the disk (mivo_disk.h: the same names, arguments and results) with what the
// kernel would answer there, so that one walker and one set of entry handlers judge an
// archive in both modes.
//
// Per name it keeps the kind, a file's size and checksum and a symbolic link's target,
// never contents. Its descriptors are numbers from kModelFdBase up, which no system call
// is ever given, under a limit of its own: the process's, counting 0 to 2 as open, so that
// the walker sheds in list mode where it would in extract mode. Names above the start
// directory and absolute link targets lie outside the model: a link into them is taken to
// lead somewhere that exists. So are permissions: the model refuses nothing for want of
// them.
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "utils/mivo_place.h"

namespace mivo {

class Model final {
  public:
    // Forgets every name and descriptor: an empty start directory again.
    void clear();

    int openDir(int dir, const char *name);
    int mkdirAt(int dir, const char *name, mode_t mode);
    int statAt(int dir, const char *name, struct stat *st);
    // O_CREAT | O_EXCL makes a new file; without O_CREAT an existing file is opened.
    int openAt(int dir, const char *name, int flags, mode_t mode);
    int accessAt(int dir, const char *name);
    int linkAt(int fromDir, const char *from, int dir, const char *name);
    int symlinkAt(const char *target, int dir, const char *name);
    int unlinkAt(int dir, const char *name);
    int renameAt(int dir, const char *from, const char *to);
    int fchmod(int fd, mode_t mode);
    int fstat(int fd, struct stat *st);
    int write(int fd, const void *p, int n);
    int close(int fd);
    int limit();
    int number(int fd) const { return fd - kFirst; }

    // The model's own operations, named as the disk's: a name recorded twice compares by
    // its checksum, which fileDone recorded for the file when it was new.
    bool sameBytes(int, const unsigned char *, size_t) { return true; }
    bool sameEnd(int fd, uint32_t sum);
    void fileDone(int fd, uint64_t size, uint32_t sum);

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
        bool dotOnly = false;    // the leaf is "." or "./": its directory itself
        Kind kind = Kind::none;  // of what is at key
    };
    // The first model descriptor: kModelFdBase less the three standard ones, so that
    // number() counts them as open.
    static constexpr int kFirst = kModelFdBase - 3;

    const std::string &keyOf(int dir) const;
    Leaf leafOf(int dir, const char *leaf) const;
    Kind kindOf(const std::string &key) const;
    // 0 when something is at l, following no link, or the errno of its lookup.
    int existing(const Leaf &l) const;
    int newName(const Leaf &l) const;
    // Follows path from dir as the kernel does; *hops counts the links this lookup has
    // followed so far, all of them against one limit.
    int resolve(std::string dir, const std::string &path, int *hops, std::string *out) const;
    int openFd(const std::string &key);
    static int fail(int err);

    std::unordered_map<std::string, Node> nodes_;  // by name from the start, "a/b"
    std::vector<std::string> fds_;                 // the name each descriptor is of
    std::vector<bool> used_;                       // which descriptors are open
    int open_ = 0;
    int limit_ = 0;
};

}  // namespace mivo

#endif
