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
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libc/utils/getopt.h"
#include "mx_version.h"
#include "utils/mivo_format.h"

namespace {

bool plain = false;
// The first archive path of every file or link written, by device and inode, so that a
// further name of it becomes a hard-link record (or nothing, for the same path again).
std::map<std::pair<dev_t, ino_t>, std::string> written;

// Ends the archive: the terminator for error 0, else the error record -error.
void send_eof(int error) { printf("%4d", error > 0 ? -error : error); }

int fail(int code, const std::string &path, const char *what)
{
    fprintf(stderr, "mivo-pack: %s: %s\n", path.c_str(), what);
    return code;
}

void put(const void *data, size_t n) { fwrite(data, 1, n, stdout); }

void header(const std::string &path, const char *typesize)
{
    printf("%04d", static_cast<int>(path.size()));
    put(path.data(), path.size());
    put(typesize, kTypeSizeWidth);
}

void link_record(const std::string &path, const char *kind, const std::string &target,
    bool mode_field, unsigned mode)
{
    char typesize[11];
    snprintf(typesize, sizeof typesize, "%s%04d", kind, static_cast<int>(target.size()));
    header(path, typesize);
    put(target.data(), target.size());
    printf("%010u", static_cast<unsigned>(
                        adler32(0, reinterpret_cast<const Bytef *>(target.data()), target.size())));
    if (mode_field)
        printf("%03o", mode & 0777);
}

int pack_file(const std::string &path, const struct stat &st)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return fail(kErrOpen, path, strerror(errno));
    if (st.st_size > 0xffffffffL) {
        close(fd);
        return fail(kErrUnknown, path, "larger than 4294967295 bytes");
    }
    char typesize[11];
    snprintf(typesize, sizeof typesize, "%010u", static_cast<unsigned>(st.st_size));
    header(path, typesize);

    static char buf[256 << 10];
    uint64_t left = st.st_size;
    uLong sum = 0;
    while (left) {
        ssize_t n = read(fd, buf, std::min<uint64_t>(left, sizeof buf));
        if (n <= 0)
            break;
        put(buf, n);
        sum = adler32(sum, reinterpret_cast<Bytef *>(buf), n);
        left -= n;
    }
    bool changed = left > 0 || read(fd, buf, 1) > 0;
    close(fd);
    if (changed) {
        // The record's size is out already: fill it up and give it a checksum that cannot
        // match, so that no reader keeps a file that never was.
        memset(buf, 0, std::min<uint64_t>(left, sizeof buf));
        while (left) {
            size_t n = std::min<uint64_t>(left, sizeof buf);
            put(buf, n);
            sum = adler32(sum, reinterpret_cast<Bytef *>(buf), n);
            left -= n;
        }
        sum ^= 1;
    }
    printf("%010u", static_cast<unsigned>(sum));
    if (!plain)
        printf("%03o", static_cast<unsigned>(st.st_mode & 0777));
    return changed ? fail(kErrChanged, path, "file changed size") : 0;
}

// Writes path and, for a directory, everything below it. Returns 0 or the error code.
int pack(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fail(kErrLstat, path, strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (!d)
            return fail(kErrLstat, path, strerror(errno));
        // Sorting a directory's names as "name/" puts its subtree exactly where its paths
        // fall in the byte order of whole paths ("a-b" before "a/x").
        std::vector<std::pair<std::string, std::string>> names;
        while (struct dirent *e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = path == "." ? std::string(name) : path + "/" + std::string(name);
            struct stat cst;
            bool dir = lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
            names.emplace_back(std::string(name) + (dir ? "/" : ""), std::move(child));
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (auto &[key, child] : names)
            if (int rc = pack(child))
                return rc;
        return 0;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "mivo-pack: %s: not a file, link or directory, left out\n", path.c_str());
        return 0;
    }
    if (path.size() > kMaxName)
        return fail(kErrUnknown, path, "name longer than 1023 bytes");

    auto [it, first] = written.try_emplace({st.st_dev, st.st_ino}, path);
    if (!first) {
        if (it->second != path)
            link_record(path, kHardlinkTag, it->second, !plain, st.st_mode);
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[1024];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0)
            return fail(kErrReadlink, path, strerror(errno));
        if (n == 0 || n > kMaxName)
            return fail(kErrReadlink, path, "link target not 1 to 1023 bytes");
        link_record(path, kSymlinkTag, std::string(target, n), true, st.st_mode);
        return 0;
    }
    return pack_file(path, st);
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

}  // namespace

int main(int ac, char **av)
{
    if (ac == 2 && strcmp(av[1], "--version") == 0) {
        puts("mivo-pack " MX_VERSION " for Linux " MX_ARCH);
        return 0;
    }
    int c;
    while ((c = mygetopt(ac, av, "p")) != -1) {
        if (c != 'p') {
            fprintf(stderr, "usage: mivo-pack [-p] [name ...]\n");
            return 2;
        }
        plain = true;
    }
    std::vector<std::string> names;
    for (int i = myoptind; i < ac; i++)
        names.emplace_back(av[i]);
    if (myoptind >= ac) {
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
    // Archive paths are used as they stand by the reader, so they must stay below its
    // directory. A name given twice is written once.
    std::vector<std::string> cleaned;
    std::set<std::string> seen;  // a list on standard input may be long
    for (auto &name : names) {
        if (name.empty() || outside_name(name.c_str())) {
            fprintf(stderr, "mivo-pack: refusing %s: names must be relative, without \"..\"\n",
                name.c_str());
            return 1;
        }
        std::string c = clean(name);
        if (seen.insert(c).second)
            cleaned.push_back(c);
    }

    static char outbuf[256 << 10];
    setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
    fputs(plain ? kMagicPlain : kMagicModes, stdout);
    int rc = 0;
    for (auto &name : cleaned)
        if ((rc = pack(name)) != 0)
            break;
    send_eof(rc);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("mivo-pack: standard output");
        return 1;
    }
    return rc ? 1 : 0;
}
