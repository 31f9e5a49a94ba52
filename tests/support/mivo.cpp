/*
 * Starts the extractor in two ways and inspects one that is running. mivo builds a shell command,
 * runs it to its end and returns the result; startMivo forks directly and leaves the child to its
 * caller. drainedAndStill can then tell, from the pipe and /proc, when such a child has taken its
 * input.
 */
#include "mivo.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "libc/utils/signals.h"

namespace mxtest {

std::ostream &operator<<(std::ostream &os, Feed f)
{
    return os << (f == Feed::pipe ? "pipe" : "file");
}

RunResult mivo(const std::vector<std::string> &args, const std::string &archive,
    const std::string &dir, const MivoOptions &o)
{
    static TempDir store;  // outside dir, whose contents the tests compare
    std::string script = "umask " + o.umask + "; " + o.before + " ";
    // With nothing to follow, exec makes mivo take the shell's place, so the status is its own;
    // otherwise the shell must stay to run the rest.
    std::string body = o.after.empty() ? "exec \"$0\" \"$@\"" : "\"$0\" \"$@\"" + o.after;
    std::string input = archive;
    if (o.feed == Feed::file) {
        writeFile(store / "archive", archive);
        // The braces put mivo and what follows on one redirected descriptor, so a trailing "; cat"
        // reads on from where mivo stopped.
        script += "{ " + body + "; } < '" + store / "archive" + "'";
        input.clear();
    } else {
        script += body;
    }
    // The program becomes $0 and args become "$@", so they need no shell quoting.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, bin("mivo")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, dir, o.env);
}

pid_t startMivo(const std::string &dir, int in, int err)
{
    const std::string mivo = bin("mivo");
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so it is reset here.
        for (int s : mxutil::kEndingSignals)
            signal(s, SIG_DFL);
        if (dup2(in, 0) != 0 || dup2(err, 2) != 2)
            _exit(127);
        close_range(3, ~0U, 0);  // the test's other pipe ends too, or the input never ends
        if (chdir(dir.c_str()) == 0)
            execl(mivo.c_str(), "mivo", "-iqm", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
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
