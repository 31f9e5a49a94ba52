/*
 * Runs real programs through safe_system, safe_popen, popenvp, safe_pclose, safe_fclose, shell and
 * popensystem_main, and checks the statuses, file contents and error text that come back. A stream
 * opened for reading usually goes through readAll, which drains it and then closes it, so that
 * output and status are judged together. The open streams share one table, child, of 20 slots, and
 * the tests that look into it count on its slots being free when they begin. Tests that change the
 * environment, the working directory or a signal handler do so inside mxtest::inChild, and the
 * child reports by its exit code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libc/utils/system.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

using mxtest::TempDir;

// The tests further down that use plain TEST have suite names of their own, because googletest
// does not let TEST and TEST_F share one suite.
class safeSystem : public mxtest::ProcessTest {};
class safePopen : public mxtest::ProcessTest {};

// Everything a read stream delivers, then its close status.
struct Read {
    std::string out;
    int status;
};
// Takes over f: the stream is closed on return and must not be used again. Reading to the end
// before the close lets the writer finish, where an early close could end it by a broken pipe.
Read readAll(FILE *f)
{
    Read r;
    // An int, not a char, so that a byte 0xFF in the output is not taken for EOF.
    int c;
    while ((c = getc(f)) != EOF)
        r.out += (char)c;
    r.status = safe_pclose(f);
    return r;
}

// For output whose lines may come in either order, such as two stages writing to the same place. A
// newline at the end adds no empty line: "two\none\n" gives {"one", "two"}.
std::vector<std::string> sortedLines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
}

// Reads the mask from /proc because umask() can only return it by setting a new one. The 6 skips
// "Umask:", strtol skips the blank after it, and the digits are octal. Where the line is missing,
// 022 is assumed.
int currentUmask()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Umask:", 0) == 0)
            return (int)strtol(line.c_str() + 6, nullptr, 8);
    return 022;
}

TEST_F(safeSystem, StatusIsThatOfTheLastFailingStage)
{
    TempDir t;
    std::string noint = t / "noint";
    mxtest::writeFile(noint, "exit 0\n", 0755);
    using mxtest::exited;
    struct Case {
        std::string cmd;
        mxtest::WaitStatus want;
    };
    // The rightmost stage that fails decides, not the last stage and not the first failure: with 5
    // | 6 | 0 the final true is passed over and 6 is returned, and with 5 | 0 it is 5.
    const Case cases[] = {
        {"sh -c 'exit 0'", exited(0)},
        {"sh -c 'exit 3'", exited(3)},
        {"'sh' -c 'exit 2' | 'sh' -c 'exit 3'", exited(3)},
        {"'sh' -c 'exit 5' | 'sh' -c 'exit 0'", exited(5)},
        {"sh -c 'exit 5' | sh -c 'exit 6' | true", exited(6)},
        {"sh -c 'kill -KILL $$'", mxtest::killedBy(SIGKILL)},
        // started, but its exec fails: not started at all, as the library's spawn says
        {noint + " 2> " + t / "err", mxtest::WaitStatus(-1)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mxtest::WaitStatus(safe_system(c.cmd.c_str())), c.want) << c.cmd;
    // The message lands in the file because the child's 2> is already in place when its exec
    // fails. The text is compared whole, number included, so a change to that number in the
    // message fails here; the death tests below accept any number.
    EXPECT_EQ(mxtest::readFile(t / "err"), "utils/spawn:43: " + noint + ": Exec format error\n");
}

// A caller's signal handler without SA_RESTART interrupts the wait for the child every
// 50 ms; the wait goes on each time, and the child's status is the one returned.
TEST(safeSystemSignals, WaitGoesOnAfterAnInterruptingSignal)
{
    auto r = mxtest::inChild([] {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, nullptr);
        // The first signal comes after 50 ms and then one every 50 ms, so a sleep of 0.3 s is
        // interrupted several times. A forked child does not inherit the timer, so the sleep
        // itself is left alone.
        struct itimerval every50ms = {{0, 50000}, {0, 50000}};
        setitimer(ITIMER_REAL, &every50ms, nullptr);
        return safe_system("sleep 0.3") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(safeSystem, StartFailuresGiveMinusOne)
{
    struct Case {
        const char *cmd, *err;
    };
    // A program that is not found is reported by the -1 alone, without a message; a redirection
    // file that cannot be opened is also named on standard error.
    constexpr Case kCases[] = {
        {"mx-no-such-program", ""},
        {"cat < /nonexistent/in", "utils/system:61: /nonexistent/in: No such file or directory\n"},
        {"printf x > /nonexistent/out",
            "utils/system:83: /nonexistent/out: No such file or directory\n"},
        {"printf x >> /nonexistent/out",
            "utils/system:83: /nonexistent/out: No such file or directory\n"},
    };
    for (auto [cmd, err] : kCases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(safe_system(cmd), -1) << cmd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err) << cmd;
    }
}

TEST_F(safeSystem, MissingMiddleProgramKillsTheEarlierStages)
{
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_system("sleep 30 | mx-no-such-program | cat"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The sleep is started before the missing program is noticed. Waiting for it without killing
    // it would take 30 seconds, so a limit of 10 tells the two apart and still leaves room for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // the fixture fails the test if the sleep is still running or was left unreaped
}

// Commands that cannot run as written start nothing: the touch before the fault would
// leave its mark.
TEST_F(safeSystem, RefusesCommandsThatCannotRunAsWritten)
{
    TempDir t;
    const std::string mark = t / "mark", touch = "touch " + mark;
    // "touch" and the mark are two words, and the 97 added make 99, one more than a command may
    // have.
    std::string words99 = touch;
    for (int i = 0; i < 97; i++)
        words99 += " w";
    struct Case {
        std::string cmd, err;
    };
    // In most rows the fault comes after a valid touch, so the whole line has to be checked before
    // its first stage is started.
    const Case cases[] = {
        {"", "command line () has a command without a program.\n"},
        {"   ", "command line (   ) has a command without a program.\n"},
        {"| cat", "command line (| cat) has a command without a program.\n"},
        {touch + " |", "command line (" + touch + " |) has a command without a program.\n"},
        {touch + " | | cat",
            "command line (" + touch + " | | cat) has a command without a program.\n"},
        {touch + " | < f", "command line (" + touch + " | < f) has a command without a program.\n"},
        {touch + " | cat >",
            "command line (" + touch + " | cat >) ends in > without a file name.\n"},
        {touch + " 2>&5", "command line (" + touch +
                              " 2>&5) names descriptor 5: only 0, 1 and 2 can be redirected.\n"},
        {touch + " 4< f", "command line (" + touch +
                              " 4< f) names descriptor 4: only 0, 1 and 2 can be redirected.\n"},
        {touch + " | cat 2<&1", "Unknown shell function (2<&1) in (" + touch + " | cat 2<&1)\n"},
        {words99, "command line (" + words99 + ") has a command of more than 98 words.\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(safe_system(c.cmd.c_str()), -1) << c.cmd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "started a stage of: " << c.cmd;
    }
    // Cuts the last " w", which leaves exactly 98 words, the most that is accepted. That the mark
    // now appears also shows that the loop above would have seen a touch that ran.
    std::string words98 = words99.substr(0, words99.size() - 2);
    EXPECT_EQ(safe_system(words98.c_str()), 0);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

TEST_F(safeSystem, OutputRedirectionsCreateTruncateAndAppend)
{
    TempDir t;
    const std::string f = t / "f";
    EXPECT_EQ(safe_system(("printf abc > " + f).c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // 07777 drops the file type bits. With a umask of 022, for example, the new file must have
    // mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0664u & ~(unsigned)currentUmask());
    EXPECT_EQ(safe_system(("printf de >> " + f).c_str()), 0);
    EXPECT_EQ(mxtest::readFile(f), "abcde");
    // Without the truncation the file would read "xbcde".
    EXPECT_EQ(safe_system(("printf x > " + f).c_str()), 0);
    EXPECT_EQ(mxtest::readFile(f), "x");
}

TEST_F(safeSystem, ErrorRedirectionHoldsForEveryLaterStage)
{
    TempDir t;
    const std::string e = t / "e";
    // The second stage has no redirection of its own, yet its "two" must reach the file as well.
    // If 2> held for the first stage alone, the file would have only "one".
    EXPECT_EQ(
        safe_system(("sh -c 'echo one >&2' 2> " + e + " | sh -c 'cat; echo two >&2'").c_str()), 0);
    EXPECT_EQ(sortedLines(mxtest::readFile(e)), (std::vector<std::string>{"one", "two"}));
}

TEST_F(safeSystem, TheTokenAfterARedirectionIsAlwaysAFileName)
{
    TempDir t;
    auto r = mxtest::inChild([&] {
        if (chdir(t.path.c_str()) != 0)
            return 2;
        // The file name is relative, hence the chdir, which is made in the child so that the test
        // process keeps its own directory. Read as a pipe, the bar would leave > without a name
        // and the command would be refused.
        return safe_system("printf x > |");
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
    EXPECT_EQ(mxtest::readFile(t / "|"), "x");
}

TEST_F(safePopen, ReadsWhatThePipelineWrites)
{
    TempDir t;
    const std::string in = t / "in", out = t / "out";
    mxtest::writeFile(in, "from file\n");
    mxtest::writeFile(out, "old");
    struct Case {
        std::string cmd, want;
        bool anyOrder = false, anyStatus = false;
    };
    // The first rows check the splitting into words: blanks count only inside quotes, and a quoted
    // or escaped |, < or > is an ordinary word. printf repeats its format for each argument, so
    // its output shows where each word began and ended.
    const Case cases[] = {
        {"printf '<%s>' mx install  \"dir with blank\"", "<mx><install><dir with blank>"},
        {"printf %s '|' \"<\" \\>", "|<>"},
        {"cat < " + in, "from file\n"},
        // a later redirection wins over the pipe (printf may then die of a broken pipe),
        // and the pipe over an earlier one, which still truncates its file
        {"printf pipe | cat < " + in, "from file\n", false, true},
        {"printf x > " + out + " | cat", "x"},
        {"printf 'a\\nb\\n' | sort -r | cat", "b\na\n"},
        // 2>&1 is read before the pipe exists: the error output goes to the caller's output,
        // here the stream, for this stage and the next one alike
        {"sh -c 'echo one >&2' 2>&1 | sh -c 'cat > /dev/null; echo two >&2'", "one\ntwo\n", true},
    };
    for (const Case &c : cases) {
        FILE *f = safe_popen(c.cmd.c_str(), "r");
        ASSERT_NE(f, nullptr) << c.cmd;
        Read r = readAll(f);
        if (c.anyOrder) {
            EXPECT_EQ(sortedLines(r.out), sortedLines(c.want)) << c.cmd;
        } else {
            EXPECT_EQ(r.out, c.want) << c.cmd;
        }
        if (!c.anyStatus) {
            EXPECT_EQ(r.status, 0) << c.cmd;
        }
    }
    // The file began as "old": empty now means that it was truncated and that the "x" went down
    // the pipe instead.
    EXPECT_EQ(mxtest::readFile(out), "");
}

TEST_F(safePopen, WritesToThePipelineInput)
{
    TempDir t;
    const std::string out = t / "out";
    FILE *f = safe_popen(("tr a-z A-Z | cat > " + out).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("hello\n", f);
    // The close gives tr its end of input, and the wait covers the whole pipeline, so the file is
    // complete when it is read next.
    EXPECT_EQ(safe_pclose(f), 0);
    EXPECT_EQ(mxtest::readFile(out), "HELLO\n");
}

TEST_F(safePopen, ChildrenSeeOnlyTheStandardDescriptors)
{
    int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(fd, 0);
    // A descriptor made by dup2 never has close-on-exec, so 50 would show up in every listing
    // below unless the call closes it in the child.
    ASSERT_EQ(dup2(fd, 50), 50);
    close(fd);
    FILE *other = safe_popen("cat", "w");  // its pipe must not reach the others
    ASSERT_NE(other, nullptr);
    for (const char *cmd :
        {"ls /proc/self/fd", "ls /proc/self/fd | cat", "true | ls /proc/self/fd 2>&1 | cat"}) {
        FILE *f = safe_popen(cmd, "r");
        ASSERT_NE(f, nullptr);
        Read r = readAll(f);
        EXPECT_EQ(mxtest::fdsBelow100(r.out), (std::vector<int>{0, 1, 2, 3}))
            << cmd;  // 3 is the directory ls reads
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(safe_pclose(other), 0);
    close(50);
}

TEST_F(safePopen, RefusesBadTypesAndCommands)
{
    struct Case {
        const char *cmd, *type, *err;
    };
    // The type is checked before anything is started, so a bad one gives a single message. A
    // command that cannot be parsed gives two, first the parser's and then popen's.
    constexpr Case kCases[] = {
        {"true", "x", "popen: unknown type x\n"},
        {"true", "", "popen: unknown type \n"},
        {"mx-no-such-program", "r", "popen: can not spawn cmd \"mx-no-such-program\"\n"},
        {"| cat", "w",
            "command line (| cat) has a command without a program.\n"
            "popen: can not spawn cmd \"| cat\"\n"},
    };
    for (auto [cmd, type, err] : kCases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(safe_popen(cmd, type), nullptr) << cmd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
    }
    // A slot with null pids is free, so no failed call may leave one taken.
    for (const popen_child &slot : child)
        EXPECT_EQ(slot.pids, nullptr);
}

TEST_F(safePopen, TwentyStreamsAtOnceAndFreedSlotsAreReused)
{
    std::vector<FILE *> open;
    // The table starts empty and is filled from the front, so stream i sits in slot i; the checks
    // on slot 7 below rely on this.
    for (int i = 0; i < 20; i++) {
        FILE *f = safe_popen("cat", "w");
        ASSERT_NE(f, nullptr) << "stream " << i;
        open.push_back(f);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_popen("cat", "w"), nullptr);
    char *av[] = {(char *)"cat", nullptr};
    // popenvp draws on the same table as safe_popen, so it is refused too, with the same message.
    EXPECT_EQ(popenvp(av, "w"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many popen()s.\nToo many popen()s.\n");

    // Twelve more cats were started while this pipe was open. Had one of them inherited its write
    // end, this cat would never see the end of its input and the close would wait forever.
    EXPECT_EQ(safe_pclose(open[7]), 0);
    EXPECT_EQ(child[7].pids, nullptr);
    open[7] = safe_popen("cat", "w");
    ASSERT_NE(open[7], nullptr);
    // Slot 7 is the only free one, so the new stream must be found there.
    EXPECT_EQ(child[7].pf, open[7]);
    for (FILE *f : open)
        EXPECT_EQ(safe_pclose(f), 0);
}

TEST_F(safePopen, SystemLeavesOpenStreamsToPclose)
{
    FILE *f = safe_popen("sh -c 'exit 4'", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(safe_system("sleep 0.2"), 0);  // the popen child has ended by now
    // safe_system may wait only for children of its own. If it reaped whichever child ended first,
    // the status 4 would be gone by now.
    EXPECT_EQ(mxtest::WaitStatus(safe_pclose(f)), mxtest::exited(4));
}

TEST_F(safePopen, PcloseOfAnUnreadStreamDoesNotHang)
{
    auto r = mxtest::inChild(
        [] {
            FILE *f = safe_popen("yes", "r");
            // Reading one byte proves that yes is running and writing. The close must then shut
            // the read end before it waits, or yes would block on a full pipe and never end.
            if (!f || getc(f) != 'y')
                return 2;
            int status = safe_pclose(f);  // yes is still writing: it must get a broken pipe
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE ? 0 : 3;
        },
        {.timeLimit = 20});
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

TEST_F(safePopen, PcloseOfNullIsBadDescriptor)
{
    // Cleared first, so that the EBADF below can only come from this call.
    errno = 0;
    EXPECT_EQ(safe_pclose(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(safePopenDeathTest, PcloseOfAStreamNotInTheTable)
{
    TempDir t;
    mxtest::writeFile(t / "f", "");
    FILE *f = fopen((t / "f").c_str(), "r");
    // The search through the 20 slots ends at 20 when no slot holds the stream. The death happens
    // in a child process, so f is still open here and is closed below.
    EXPECT_DEATH(safe_pclose(f), "utils/system:[0-9]+: safe_pclose: Assertion `j != 20' failed");
    fclose(f);
}

class popenvpTest : public mxtest::ProcessTest {};

TEST_F(popenvpTest, OneProgramEachWay)
{
    TempDir t;
    // popenvp passes the words on as they are, with no parsing: the bar, the blank and the dollar
    // sign all arrive unchanged in printf.
    char *reader[] = {(char *)"printf", (char *)"%s|", (char *)"a b", (char *)"$x", nullptr};
    FILE *f = popenvp(reader, "r");
    ASSERT_NE(f, nullptr);
    Read r = readAll(f);
    EXPECT_EQ(r.out, "a b|$x|");
    EXPECT_EQ(r.status, 0);

    std::string script = "cat > " + t / "got" + "; exit 2";
    char *writer[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    f = popenvp(writer, "w");
    ASSERT_NE(f, nullptr);
    // These four bytes may stay in the stream's buffer until safe_pclose flushes them; only then
    // does cat reach its end of input and the script go on to exit 2.
    fputs("data", f);
    EXPECT_EQ(mxtest::WaitStatus(safe_pclose(f)), mxtest::exited(2));
    EXPECT_EQ(mxtest::readFile(t / "got"), "data");
}

TEST_F(popenvpTest, Failures)
{
    char *missing[] = {(char *)"mx-no-such-program", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(popenvp(missing, "r"), nullptr);
    // The program is missing here too, but only the type is reported, since it is checked first.
    EXPECT_EQ(popenvp(missing, "q"), nullptr);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "popenvp: spawn failed\npopen: unknown type q\n");
    for (const popen_child &slot : child)
        EXPECT_EQ(slot.pids, nullptr);
}

class safeFclose : public mxtest::ProcessTest {};

TEST_F(safeFclose, ClosesOrdinaryStreamsIncludingOnesAtAFreedSlotsAddress)
{
    TempDir t;
    mxtest::writeFile(t / "f", "x");
    FILE *f = fopen((t / "f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(safe_fclose(f), 0);

    // If closing the pipeline left its pointer in the table, the ordinary file opened next at the
    // same address would be taken for a pipeline and safe_fclose would abort.
    FILE *p = safe_popen("true", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(safe_pclose(p), 0);
    f = fopen((t / "f").c_str(), "r");  // usually at p's old address
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(safe_fclose(f), 0);
}

TEST(safeFcloseDeathTest, RefusesAPipelineStream)
{
    // The reverse of the check in safe_pclose: here the search must run to 20, which means that no
    // slot holds the stream. A plain close would leave the pipeline's children without anyone to
    // wait for them.
    EXPECT_DEATH(
        {
            FILE *p = safe_popen("true", "r");
            safe_fclose(p);
        },
        "utils/system:[0-9]+: safe_fclose: Assertion `j == 20' failed");
}

TEST(shell, PrefersMxShellThenBashKshSh)
{
    TempDir t;
    // Empty files with the execute bit are enough, as shell() only looks them up and runs nothing.
    // There is no bash among them, so ksh must win over sh.
    mxtest::writeFile(t / "ksh", "", 0755);
    mxtest::writeFile(t / "sh", "", 0755);
    ASSERT_EQ(mkdir((t / "none").c_str(), 0755), 0);
    auto r = mxtest::inChild([&] {
        setenv("MX_SHELL", "", 1);
        char *s = shell();
        // Compares addresses, not text: this result is the environment's own string and must not
        // be freed, unlike the one found on PATH, which the caller frees.
        if (s != getenv("MX_SHELL"))
            return 2;
        unsetenv("MX_SHELL");
        setenv("PATH", t.path.c_str(), 1);
        s = shell();
        if (!s || s != t / "ksh")
            return 3;
        free(s);
        setenv("PATH", (t / "none").c_str(), 1);
        return shell() == nullptr ? 0 : 4;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

TEST(popensystemMain, PassesWithACommandThatExits7)
{
    // 7 is the status popensystem_main expects of its command; the same command with exit 3 fails
    // in the test further down.
    char *av[] = {(char *)"popensystem", (char *)"sh -c 'exit 7'", nullptr};
    auto r = mxtest::inChild([&] { return popensystem_main(2, av); });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(popensystemMain, WorksWithAShellNameLongerThanTheCommands)
{
    TempDir t;
    // 250 characters stay below the usual limit of 255 for one name, while the full path is far
    // longer than the commands built with it, so a buffer sized for the commands alone would be
    // too short.
    std::string longName = t / std::string(250, 's');
    ASSERT_EQ(symlink("/bin/sh", longName.c_str()), 0);
    auto r = mxtest::inChild([&] {
        setenv("MX_SHELL", longName.c_str(), 1);
        return popensystem_main(1, nullptr);
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

TEST(popensystemMain, Failures)
{
    TempDir t;
    char *av[] = {(char *)"popensystem", (char *)"sh -c 'exit 3'", nullptr};
    auto wrong = mxtest::inChild([&] { return popensystem_main(2, av); });
    EXPECT_EQ(wrong.status, mxtest::exited(1));
    EXPECT_EQ(wrong.err, "Incorrect status from system(sh -c 'exit 3')\n");

    auto noShell = mxtest::inChild([&] {
        // MX_SHELL has to go as well, since it is preferred to PATH; the directory put on PATH is
        // empty, so no shell can be found.
        unsetenv("MX_SHELL");
        setenv("PATH", t.path.c_str(), 1);
        return popensystem_main(1, nullptr);
    });
    EXPECT_EQ(noShell.status, mxtest::exited(1));
    EXPECT_EQ(
        noShell.err, "popensystem: cannot run: no MX_SHELL, and no bash, ksh or sh on PATH\n");
}

}  // namespace
