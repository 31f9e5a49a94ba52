#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libc/utils/spawn.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

using mxtest::Reaper;
using mxtest::TempDir;

class mxSpawnvp : public mxtest::ProcessTest {};

// The flags keep the values that callers have always passed.
static_assert(SPAWN_NOWAIT == 1 && SPAWN_DETACH == 2);

TEST_F(mxSpawnvp, WaitsAndReturnsTheRawStatus)
{
    struct Case {
        const char *script;
        mxtest::WaitStatus want;
    };
    // The raw status is not the exit code: on Linux "exit 3" arrives as 3 << 8, that is 768, and a
    // death by signal carries the signal number in the low bits. Wrapping both sides in WaitStatus
    // keeps the two kinds of ending apart.
    constexpr Case kCases[] = {{"exit 0", mxtest::exited(0)}, {"exit 3", mxtest::exited(3)},
        {"exit 5", mxtest::exited(5)}, {"kill -TERM $$", mxtest::killedBy(SIGTERM)}};
    for (auto [script, want] : kCases) {
        char *av[] = {(char *)"sh", (char *)"-c", (char *)script, nullptr};
        EXPECT_EQ(mxtest::WaitStatus(mx_spawnvp(0, "sh", av)), want) << script;
    }
}

TEST_F(mxSpawnvp, NoWaitReturnsThePid)
{
    char *av[] = {(char *)"sh", (char *)"-c", (char *)"exit 3", nullptr};
    int pid = mx_spawnvp(SPAWN_NOWAIT, "sh", av);
    ASSERT_GT(pid, 0);
    // With SPAWN_NOWAIT the child is the caller's to reap; the fixture would count one left behind
    // as a failure.
    Reaper child(pid);
    EXPECT_EQ(child.wait(), mxtest::exited(3));
}

TEST_F(mxSpawnvp, KeepsArgvZeroAsGiven)
{
    // With no operand after the command string, sh takes $0 from its own argv[0], so the output
    // shows the exact name the child received.
    char *av[] = {(char *)"sh", (char *)"-c", (char *)"echo $0", nullptr};
    testing::internal::CaptureStdout();
    int status = mx_spawnvp(0, "sh", av);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sh\n");
    EXPECT_EQ(status, 0);
}

// The hook is a plain function pointer without a context argument, so what it sees has to go into
// globals. Only the av pointer is kept, which lets the test check that the caller's own array was
// passed on.
int hookCalls, hookFlags;
char *const *hookAv;
void recordHook(int flags, char *const av[])
{
    hookCalls++;
    hookFlags = flags;
    hookAv = av;
}

TEST_F(mxSpawnvp, HookRunsBeforeEachForkOfAFoundProgram)
{
    hookCalls = 0;
    spawn_preHook = recordHook;
    char *av[] = {(char *)"sh", (char *)"-c", (char *)"exit 0", nullptr};
    char *missing[] = {(char *)"mx-no-such-program", nullptr};
    EXPECT_EQ(mx_spawnvp(0, "sh", av), 0);
    // This call fails before the hook is reached. Had the hook run, hookCalls would be 2,
    // hookFlags 1 and hookAv would point at missing.
    EXPECT_EQ(mx_spawnvp(SPAWN_NOWAIT, missing[0], missing), -1);
    // The pointer is global: left set, it would go on recording in the tests that run after this
    // one.
    spawn_preHook = nullptr;
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(hookFlags, 0);
    EXPECT_EQ(hookAv, av);
}

TEST_F(mxSpawnvp, NameNotFoundStartsNothing)
{
    char *av[] = {(char *)"mx-no-such-program", nullptr};
    for (int flags : {0, int{SPAWN_NOWAIT}, int{SPAWN_DETACH}})
        EXPECT_EQ(mx_spawnvp(flags, av[0], av), -1) << "flags " << flags;
    // the fixture fails the test if a child was created
}

TEST_F(mxSpawnvp, ProgramThatCannotBeExecutedEndsWith19)
{
    TempDir t;
    std::string script = t / "noint";
    mxtest::writeFile(script, "exit 0\n", 0755);  // no interpreter line: the kernel refuses it
    char *av[] = {script.data(), nullptr};
    testing::internal::CaptureStderr();
    // The fork succeeds and only the exec in the child fails, so the caller gets an exit status of
    // 19 and not the -1 of a name that was not found.
    int status = mx_spawnvp(0, av[0], av);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/spawn:43: " + script + ": Exec format error\n");
    EXPECT_EQ(mxtest::WaitStatus(status), mxtest::exited(19));
}

