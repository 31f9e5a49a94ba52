#ifndef MX_TESTS_SUPPORT_TESTUTIL_H
#define MX_TESTS_SUPPORT_TESTUTIL_H
// Helpers shared by the test suites: temporary directories that clean up after themselves,
// running a program as a child with its output captured, and file and descriptor checks.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <cstdint>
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

// A wait status as the tests compare it: EXPECT_EQ(WaitStatus(raw), exited(3)) prints
// "exited 3" or "killed by signal 9" on a mismatch instead of two bare numbers.
struct WaitStatus {
    int raw = -1;  // as waitpid stores it; -1 when there is none
    constexpr WaitStatus() = default;
    constexpr explicit WaitStatus(int r) : raw(r) {}
    friend constexpr bool operator==(WaitStatus, WaitStatus) = default;
};
constexpr WaitStatus exited(int code) { return WaitStatus((code & 0xff) << 8); }
constexpr WaitStatus killedBy(int sig) { return WaitStatus(sig & 0x7f); }
std::ostream &operator<<(std::ostream &os, WaitStatus s);

// What a finished child left: its wait status, exit code (-1 when it did not exit),
// everything it wrote on standard output and standard error, and its peak resident size.
struct ChildResult {
    WaitStatus status;  // compare with exited(n) or killedBy(sig)
    int code = -1;
    std::string out, err;
    long peakKiB = 0;
    pid_t pid = -1;  // the child's process id
};
using RunResult = ChildResult;

// The exit code a child returns to say that the test cannot run where it is.
constexpr int kChildSkip = 77;

// How runChild sets up its child, in this order: enter dir, set the environment, drop to
// nobody, arm the time limit, run prep, then the program or the body.
struct ChildOptions {
    // When the test runs as root, the child first becomes uid and gid 65534 with no
    // supplementary groups; a child that cannot exits 126.
    bool asNobody = false;
    // SIGALRM ends a child still running after this many seconds (0: never), so that one
    // that hangs fails its test instead of stopping the suite.
    unsigned timeLimit = 30;
    std::string input{};             // written to its standard input, a pipe
    std::string dir{};               // entered first when not empty; 126 when it cannot be
    std::vector<std::string> env{};  // "NAME=value" sets, "NAME" (no '=') removes
    bool exactEnv = false;           // env is then the whole environment
    // A message it returns ends the child with kChildSkip and "SKIP: message" on its
    // standard error, for set-ups that this machine does not allow.
    std::function<std::string()> prep{};
    // Standard error goes to standard output's file, as 2>&1 does: out then holds both in
    // the order written, and err stays empty.
    bool errToOut = false;
    // Called in the parent with the child's pid once its input is written, before the
    // reap: to signal the child or watch it while it runs. The child is killed when this
    // throws or fails the test fatally (ASSERT_*), so that the reap cannot hang.
    std::function<void(pid_t)> whileRunning{};
};

// The one child runner of the tests. Forks, sets the child up as options say and runs
// argv (argv[0] a path, not looked up; 127 when it cannot start, with the reason on its
// standard error) or, when argv is empty, body, whose result modulo 256 is the exit code.
// Its standard output and error go to files, so a child may leave a process holding them.
// Whatever the child changes dies with it. Reaps the child, after whileRunning if set.
ChildResult runChild(const std::vector<std::string> &argv, const std::function<int()> &body,
    const ChildOptions &options);

// runChild of argv with input on its standard input, in dir when not empty, with env
// entries set or removed, and no time limit.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
    const std::string &dir = "", const std::vector<std::string> &env = {});

// A built program of this project by its target's name, for example bin("mivo"): one that
// tests/CMakeLists.txt says a test needs.
std::string bin(const std::string &name);

// A folder for a child's PATH, holding links to the named tools and nothing else: a program
// of this build by its target's name (as bin() finds it), any other name the system's tool
// of that name from /usr/bin, /bin, /usr/sbin or /sbin (left out where there is none).
struct ToolDir {
    TempDir dir;
    explicit ToolDir(const std::vector<std::string> &tools);
    const std::string &path() const { return dir.path; }
};

// The same links in dir, a folder of the caller's own that is made if missing (for a
// PATH that must lie below a given folder); returns dir.
std::string toolFolder(const std::string &dir, const std::vector<std::string> &tools);

// The tools on the PATH that every test program starts with: the folder of links that it
// made, below the TMPDIR that it made, both removed when it ends. Nothing a test starts
// finds a program of the system's bin folders by its name.
extern const std::vector<std::string> kDefaultTools;
// That PATH: the folder of links to kDefaultTools.
const std::string &toolPath();

void writeFile(const std::string &path, const std::string &data, int mode = 0644);
std::string readFile(const std::string &path);
// n bytes that no compressor can shrink, the same for the same seed on every run.
std::string noise(size_t n, uint32_t seed = 1);
// Everything that can still be read from fd, up to its end or a read error; fd stays open.
std::string readAll(int fd);

// The descriptors open in this process (the numbers listed in /proc/self/fd).
std::vector<int> openFds();

// The permission bits of path (links not followed) in octal, such as "644", or "missing".
std::string modeOf(const std::string &path);

// Every path below root (relative, sorted), directories included; links are listed under
// their own names, never followed.
std::vector<std::string> listTree(const std::string &root);

// Checks cond every few milliseconds until it holds or limit has passed, and says whether it
// held. The default is long even for a loaded machine: a wait that runs out means that what
// the test waits for never came, which the test then reports instead of going on regardless.
bool waitUntil(
    const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

bool isRoot();

// A row's description as a parameterised test's name, which allows only letters, digits
// and '_': "damaged mode, list" becomes "damaged_mode_list".
std::string testName(const std::string &description);

// An environment of "NAME=value" entries: base with each entry of changes applied in
// order, "NAME=value" replacing any NAME, "NAME" alone removing it.
std::vector<std::string> changedEnv(
    std::vector<std::string> base, const std::vector<std::string> &changes);

}  // namespace mxtest

#endif
