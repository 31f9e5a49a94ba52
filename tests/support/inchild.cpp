/*
 * Runs test code in forked children and prepares files for it. NobodyCopies uses inChild() itself,
 * to try its copies as nobody and turn a failure into the reason in why.
 */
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
    return runChild({}, body, options);
}

NobodyCopies::NobodyCopies(const std::vector<std::string> &programs)
{
    chmod(dir.path.c_str(), 0755);
    for (const auto &p : programs) {
        std::error_code ec;
        // Without options copy_file refuses an existing target, so a program listed twice ends up
        // in why.
        std::filesystem::copy_file(bin(p), dir / p, ec);
        if (ec) {
            why = "cannot copy " + bin(p) + ": " + ec.message();
            return;
        }
        chmod((dir / p).c_str(), 0755);
    }
    // Switching to nobody takes root, so other users skip the probe and why stays empty.
    if (geteuid() != 0)
        return;
    // A parent of TMPDIR may still keep nobody out; ask nobody itself.
    ChildResult r = inChild(
        [&] {
            // access() also needs search permission on each directory leading to the copy, which
            // the chmod calls above cannot ensure.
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
        // The child's message becomes why as it stands; a child that died silently is described by
        // its status.
        why = r.err.empty() ? "nobody cannot run the copies (" + status.str() + ")" : r.err;
    }
}

void makeTree(const std::string &root, const std::vector<std::string> &entries)
{
    // A directory must precede its contents, as in {"a/", "a/f"}; one that already exists throws.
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
