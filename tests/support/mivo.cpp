#include "mivo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "child.h"
#include "libc/utils/fd.h"

namespace mxtest {

std::ostream &operator<<(std::ostream &os, Feed f)
{
    return os << (f == Feed::pipe ? "pipe" : "file");
}

namespace {

// Whether the child pid has ended, leaving it to be reaped.
bool ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Writes data into the pipe whose write end is fd (non-blocking) while the child pid reads
// it, until all is written or the child has ended. Returns how much went in.
size_t feedWhileRunning(int fd, const std::string &data, pid_t pid)
{
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (ended(pid))
            break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return at;
}

}  // namespace

MivoRun mivo(const std::vector<std::string> &args, const std::string &archive,
    const std::string &dir, const MivoOptions &o)
{
    static TempDir store;  // outside dir, whose contents the tests compare
    // The test keeps its own descriptor of mivo's input, so that what mivo leaves unread
    // is still there to be read once it has ended.
    mxutil::Fd input, feed;
    if (o.feed == Feed::file) {
        writeFile(store / "archive", archive);
        input.fd = open((store / "archive").c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        input.fd = p[0];
        feed.fd = p[1];
        fcntl(feed.fd, F_SETFL, O_NONBLOCK);
    }
    if (input.fd < 0)
        throw std::runtime_error("cannot open " + store / "archive");
    const mode_t mask = static_cast<mode_t>(strtoul(o.umask.c_str(), nullptr, 8));
    const int in = input.fd;
    ChildOptions c{.timeLimit = 0, .dir = dir, .env = o.env};
    c.prep = [&]() -> std::string {
        umask(mask);
        if (dup2(in, 0) != 0)
            return "cannot put the archive on standard input";
        if (!o.out.empty()) {
            int fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) != 1)
                return "cannot send standard output to " + o.out;
        }
        close_range(3, ~0U, 0);  // what the test holds open is not mivo's to use
        std::string why = o.prep ? o.prep() : "";
        for (int fd : o.closed)
            close(fd);
        return why;
    };
    size_t fed = 0;
    if (feed.fd >= 0)
        c.whileRunning = [&](pid_t pid) {
            fed = feedWhileRunning(feed.fd, archive, pid);
            feed.close();
        };
    std::vector<std::string> argv = {bin("mivo")};
    argv.insert(argv.end(), args.begin(), args.end());
    MivoRun r;
    static_cast<RunResult &>(r) = runChild(argv, {}, c);
    fcntl(input.fd, F_SETFL, O_NONBLOCK);  // a pipe's end: what is in it, and no wait
    r.rest = readAll(input.fd);
    if (o.feed == Feed::pipe)
        r.rest += archive.substr(fed);
    return r;
}

std::function<std::string()> limit(int resource, unsigned long value)
{
    return [resource, value]() -> std::string {
        struct rlimit l = {value, value};
        if (setrlimit(resource, &l) != 0)
            return "cannot set limit " + std::to_string(resource) + ": " + strerror(errno);
        return "";
    };
}

pid_t startMivo(const std::string &dir, int in, int err)
{
    HeldChild c({bin("mivo"), "-iqm"}, {.in = in, .err = err}, {.timeLimit = 0, .dir = dir});
    return c.release();
}

bool drainedAndStill(int fd, pid_t pid)
{
    int queued = -1;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued != 0)
        return false;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(')');  // the state follows the name, which may hold anything
    return at != std::string::npos &&
           (stat.compare(at, 3, ") S") == 0 || stat.compare(at, 3, ") Z") == 0);
}

}  // namespace mxtest
