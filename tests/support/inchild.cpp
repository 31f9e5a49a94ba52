#include "inchild.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace mxtest {

ChildResult inChild(const std::function<int()> &body, const ChildOptions &options)
{
    ChildResult r;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mxchild.XXXXXX";
    int err = mkstemp(tmpl.data());
    if (err < 0) {
        ADD_FAILURE() << "mkstemp " << tmpl << ": " << strerror(errno);
        return r;
    }
    unlink(tmpl.c_str());
    fflush(nullptr);  // or the child would write the parent's buffers a second time
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(err);
        return r;
    }
    if (pid == 0) {
        dup2(err, 2);
        close(err);
        alarm(options.timeLimit);
        if (options.asNobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            perror("dropping to nobody");
            _exit(126);
        }
        int code = body();
        fflush(nullptr);
        _exit(code & 0xff);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            status = -1;
            break;
        }
    }
    r.status = WaitStatus(status);
    r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buf[4096];
    ssize_t n;
    lseek(err, 0, SEEK_SET);
    while ((n = read(err, buf, sizeof buf)) > 0)
        r.err.append(buf, n);
    close(err);
    return r;
}

NobodyCopies::NobodyCopies(const std::vector<std::string> &programs)
{
    chmod(dir.path.c_str(), 0755);
    for (const auto &p : programs) {
        std::error_code ec;
        std::filesystem::copy_file(bin(p), dir / p, ec);
        if (ec) {
            why = "cannot copy " + bin(p) + ": " + ec.message();
            return;
        }
        chmod((dir / p).c_str(), 0755);
    }
    if (geteuid() != 0)
        return;
    // A parent of TMPDIR may still keep nobody out; ask nobody itself.
    ChildResult r = inChild(
        [&] {
            for (const auto &p : programs)
                if (access((dir / p).c_str(), X_OK) != 0) {
                    fprintf(stderr, "nobody cannot run %s: %s", (dir / p).c_str(), strerror(errno));
                    return 1;
                }
            return 0;
        },
        {.asNobody = true});
    if (r.code != 0) {
        std::ostringstream status;
        status << r.status;
        why = r.err.empty() ? "nobody cannot run the copies (" + status.str() + ")" : r.err;
    }
}

void makeTree(const std::string &root, const std::vector<std::string> &entries)
{
    for (const auto &e : entries) {
        std::string path = root + "/" + e;
        if (!e.empty() && e.back() == '/') {
            path.pop_back();
            if (mkdir(path.c_str(), 0755) != 0)
                throw std::runtime_error("mkdir " + path + " failed");
            chmod(path.c_str(), 0755);  // whatever the umask
        } else {
            writeFile(path, "", 0644);
        }
    }
}

}  // namespace mxtest