TEST_F(mxSpawnvp, ChildHasOnlyTheStandardDescriptors)
{
    int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(fd, 0);
    // dup2 never copies close-on-exec, so 50 and 99 would survive an exec unless the child closes
    // them; 99 is the highest number fdsBelow100 reports.
    ASSERT_EQ(dup2(fd, 50), 50);
    ASSERT_EQ(dup2(fd, 99), 99);
    char *av[] = {(char *)"ls", (char *)"/proc/self/fd", nullptr};
    testing::internal::CaptureStdout();
    int status = mx_spawnvp(0, "ls", av);
    std::string out = testing::internal::GetCapturedStdout();
    close(fd);
    close(50);
    close(99);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        mxtest::fdsBelow100(out), (std::vector<int>{0, 1, 2, 3}));  // 3 is the directory ls reads
}

TEST_F(mxSpawnvp, ChildThatCannotBeWaitedForGivesMinusOne)
{
    auto r = mxtest::inChild([] {
        // With SIGCHLD ignored, waitpid blocks until the child has gone and then fails with
        // ECHILD, so the exit code 3 is lost.
        signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
        char *av[] = {(char *)"sh", (char *)"-c", (char *)"exit 3", nullptr};
        return mx_spawnvp(0, "sh", av) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

// A detached child has no descriptor 0 to 2 and, unless _NO_SETSID is set (even empty),
// leads a session of its own.
TEST_F(mxSpawnvp, DetachedChild)
{
    TempDir t;
    for (bool noSetsid : {false, true}) {
        std::string out = t / (noSetsid ? "kept" : "new");
        // Descriptor 1 is left out of the loop because the script's own exec has just opened it.
        // Field 6 of /proc/PID/stat is the session id, which equals the pid only in a session
        // leader.
        std::string script =
            "exec >" + out +
            "; for n in 0 2; do [ -e /proc/$$/fd/$n ] && echo open $n; done;"
            " sid=$(cut -d' ' -f6 /proc/$$/stat); [ $sid = $$ ] && echo leader || echo member";
        auto r = mxtest::inChild([&] {
            if (noSetsid)
                setenv("_NO_SETSID", "", 1);
            else
                unsetenv("_NO_SETSID");
            char *av[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
            int pid = mx_spawnvp(SPAWN_DETACH, "sh", av);
            if (pid <= 0)
                return 2;
            int status;
            return waitpid(pid, &status, 0) == pid && status == 0 ? 0 : 3;
        });
        EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
        EXPECT_EQ(mxtest::readFile(out), noSetsid ? "member\n" : "leader\n");
    }
}

// With signals held across the fork, the caller learns the child's pid before the child
// may take any of them, and the child meets one that lands before its exec with the
// default action, not with the caller's handler: it never runs the program.
pid_t startedPid;
// Runs in the caller with the new child's pid. SIGTERM is blocked at that moment, so it stays
// pending in the child until the mask is lifted there.
void killOnStart(pid_t pid)
{
    startedPid = pid;
    kill(pid, SIGTERM);
}

TEST_F(mxSpawnvp, AHeldSignalSentOnStartEndsTheChildBeforeItsProgram)
{
    TempDir t;
    const std::string ran = t / "ran";
    auto r = mxtest::inChild([&] {
        struct sigaction sa {};
        // The handler does nothing, so a child that still had it when the signal landed would
        // survive and go on to write the file.
        sa.sa_handler = [](int) {};
        sigaction(SIGTERM, &sa, nullptr);
        sigset_t held, before, after;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        // A null new set changes nothing and only reads the current mask.
        sigprocmask(SIG_SETMASK, nullptr, &before);
        spawn_holdSignals = &held;
        spawn_started = killOnStart;
        std::string script = "echo ran >" + ran;
        char *av[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
        int pid = mx_spawnvp(SPAWN_NOWAIT, "sh", av);
        sigprocmask(SIG_SETMASK, nullptr, &after);
        if (pid <= 0 || pid != startedPid)
            return 2;
        if (sigismember(&after, SIGTERM) != sigismember(&before, SIGTERM))
            return 3;  // the caller's mask is back as it was
        int status;
        if (waitpid(pid, &status, 0) != pid)
            return 4;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 5;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the program ran";
}

// A held signal that the caller ignores (as under nohup) stays ignored in the child, as it
// would across a plain exec: only a handler of the caller's is put back to the default.
TEST_F(mxSpawnvp, AHeldSignalThatTheCallerIgnoresStaysIgnoredInTheChild)
{
    auto r = mxtest::inChild([] {
        signal(SIGTERM, SIG_IGN);
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        spawn_holdSignals = &held;
        char *av[] = {(char *)"sh", (char *)"-c", (char *)"kill -TERM $$; exit 7", nullptr};
        int status = mx_spawnvp(0, "sh", av);
        return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 2;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

}  // namespace
