#include "inchild.h"

#include "testutil.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mxtest {

ChildResult inChild(const std::function<int()> &body, bool asNobody)
{
    FILE *err = tmpfile();
    if (!err)
        throw std::runtime_error("tmpfile failed");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fclose(err);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(fileno(err), 2);
        if (asNobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            perror("dropping to nobody");
            _exit(126);
        }
        int code = body();
        fflush(stdout);
        fflush(stderr);
        _exit(code & 0xff);
    }
    ChildResult r;
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    rewind(err);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, err)) > 0)
        r.err.append(buf, n);
    fclose(err);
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
        true);
    if (r.code != 0)
        why = r.err.empty() ? "nobody cannot run the copies (status " + std::to_string(r.status) + ")" : r.err;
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
