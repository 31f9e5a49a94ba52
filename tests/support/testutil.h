#ifndef MX_TESTS_SUPPORT_TESTUTIL_H
#define MX_TESTS_SUPPORT_TESTUTIL_H
// Helpers shared by the test suites: temporary directories that clean up after themselves,
// running a program as a child with its output captured, and file and descriptor checks.
#include <string>
#include <vector>

namespace mxtest {

// A fresh directory below TMPDIR (or /tmp), removed with everything in it on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// What a finished child left: its raw wait status, exit code (-1 when killed by a signal)
// and everything it wrote on standard output and standard error.
struct RunResult {
    int status = -1;
    int code = -1;
    std::string out, err;
};

// Runs argv[0] (a path, not looked up) with input on its standard input, in dir when not
// empty, with env entries "NAME=value" set and "NAME" (no '=') removed. Reaps the child.
// A child that cannot enter dir exits 126, one that cannot start argv[0] 127, each with
// the reason on its standard error.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
              const std::string &dir = "", const std::vector<std::string> &env = {});

// A built program of this project, for example bin("mivo").
std::string bin(const std::string &name);

void writeFile(const std::string &path, const std::string &data, int mode = 0644);
std::string readFile(const std::string &path);

// The descriptors open in this process (the numbers listed in /proc/self/fd).
std::vector<int> openFds();

// Every path below root (relative, sorted), directories included.
std::vector<std::string> listTree(const std::string &root);

bool isRoot();

}  // namespace mxtest

#endif
