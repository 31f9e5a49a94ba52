// The installer on a terminal: the progress line of a large product, and the demo
// product's answer to --help and --version. Each run has its standard input and error on a
// pseudo-terminal of its own, as a user's shell would give them, and is compared with the
// same run without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/installerrun.h"
#include "support/testutil.h"

namespace {

struct TerminalRun {
    mxtest::ChildResult result;  // its standard output in result.out
    std::string shown;           // every byte the terminal received, as sent
};

// Runs argv in dir with env on a new pseudo-terminal of cols columns (0: one that reports
// no width), its controlling terminal, on which standard input and error lie, for at most
// limit seconds: a run that asks for input waits for ever. The terminal passes "\n" on as
// it comes, so that shown holds exactly what was written. watch, when set, is called with
// the child's pid every few milliseconds while it runs.
TerminalRun onTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
    const std::string &dir, unsigned short cols, unsigned limit = 60,
    const std::function<void(pid_t)> &watch = {})
{
    TerminalRun run;
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = cols;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return run;
    }
    struct termios t;
    tcgetattr(slave, &t);
    t.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    mxtest::ChildOptions o;
    o.timeLimit = limit;
    o.dir = dir;
    o.env = env;
    o.prep = [&]() -> std::string {
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            return std::string("cannot make the terminal the controlling one: ") + strerror(errno);
        dup2(slave, 0);
        dup2(slave, 2);
        close(slave);
        return "";
    };
    o.whileRunning = [&](pid_t pid) {
        close(slave);
        slave = -1;
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                // EIO once the last holder of the terminal's other side has closed it
                if (n <= 0 && errno != EINTR)
                    break;
                if (n > 0)
                    run.shown.append(buf, static_cast<size_t>(n));
            }
            if (watch)
                watch(pid);
        }
    };
    run.result = mxtest::runChild(argv, {}, o);
    if (slave >= 0)
        close(slave);
    close(master);
    return run;
}

// The temporary directory's name carries the pid: one run's lines compare with another's
// once it is taken out.
std::string samePid(const std::string &s)
{
    return std::regex_replace(s, std::regex("mxsetup[0-9]+"), "mxsetupN");
}

std::string withoutErase(std::string s)
{
    for (size_t at; (at = s.find("\033[K")) != std::string::npos;)
        s.erase(at, 3);
    return s;
}

// The lines of text, split at each "\n" (the last one what follows the final "\n").
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '\n')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// What stays on the screen of each line: its text after its last "\r".
std::vector<std::string> screen(const std::string &shown)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(withoutErase(shown)))
        out.push_back(l.substr(l.rfind('\r') == std::string::npos ? 0 : l.rfind('\r') + 1));
    return out;
}

// The frames drawn over each other: every piece of a line that a "\r" ends.
std::vector<std::string> frames(const std::string &shown)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(withoutErase(shown))) {
        size_t from = 0;
        for (size_t cr; (cr = l.find('\r', from)) != std::string::npos; from = cr + 1)
            if (cr > from)
                out.push_back(l.substr(from, cr - from));
    }
    return out;
}

struct Progress : testing::Test {
    mxtest::TempDir tmp, start, tools;
    std::vector<std::string> env;
    std::vector<std::string> argv = {mxtest::bin("big-installer")};

    void SetUp() override
    {
        if (access(argv[0].c_str(), X_OK) != 0)
            GTEST_SKIP() << "no big-installer in this build (a cross build makes none)";
        env = {"PATH=" + mxtest::toolFolder(tools / "path", mxtest::kTools), "TMPDIR=" + tmp.path,
            "MXTEST_LOG=/dev/null", "DISPLAY", "MX_SAVE_INSTALL"};
    }
};

// Frames of both stages, each narrower than the terminal, and in the end the same lines
// on the screen as without a terminal, where no "\r" and no escape appears at all.
TEST_F(Progress, FramesOnATerminalLeaveTheLinesOfARunWithout)
{
    auto plain = mxtest::run(argv, "", start.path, env);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.err.find_first_of("\r\033"), std::string::npos) << plain.err;

    for (unsigned short cols : {0, 30, 120}) {
        SCOPED_TRACE("columns " + std::to_string(cols));
        TerminalRun t = onTerminal(argv, env, start.path, cols);
        ASSERT_EQ(t.result.code, 0) << t.shown << t.result.err;
        EXPECT_EQ(screen(samePid(t.shown)), lines(samePid(plain.err))) << t.shown;
        const std::vector<std::string> drawn = frames(t.shown);
        int unpacking = 0, extracting = 0;
        const unsigned width = cols ? cols : 80;
        for (const std::string &f : drawn) {
            unpacking += f.rfind("Unpacking: ", 0) == 0;
            extracting += f.rfind("Extracting: ", 0) == 0;
            EXPECT_LT(f.size(), width) << f;
            if (width > 40) {
                EXPECT_TRUE(std::regex_match(
                    f, std::regex("(Unpacking|Extracting): +[0-9]+% \\([0-9]+\\.[0-9] MB of "
                                  "[0-9]+\\.[0-9] MB\\)")))
                    << f;
            }
        }
        EXPECT_GE(unpacking, 1) << t.shown;
        EXPECT_GE(extracting, 1) << t.shown;
        EXPECT_EQ(unpacking + extracting, static_cast<int>(drawn.size())) << t.shown;
        // erased before the installer's next line: the hand-over's and the cleanup's
        EXPECT_NE(t.shown.find("\r\033[KCleaning up temp files in"), std::string::npos) << t.shown;
    }
}

