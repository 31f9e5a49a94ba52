#ifndef MX_TESTS_SUPPORT_INCHILD_H
#define MX_TESTS_SUPPORT_INCHILD_H
// Running a piece of a test in a forked child, so that what it changes (umask, user,
// descriptors, environment) dies with it, and building small directory trees.
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

// Runs body in a forked child through runChild and reaps it. The body may change
// descriptors, the working directory, the umask, the user or the environment freely: it
// all dies with the child, which exits with body's result taken modulo 256.
ChildResult inChild(const std::function<int()> &body, const ChildOptions &options = {});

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
