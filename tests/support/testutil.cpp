/*
 * Gives the test programs their private surroundings and the small file, descriptor and
 * environment helpers. Before main, runPlace makes a folder, fills it with links to kDefaultTools
 * and points TMPDIR and PATH into it; TempDir and children started later pick both up from the
 * environment. Programs of the build are found through kPrograms, by bin for a test and by
 * linkTools for a folder of links. Set-up that fails mostly throws, while clean-up ignores errors.
 */
#include "testutil.h"

#include "libc/utils/fd.h"
#include "libc/utils/writeall.h"
#include "mx_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mxtest {

TempDir::TempDir()
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/mxtest.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
    // null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // a test may have left a directory without permissions; give them back before removing
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second check a link to a directory would get
        // its target's mode changed. The chmod comes before the increment that descends into the
        // directory, which is then readable in time.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    // Errors land in ec and are dropped, since a destructor must not throw.
    fs::remove_all(path, ec);
}

RunResult run(const std::vector<std::string> &argv, const std::string &input,
    const std::string &dir, const std::vector<std::string> &env)
{
    return runChild(argv, {}, {.timeLimit = 0, .input = input, .dir = dir, .env = env});
}

std::string bin(const std::string &name)
{
    for (const auto &[target, path] : kPrograms)
        if (target == name)
            return std::string(path);
    throw std::runtime_error(
        name + ": no test needs this program (mx_test_needs in tests/CMakeLists.txt)");
}

namespace {

// Links each of tools into the existing folder dir, as ToolDir says.
void linkTools(const std::string &dir, const std::vector<std::string> &tools)
{
    for (const auto &name : tools) {
        std::string target;
        for (const auto &[program, path] : kPrograms)
            if (program == name)
                target = path;
        // A program of this build has already filled target and so takes precedence over a system
        // tool of the same name. Otherwise the first folder with an executable of that name wins.
        for (const char *d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
            if (target.empty() && access((d + name).c_str(), X_OK) == 0)
                target = d + name;
        if (!target.empty() && symlink(target.c_str(), (dir + "/" + name).c_str()) != 0 &&
            errno != EEXIST)  // a name given twice
            throw std::runtime_error("cannot link " + target + ": " + strerror(errno));
    }
}

}  // namespace

ToolDir::ToolDir(const std::vector<std::string> &tools)
{
    // mkdtemp makes the folder with mode 0700; a child running as another user must be able to
    // search it.
    chmod(dir.path.c_str(), 0755);
    linkTools(dir.path, tools);
}

std::string toolFolder(const std::string &dir, const std::vector<std::string> &tools)
{
    fs::create_directories(dir);
    linkTools(dir, tools);
    return dir;
}

// The tools the suite's tests name, by what they are for: the shell's companions, what
// the man pages are rendered with, and the programs of the tests of ACLs, of mounts in a
// private namespace and of installing.
__attribute__((init_priority(150))) const std::vector<std::string> kDefaultTools = {"sh", "awk",
    "basename", "cat", "chmod", "cmp", "cp", "cut", "date", "diff", "dirname", "echo", "env",
    "expr", "false", "find", "grep", "gzip", "head", "id", "ln", "ls", "mkdir", "mktemp", "mv",
    "nproc", "od", "printf", "readlink", "rm", "rmdir", "sed", "seq", "sleep", "sort", "stat",
    "tail", "tar", "tee", "test", "timeout", "touch", "tr", "true", "uname", "wc", "xargs", "yes",
    "zcat", "man", "groff", "nroff", "troff", "grotty", "tbl", "eqn", "pic", "preconv", "col",
    "zsoelim", "manconv", "getfacl", "setfacl", "mount", "umount", "unshare", "cmake"};

namespace {

// The run's own TMPDIR and PATH, set in the environment before any test starts, so that
// every child inherits them; removed at the end by the process that made them (a death
// test's child ends through exit() too).
struct RunPlace {
    pid_t owner = getpid();
    std::string top, tools;

