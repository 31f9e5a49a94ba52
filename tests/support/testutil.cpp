/*
 * Runs a program or a function in a forked child and hands back its status and output, with file,
 * environment and waiting helpers alongside. runChild makes an input pipe and two unlinked files,
 * forks, and lets the child rewire descriptors 0 to 2 and set itself up. The parent meanwhile
 * feeds the input, closes the pipe, calls whileRunning and reaps. It reads the output back after
 * the reap, when the child's own writing is over.
 */
#include "testutil.h"

#include "libc/utils/fd.h"
#include "libc/utils/writeall.h"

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
    // mkdtemp replaces the X's in place, so it gets a writable, terminated copy.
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
        // The iterator enters a directory on its next increment, so the chmod comes in time. Links
        // are left out because chmod would follow them and change a target that may lie outside
        // the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    // The error_code form reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(path, ec);
}

namespace {

// A file for a child's output, already unlinked: it goes with its last descriptor.
int scratchFile()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mxchild.XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkstemp " + tmpl + ": " + strerror(errno));
    unlink(tmpl.c_str());
    return fd;
}

std::string readBack(int fd)
{
    // The child wrote through a duplicate that shares this file offset, which therefore stands
    // where the output stopped.
    lseek(fd, 0, SEEK_SET);
    return readAll(fd);
}

// In the child: says why it cannot go on, and exits with code.
[[noreturn]] void childFails(const std::string &what, int code)
{
    std::string msg = what + ": " + strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(code);
}

// Runs watch on the running child; a watch that throws or fails the test fatally leaves a
// child that may never end by itself, so it is killed before the reap.
void watchChild(pid_t pid, const std::function<void(pid_t)> &watch)
{
    // A fatal failure from before the watch must not count against this child.
    const bool failedBefore = testing::Test::HasFatalFailure();
    try {
        watch(pid);
    } catch (...) {
        kill(pid, SIGKILL);
        // The exception skips the reap in runChild, so it is done here.
        waitpid(pid, nullptr, 0);
        throw;
    }
    if (!failedBefore && testing::Test::HasFatalFailure())
        kill(pid, SIGKILL);
}

}  // namespace

ChildResult runChild(
    const std::vector<std::string> &argv, const std::function<int()> &body, const ChildOptions &o)
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Owned here, so that a whileRunning that throws leaves no descriptor behind.
    mxutil::Fd out(scratchFile()), err(scratchFile());
    // Formed before the fork, so the child only sets up and starts.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);  // or the child would write the parent's buffers a second time
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive the exec although
        // their originals do not.
        dup2(in[0], 0);
        dup2(out.fd, 1);
        dup2(o.errToOut ? out.fd : err.fd, 2);
        // A body runs without exec, so close-on-exec would not help it: with in[1] still open, its
        // own standard input would never end.
        for (int fd : {in[0], in[1], out.fd, err.fd})
            close(fd);
        if (!o.dir.empty() && chdir(o.dir.c_str()) != 0)
            childFails("cannot enter " + o.dir, 126);
        if (o.exactEnv)
            clearenv();
        for (const auto &e : o.env) {
            // Splits at the first '=', so "A=b=c" sets A to "b=c".
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // The order is fixed: once setuid has given up root, the groups could no longer be
        // changed.
        if (o.asNobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            childFails("dropping to nobody", 126);
        // A pending alarm survives exec, so it limits the program as well as prep and the body; 0
        // arms none.
        alarm(o.timeLimit);
        if (o.prep) {
            std::string why = o.prep();
            if (!why.empty()) {
                why = "SKIP: " + why + "\n";
                (void)!write(2, why.data(), why.size());
                _exit(kChildSkip);
            }
        }
        if (!args[0]) {
            int code = body();
            fflush(nullptr);
            _exit(code & 0xff);
        }
        // Returns only when the program could not be started.
        execv(args[0], args.data());
        childFails("cannot run " + argv[0], 127);
    }
    // While the parent held this read end, a child's early exit would not give EPIPE, and a large
    // input could block for ever.
    close(in[0]);
    // A child may exit before it reads all its input; the write then fails with EPIPE
    // instead of killing the test. Set only here, so the child keeps the default.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // The child's output goes to files, so nothing it does waits for this write.
    writeAll(in[1], o.input.data(), o.input.size());
    // Gives the child its end of input, before whileRunning or the reap waits on it.
    close(in[1]);
    // Restored before whileRunning, which may throw past the rest of this function.
    sigaction(SIGPIPE, &old, nullptr);
    if (o.whileRunning)
        watchChild(pid, o.whileRunning);
    ChildResult r;
    int st = -1;
    struct rusage ru {};
    // wait4 rather than waitpid, because it also gives the resource usage of this one child.
    while (wait4(pid, &st, 0, &ru) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "wait4: " << strerror(errno);
            st = -1;
            break;
        }
    }
    r.status = WaitStatus(st);
    // A child killed by a signal gets code -1; its signal is found in status.
    r.code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peakKiB = ru.ru_maxrss;
    r.pid = pid;
    r.out = readBack(out.fd);
    r.err = readBack(err.fd);
    return r;
}

RunResult run(const std::vector<std::string> &argv, const std::string &input,
    const std::string &dir, const std::vector<std::string> &env)
{
    return runChild(argv, {}, {.timeLimit = 0, .input = input, .dir = dir, .env = env});
}

std::string bin(const std::string &name) { return std::string(MX_BIN_DIR) + "/" + name; }

void writeFile(const std::string &path, const std::string &data, int mode)
{
    fs::create_directories(fs::path(path).parent_path());
    // The umask trims this mode, and an existing file keeps its old one, so the exact mode is set
    // by the chmod at the end.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    bool written = writeAll(fd, data.data(), data.size()) == 0;
    // close comes first in the condition so that it runs even after a failed write.
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, with no error raised.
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
    // The listing itself needs a descriptor, which would otherwise show up as an open one.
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
    std::vector<std::string> out;
    std::error_code ec;
    // An error ends the walk early, and what was found until then is returned.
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
    // At least three digits, so mode 0 gives "000"; a set-user-ID program gives "4755".
    snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::ostream &operator<<(std::ostream &os, WaitStatus s)
{
    // Tested first, since -1 is no real wait status for the macros to take apart.
    if (s.raw == -1)
        return os << "no status";
    if (WIFEXITED(s.raw))
        return os << "exited " << WEXITSTATUS(s.raw);
    if (WIFSIGNALED(s.raw))
        return os << "killed by signal " << WTERMSIG(s.raw)
                  << (WCOREDUMP(s.raw) ? " (core dumped)" : "");
    return os << "status " << s.raw;
}

bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so even a limit of 0 checks it once.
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
        // The '=' belongs to the match, so changing A leaves AB alone: A=1, AB=2 with the change
        // A=3 becomes AB=2, A=3.
        std::erase_if(base, [&](auto &s) { return s.rfind(name + "=", 0) == 0; });
        if (x.find('=') != std::string::npos)
            base.push_back(x);
    }
    return base;
}

}  // namespace mxtest
