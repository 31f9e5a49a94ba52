// The extractor's record loop in extract mode on arbitrary bytes. Each input is extracted
// into a fresh directory w/ of a sandbox that also holds outside/ (with one file) and, in
// w/, the links out -> outside/ and up -> .. for an archive to aim through. Two things
// must never happen: a name outside w/ changes, or the extractor creates, links, removes
// or opens anything other than one name in a directory that lies inside w/, reached
// without following a link. The second is checked at each such call, the first after
// each input.
//
// The calls are seen through the linker (-Wl,--wrap for each), an oracle that fails
// nothing: the extractor is its one build in the extractor's library, run through
// mivo_main. An input of the mode variant is read
// with -m, one of the plain variant without; an input of odd length runs with -f as well.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "mivo.h"

namespace {

std::string work_real;  // the real name of w/ while an input runs
bool armed = false;     // the extractor is running: its calls are checked

[[noreturn]] void violation(const char *what, const char *path)
{
    dprintf(2, "mivo_extract_fuzz: %s: %s\n", what, path);
    abort();
}

// dir must be the working directory (w/) or a descriptor of a directory inside it.
void check_dir(const char *what, int dir, const char *name)
{
    if (dir == AT_FDCWD)
        return;
    char link[64], real[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n < 0)
        violation(what, name);
    std::string_view r(real, n);
    if (r != work_real && r.substr(0, work_real.size() + 1) != work_real + "/")
        violation(what, name);
}

// name must be one component: nothing to follow on the way. What follows the component
// may only be "/" and "." parts, which make the kernel refuse to create it.
void check_leaf(const char *what, const char *name)
{
    std::string_view n = name;  // the empty name names nothing, and every call refuses it
    if (n.empty())
        return;
    size_t slash = n.find('/');
    std::string_view first = n.substr(0, slash);
    if (first.empty() || first == "..")
        violation(what, name);
    if (slash != std::string_view::npos &&
        n.find_first_not_of("/.", slash) != std::string_view::npos)
        violation(what, name);
}

void check(const char *what, int dir, const char *name)
{
    if (!armed)
        return;
    check_dir(what, dir, name);
    check_leaf(what, name);
}

}  // namespace

extern "C" {
int __real_openat(int dir, const char *name, int flags, ...);
int __real_mkdirat(int dir, const char *name, mode_t mode);
int __real_symlinkat(const char *target, int dir, const char *name);
int __real_linkat(int from, const char *target, int dir, const char *name, int flags);
int __real_unlinkat(int dir, const char *name, int flags);

int __wrap_openat(int dir, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    check("openat", dir, name);
    if (armed && !(flags & O_NOFOLLOW) && !(flags & O_CREAT && flags & O_EXCL))
        violation("openat that may follow a link", name);
    return __real_openat(dir, name, flags, mode);
}

int __wrap_mkdirat(int dir, const char *name, mode_t mode)
{
    check("mkdirat", dir, name);
    return __real_mkdirat(dir, name, mode);
}

int __wrap_symlinkat(const char *target, int dir, const char *name)
{
    check("symlinkat", dir, name);
    return __real_symlinkat(target, dir, name);
}

int __wrap_linkat(int from, const char *target, int dir, const char *name, int flags)
{
    check("linkat target", from, target);
    check("linkat", dir, name);
    if (armed && (flags & AT_SYMLINK_FOLLOW))
        violation("linkat following its target", target);
    return __real_linkat(from, target, dir, name, flags);
}

int __wrap_unlinkat(int dir, const char *name, int flags)
{
    check("unlinkat", dir, name);
    return __real_unlinkat(dir, name, flags);
}
}

namespace {

std::string sandbox;  // holds outside/ and run/, which holds w/
int start = -1;       // the fuzzer's own working directory, where its corpus names lead

// One line per name below dir, w/ left out: name, mode, link count, size.
void describe(const std::string &dir, const std::string &rel, std::string &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        violation("cannot list", dir.c_str());
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string r = rel + n, p = dir + "/" + n;
        if (r == "run/w")
            continue;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            violation("cannot examine", p.c_str());
        out += r + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
               std::to_string(st.st_size) + "\n";
        if (S_ISDIR(st.st_mode))
            describe(p, r + "/", out);
    }
}

// Removes dir and everything below it without following a link.
void remove_tree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                chmod(p.c_str(), 0700);
                remove_tree(p);
            } else {
                ::unlink(p.c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void make(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0755) != 0)
        violation("cannot make", dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Inputs run in the sandbox, so a crash report written to a relative name would be
    // removed with it: unless told otherwise, reports go where the fuzzer was started.
    bool prefixed = false;
    for (int i = 1; i < *argc; i++)
        prefixed |= strncmp((*argv)[i], "-artifact_prefix=", 17) == 0;
    if (!prefixed) {
        char here[4096];
        if (!getcwd(here, sizeof here))
            violation("cannot name", ".");
        static std::vector<char *> args((*argv), (*argv) + *argc);
        static std::string flag = std::string("-artifact_prefix=") + here + "/";
        args.insert(args.begin() + 1, flag.data());
        args.push_back(nullptr);
        *argv = args.data();
        ++*argc;
    }

    // Every rejected archive prints its reason; sent to the log that would drown it. The
    // sanitizers and the checks above write to descriptor 2 themselves.
    if (FILE *null = fopen("/dev/null", "w")) {
        stderr = null;
        stdout = null;
    }
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mivo_extract_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        violation("cannot make a sandbox in", tmpl.c_str());
    sandbox = tmpl;
    make(sandbox + "/outside");
    make(sandbox + "/run");
    int fd = ::open((sandbox + "/outside/keep").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || write(fd, "keep", 4) != 4)
        violation("cannot write", "outside/keep");
    close(fd);
    start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start < 0)
        violation("cannot open", ".");
    umask(022);
    atexit([] { remove_tree(sandbox); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string work = sandbox + "/run/w";  // the name the sandbox was made with
    make(work);
    if (::symlink((sandbox + "/outside").c_str(), (work + "/out").c_str()) != 0 ||
        ::symlink("..", (work + "/up").c_str()) != 0 || chdir(work.c_str()) != 0)
        violation("cannot prepare", work.c_str());
    std::string before;
    describe(sandbox, "", before);

    bool modes = !(size >= 10 && memcmp(data, "MIVO v 1.4", 10) == 0);
    char flags[8] = "-iq";
    if (modes)
        strcat(flags, "m");
    if (size & 1)
        strcat(flags, "f");
    char arg0[] = "mivo";
    char *argv[] = {arg0, flags, nullptr};

    int fd = memfd_create("archive", 0);
    if (fd < 0)
        abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += n;
    }
    if (lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, 0) != 0)
        abort();
    close(fd);
    char real[PATH_MAX];
    if (!realpath(".", real))
        violation("cannot name", work.c_str());
    work_real = real;
    armed = true;
    mivo_main(2, argv);
    armed = false;

    if (fchdir(start) != 0)
        abort();
    std::string now;
    describe(sandbox, "", now);
    if (now != before) {
        dprintf(2, "mivo_extract_fuzz: the sandbox changed outside w/:\n%s", now.c_str());
        abort();
    }
    remove_tree(work);
    return 0;
}