// The first child of pid whose program is named name, or 0 while it has none.
pid_t childNamed(pid_t pid, const std::string &name)
{
    std::ifstream children(
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string c;
        if (std::getline(comm, c) && c == name)
            return child;
    }
    return 0;
}

// While the extractor is held (stopped for a second from outside), the installer wakes
// and draws the line again, at most four times a second.
TEST_F(Progress, WhileTheExtractorIsHeldTheLineIsRedrawn)
{
    const std::string self = std::to_string(getpid());
    if (access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) != 0)
        GTEST_SKIP() << "this kernel lists no children in /proc, so the extractor is not found";
    pid_t held = 0;
    std::chrono::steady_clock::time_point since;
    bool released = false;
    const auto start_ = std::chrono::steady_clock::now();
    TerminalRun t = onTerminal(argv, env, start.path, 80, 60, [&](pid_t pid) {
        if (!held && (held = childNamed(pid, "mivo.exe")) != 0) {
            kill(held, SIGSTOP);
            since = std::chrono::steady_clock::now();
        } else if (held && !released &&
                   std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1100)) {
            kill(held, SIGCONT);
            released = true;
        }
    });
    if (held && !released)
        kill(held, SIGCONT);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    ASSERT_NE(held, 0) << "the extractor was never seen: " << t.shown;
    ASSERT_EQ(t.result.code, 0) << t.shown << t.result.err;
    int extracting = 0;
    for (const std::string &f : frames(t.shown))
        extracting += f.rfind("Extracting: ", 0) == 0;
    EXPECT_GE(extracting, 4) << t.shown;
    EXPECT_LE(extracting, 2 + 4 * seconds) << t.shown;
}

// A small product draws nothing, on a terminal too.
TEST_F(Progress, ASmallProductDrawsNoLine)
{
    argv = {mxtest::bin("test-installer")};
    TerminalRun t = onTerminal(argv, env, start.path, 80);
    ASSERT_EQ(t.result.code, 0) << t.shown << t.result.err;
    EXPECT_EQ(t.shown.find_first_of("\r\033"), std::string::npos) << t.shown;
}

// installer --help, -h and --version with DISPLAY set land at the demo product's mx
// installtool, which answers on standard output and asks nothing, on a terminal too.
TEST(installtool, HelpAndVersionOnATerminalAskNothing)
{
    mxtest::TempDir tmp, start, tools;
    const std::vector<std::string> env = {
        "PATH=" + mxtest::toolFolder(tools / "path", mxtest::kTools), "TMPDIR=" + tmp.path,
        "DISPLAY=:0", "MX_NOLINKS=1", "MX_SAVE_INSTALL"};
    const std::string version =
        mxtest::readFile(std::string(MX_SOURCE_DIR) + "/product/marrowdex/version");
    ASSERT_FALSE(version.empty());
    struct Case {
        const char *arg;
        std::string out;  // a pattern for standard output
    };
    const Case cases[] = {
        {"--help", "usage: mx installtool [^\n]*\n(.|\n)*--version(.|\n)*"},
        {"-h", "usage: mx installtool [^\n]*\n(.|\n)*--version(.|\n)*"},
        {"--version", std::regex_replace(version, std::regex(R"([.()])"), R"(\$&)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        TerminalRun t = onTerminal({mxtest::bin("demo-installer"), c.arg}, env, start.path, 80, 10);
        EXPECT_EQ(t.result.code, 0) << t.shown;
        EXPECT_TRUE(std::regex_match(t.result.out, std::regex(c.out))) << t.result.out;
        EXPECT_EQ(t.shown.find("which directory"), std::string::npos) << t.shown;
        EXPECT_EQ(mxtest::entries(tmp.path), std::vector<std::string>{}) << "left behind";
    }
}

}  // namespace
