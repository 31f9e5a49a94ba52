// Every process the tests start begins here: no test forks on its own, so that each child
// is set up, limited and reaped one way.
#include "child.h"

#include "libc/utils/writeall.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mxtest {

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
    lseek(fd, 0, SEEK_SET);
    return readAll(fd);
}

// In the child: says why it cannot go on, and exits with code.
[[noreturn]] void childFails(const std::string &what, int code)
{
    std::string msg = what + ": " + strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    _exit(code);
}

// Runs watch on the running child; a watch that throws or fails the test fatally leaves a
// child that may never end by itself, so it is killed before the reap.
void watchChild(pid_t pid, const std::function<void(pid_t)> &watch)
{
    const bool failedBefore = testing::Test::HasFatalFailure();
    try {
        watch(pid);
    } catch (...) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    if (!failedBefore && testing::Test::HasFatalFailure())
        kill(pid, SIGKILL);
}

std::vector<char *> cArgs(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Forks, flushing first, or the child would write the parent's buffers a second time.
pid_t forkChild()
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
    return pid;
}

// In the child, once its descriptors are in place: everything of options from the
// directory on, in ChildOptions' order.
void setUp(const ChildOptions &o)
{
    if (!o.dir.empty() && chdir(o.dir.c_str()) != 0)
        childFails("cannot enter " + o.dir, 126);
    if (o.exactEnv)
        clearenv();
    for (const auto &e : o.env) {
        auto eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (o.asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        childFails("dropping to nobody", 126);
    alarm(o.timeLimit);
    if (o.prep) {
        std::string why = o.prep();
        if (!why.empty()) {
            why = "SKIP: " + why + "\n";
            (void)!write(2, why.data(), why.size());
            _exit(kChildSkip);
        }
    }
}

[[noreturn]] void exec(const std::vector<std::string> &argv, std::vector<char *> &args)
{
    execv(args[0], args.data());
    childFails("cannot run " + argv[0], 127);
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
    std::vector<char *> args = cArgs(argv);
    pid_t pid = forkChild();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out.fd, 1);
        dup2(o.errToOut ? out.fd : err.fd, 2);
        for (int fd : {in[0], in[1], out.fd, err.fd})
            close(fd);
        setUp(o);
        if (!args[0]) {
            int code = body();
            fflush(nullptr);
            _exit(code & 0xff);
        }
        exec(argv, args);
    }
    close(in[0]);
    // A child may exit before it reads all its input; the write then fails with EPIPE
    // instead of killing the test. Set only here, so the child keeps the default.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // The child's output goes to files, so nothing it does waits for this write.
    writeAll(in[1], o.input.data(), o.input.size());
    close(in[1]);
    sigaction(SIGPIPE, &old, nullptr);
    if (o.whileRunning)
        watchChild(pid, o.whileRunning);
    ChildResult r;
    int st = -1;
    struct rusage ru {};
    while (wait4(pid, &st, 0, &ru) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "wait4: " << strerror(errno);
            st = -1;
            break;
        }
    }
    r.status = WaitStatus(st);
    r.code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peakKiB = ru.ru_maxrss;
    r.pid = pid;
    r.out = readBack(out.fd);
    r.err = readBack(err.fd);
    return r;
}

HeldChild::HeldChild(const std::vector<std::string> &argv, const Stdio &io, const ChildOptions &o)
{
    // The child's source for each of 0, 1 and 2, and for a pipe the end the test keeps.
    mxutil::Fd own[3], kept[3];
    const int want[3] = {io.in, io.out, io.err};
    int source[3];
    for (int i = 0; i < 3; i++) {
        if (want[i] == kPipe) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            own[i].fd = i == 0 ? p[0] : p[1];
            kept[i].fd = i == 0 ? p[1] : p[0];
        } else if (want[i] == kNull) {
            own[i].fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        }
        source[i] = want[i] >= 0 ? want[i] : own[i].fd;
    }
    std::vector<char *> args = cArgs(argv);
    pid = forkChild();
    if (pid == 0) {
        // Above 2 first, so that no source is overwritten before it is moved into place.
        int high[3];
        for (int i = 0; i < 3; i++)
            if ((high[i] = fcntl(source[i], F_DUPFD_CLOEXEC, 3)) < 0)
                childFails("descriptor " + std::to_string(source[i]), 126);
        for (int i = 0; i < 3; i++)
            if (dup2(high[i], i) != i)
                childFails("dup2", 126);
        close_range(3, ~0U, 0);  // the test's other pipe ends too, or an input never ends
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; s++)
            signal(s, SIG_DFL);  // whoever started the tests may have left some ignored
        setUp(o);
        exec(argv, args);
    }
    in.fd = kept[0].release();
    out.fd = kept[1].release();
    err.fd = kept[2].release();
}

HeldChild::~HeldChild()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

WaitStatus HeldChild::wait()
{
    if (in.fd >= 0)
        in.close();
    int status = -1;
    pid_t r = -1;
    while (pid > 0 && (r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WaitStatus(r < 0 ? -1 : status);
}

pid_t HeldChild::release() { return std::exchange(pid, -1); }

Swapper::Swapper(const std::function<bool()> &step)
{
    const pid_t parent = getpid();
    pid = forkChild();
    if (pid == 0) {
        // A test that ends by a signal or a time limit takes its swapper along; the check
        // catches a parent that ended before the request was made.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        while (step()) {
        }
        _exit(0);
    }
}

Swapper::~Swapper() { stop(); }

void Swapper::pause()
{
    if (pid <= 0)
        return;
    kill(pid, SIGSTOP);
    int status;
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
}

void Swapper::resume()
{
    if (pid > 0)
        kill(pid, SIGCONT);
}

void Swapper::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace mxtest
