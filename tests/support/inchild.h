#ifndef MX_TESTS_SUPPORT_INCHILD_H
#define MX_TESTS_SUPPORT_INCHILD_H
// Running a piece of a test in a forked child, so that what it changes (umask, user,
// environment) dies with it, and building small directory trees.
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

struct ChildResult {
    int status = -1;  // raw wait status
    int code = -1;    // exit code, -1 when killed by a signal
    std::string err;  // everything the child wrote on standard error
};

// The exit code a child body returns to say that the test cannot run where it is.
constexpr int kChildSkip = 77;

// Runs body in a forked child that exits with body's result (taken modulo 256) and
// reaps it. With asNobody the child, when it runs as root, first becomes uid and
// gid 65534 with no supplementary groups.
ChildResult inChild(const std::function<int()> &body, bool asNobody = false);

// Copies of built programs for a child that drops to nobody: the build may lie below a
// directory that only its owner can enter, so the copies go into a fresh directory below
// TMPDIR (or /tmp) that everyone may search. why is empty when nobody can run every copy,
// and otherwise says what stops it, for the test to skip with.
struct NobodyCopies {
    TempDir dir;
    std::string why;
    explicit NobodyCopies(const std::vector<std::string> &programs);
    std::string operator()(const std::string &program) const { return dir / program; }
};

// Creates entries below the existing directory root, in order: a name ending in '/'
// becomes a directory (mode 0755), any other name an empty file (mode 0644).
void makeTree(const std::string &root, const std::vector<std::string> &entries);

}  // namespace mxtest

#endif
