// The tree checks of ship_tree.h: one walk through descriptors, links never followed.
#include "ship/ship_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "libc/utils/fd.h"

namespace ship {

namespace {

// One object is handed by reference through the whole recursion, so a finding does not stop the
// walk and checkTree decides from the totals at the end.
struct Findings {
    int errors = 0, warnings = 0;

    void error(const std::string &path, const std::string &what)
    {
        fprintf(stderr, "mivo-ship: error: %s: %s\n", path.c_str(), what.c_str());
        errors++;
    }
    void warning(const std::string &path, const std::string &what)
    {
        fprintf(stderr, "mivo-ship: warning: %s: %s\n", path.c_str(), what.c_str());
        warnings++;
    }
};

// Compared with the archive path, which starts at marrowdex and leaves out the tree's own prefix:
// 1023 bytes pass, 1024 do not.
constexpr size_t kMaxPath = 1023;

// Declared early because checkEntry and walk call each other, once for each level of directories.
void walk(int dir, const std::string &path, Findings &f);

// One entry below path, already lstat'ed; name is its path in the archive.
void checkEntry(
    int dir, const char *leaf, const std::string &name, const struct stat &st, Findings &f)
{
    // A directory is let through here because whatever lies below it has a longer path still and
    // is tested under that name.
    if (name.size() > kMaxPath && !S_ISDIR(st.st_mode))
        f.error(name, "its path is longer than 1023 bytes");
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > 0xffffffffu)
            f.error(name, "a file of 4 GiB or more, more than the archive format carries");
        // Opened only to learn whether it can be read. O_NONBLOCK keeps the open from hanging if a
        // FIFO has taken the file's place since the lstat.
        mxutil::Fd fd{openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (fd.fd < 0)
            f.error(name, std::string("cannot be read: ") + strerror(errno));
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))
            f.warning(name, "its set-user-ID, set-group-ID or sticky bit is not carried");
    } else if (S_ISLNK(st.st_mode)) {
        // For a symbolic link st_size is the length of its target, without a terminating null.
        if (st.st_size < 1 || st.st_size > 1023)
            f.error(name, "a symbolic link whose target is not 1 to 1023 bytes long");
    } else if (S_ISDIR(st.st_mode)) {
        // release() gives the descriptor up to walk, which closes it, so one directory stays open
        // for each level being walked.
        mxutil::Fd sub{openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (sub.fd < 0)
            f.error(name, std::string("cannot be read: ") + strerror(errno));
        else
            walk(sub.release(), name, f);
    } else {
        const char *kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        f.warning(name, std::string(kind) + ", which the archive format cannot carry: left out");
    }
}

// Walks the directory open at dir (taken over and closed), whose archive path is path.
void walk(int dir, const std::string &path, Findings &f)
{
    // On success the stream owns dir and closedir closes it; on failure dir is still ours to
    // close.
    DIR *d = fdopendir(dir);
    if (!d) {
        close(dir);
        f.error(path, std::string("cannot be read: ") + strerror(errno));
        return;
    }
    bool empty = true;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry, since the calls made for that entry may leave it set.
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        empty = false;
        const std::string name = path + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            f.error(name, std::string("cannot be read: ") + strerror(errno));
        else
            checkEntry(dirfd(d), e->d_name, name, st, f);
        errno = 0;
    }
    if (errno)
        f.error(path, std::string("cannot be read: ") + strerror(errno));
    closedir(d);
    if (empty)
        f.warning(path, "an empty directory, which the archive format cannot carry");
}

}  // namespace

bool checkTree(const std::string &tree, bool strict)
{
    Findings f;
    const std::string top = tree + "/marrowdex";
    struct stat st;
    // O_NOFOLLOW refuses a marrowdex that is itself a symbolic link, while the test of mx below
    // follows links.
    mxutil::Fd root{open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (root.fd < 0) {
        f.error(tree, "holds no marrowdex/ directory");
        return false;
    }
    // The installer hands over to marrowdex/mx; without it every run would end in 127.
    if (fstatat(root.fd, "mx", &st, 0) != 0 || S_ISDIR(st.st_mode))
        f.error(tree, "holds no program marrowdex/mx");
    else if (!S_ISREG(st.st_mode) || !(st.st_mode & 0111))
        f.error("marrowdex/mx", "is not executable");
    // Reached even when mx was faulted, so one run reports the findings of the whole tree.
    walk(root.release(), "marrowdex", f);
    return f.errors == 0 && (!strict || f.warnings == 0);
}

}  // namespace ship
