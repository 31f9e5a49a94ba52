#ifndef MX_TESTS_SUPPORT_PROCCHECK_H
#define MX_TESTS_SUPPORT_PROCCHECK_H
// Checks for tests that start processes: the test process's standard descriptors and its
// set of open descriptors must be the same after every call, and no child may be left.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

// What identifies descriptors 0, 1 and 2: the open file behind each and its flags, so that
// a descriptor put back onto another file, or left closed, shows as a difference.
std::string stdFdsIdentity();

// Fails the current test for every child of this process that still exists, reaping those
// that have ended. Returns the number found.
int leftoverChildren();

// The descriptor numbers below 100 in a listing of /proc/self/fd, one per line, sorted.
// Children are promised only those closed; 100 and above are the caller's business.
std::vector<int> fdsBelow100(const std::string &listing);

// A fixture that compares descriptors and children before and after each test.
class ProcessTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    std::string stdFds_;
    std::vector<int> open_;
};

// Kills and reaps a child when the test did not wait for it itself.
struct Reaper {
    pid_t pid = -1;
    explicit Reaper(pid_t p) : pid(p) {}
    ~Reaper();
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;
    WaitStatus wait();  // no status (raw -1) when it cannot be waited for
};

}  // namespace mxtest

#endif