    RunPlace()
    {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/mxrun.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
        top = tmpl;
        tools = top + "/bin";
        chmod(top.c_str(), 0755);  // for the children that drop to nobody, as /tmp is
        fs::create_directory(top + "/tmp");
        // The mode is set by chmod because the umask would narrow what create_directory asks for.
        // The sticky bit lets every user create entries but not remove those of others.
        chmod((top + "/tmp").c_str(), 01777);
        fs::create_directory(tools);
        chmod(tools.c_str(), 0755);
        linkTools(tools, kDefaultTools);
        // The old TMPDIR was read above to place top, so it is replaced only now that the folders
        // exist.
        setenv("TMPDIR", (top + "/tmp").c_str(), 1);
        setenv("PATH", tools.c_str(), 1);
    }
    ~RunPlace()
    {
        std::error_code ec;
        // A forked child inherits owner with the parent's pid, so the comparison fails there and
        // the parent keeps its folder.
        if (getpid() == owner)
            fs::remove_all(top, ec);
    }
};

// Lower priorities are constructed first: kDefaultTools (150) is ready when this constructor links
// it, and both precede globals without a priority. Destruction runs in reverse, so static TempDirs
// made later are gone before top is removed.
__attribute__((init_priority(200))) const RunPlace runPlace;

}  // namespace

const std::string &toolPath() { return runPlace.tools; }

void writeFile(const std::string &path, const std::string &data, int mode)
{
    fs::create_directories(fs::path(path).parent_path());
    // open uses mode only for a new file, and less the umask; the chmod at the end makes it exact
    // in both cases.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    bool written = writeAll(fd, data.data(), data.size()) == 0;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    ::chmod(path.c_str(), mode);
}

std::string noise(size_t n, uint32_t seed)
{
    std::string data(n, '\0');
    // A linear congruential generator modulo 2^32, whose state is carried in seed. Only the top
    // byte is used, because the low bits repeat after short periods. With seed 1 the first state
    // is 1103527590, which gives the byte 65.
    for (char &c : data)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    return data;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string readAll(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return out;
    }
}

std::vector<int> openFds()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    // The listing includes the descriptor that opendir itself uses, which must not count as one of
    // the caller's.
    int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != self)
            fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<std::string> listTree(const std::string &root)
{
    // An error ends the walk without throwing, so a missing root gives an empty list.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());  // never through links
    std::sort(out.begin(), out.end());
    return out;
}

std::string modeOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char buf[8];
    // Three digits are the minimum: mode 0 gives "000", 0644 gives "644", and 01777 gives "1777"
    // because the mask keeps the special bits.
    snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::ostream &operator<<(std::ostream &os, WaitStatus s)
{
    if (s.raw == -1)
        return os << "no status";
    if (WIFEXITED(s.raw))
        return os << "exited " << WEXITSTATUS(s.raw);
    if (WIFSIGNALED(s.raw))
        return os << "killed by signal " << WTERMSIG(s.raw)
                  << (WCOREDUMP(s.raw) ? " (core dumped)" : "");
    // Neither an exit nor a death by signal, for example a stopped child.
    return os << "status " << s.raw;
}

bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // zero, and once more after the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        usleep(2000);
    }
    return true;
}

bool isRoot() { return geteuid() == 0; }

std::string testName(const std::string &description)
{
    std::string name;
    for (char c : description) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

std::vector<std::string> changedEnv(
    std::vector<std::string> base, const std::vector<std::string> &changes)
{
    for (auto &x : changes) {
        std::string name = x.substr(0, x.find('='));
        // Matching up to the '=' keeps longer names apart: with base A=1, AB=2 the change A=3
        // gives AB=2, A=3. Every earlier entry of the name goes, so no duplicate survives, and a
        // later change sees the result of those before it.
        std::erase_if(base, [&](auto &s) { return s.rfind(name + "=", 0) == 0; });
        if (x.find('=') != std::string::npos)
            base.push_back(x);
    }
    return base;
}

}  // namespace mxtest
