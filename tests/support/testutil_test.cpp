// The tests' own child runner: where a child's output goes, and acting on a child while it
// runs. Each test checks afterwards that no descriptor and no child was left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

using mxtest::exited;
using mxtest::killedBy;

class runChild : public mxtest::ProcessTest {};

// Writes "1" and "3" on standard output and "2" between them on standard error.
int writeInTurn()
{
    (void)!write(1, "1", 1);
    (void)!write(2, "2", 1);
    (void)!write(1, "3", 1);
    return 0;
}

TEST_F(runChild, KeepsTheStreamsApartByDefault)
{
    auto r = mxtest::runChild({}, writeInTurn, {});
    EXPECT_EQ(r.status, exited(0));
    EXPECT_EQ(r.out, "13");
    EXPECT_EQ(r.err, "2");
}

TEST_F(runChild, ErrToOutKeepsTheOrderWritten)
{
    auto r = mxtest::runChild({}, writeInTurn, {.errToOut = true});
    EXPECT_EQ(r.status, exited(0));
    EXPECT_EQ(r.out, "123");
    EXPECT_EQ(r.err, "");
}

// A child that waits for a signal ends by the one whileRunning sends it.
TEST_F(runChild, WhileRunningActsOnTheRunningChild)
{
    pid_t seen = -1;
    auto r = mxtest::runChild(
        {}, [] { return pause(); }, {.timeLimit = 10, .whileRunning = [&](pid_t pid) {
                                         seen = pid;
                                         kill(pid, SIGUSR1);
                                     }});
    EXPECT_EQ(r.status, killedBy(SIGUSR1));
    EXPECT_EQ(seen, r.pid);
}

// A whileRunning that throws leaves a child that would wait for ever: it is killed and
// reaped at once, not left to its time limit.
TEST_F(runChild, AWhileRunningThatThrowsEndsTheChild)
{
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(mxtest::runChild({}, [] { return pause(); },
                     {.timeLimit = 20,
                         .whileRunning = [](pid_t) { throw std::runtime_error("on purpose"); }}),
        std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
