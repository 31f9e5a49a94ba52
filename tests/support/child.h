#ifndef MX_TESTS_SUPPORT_CHILD_H
#define MX_TESTS_SUPPORT_CHILD_H
// The children that runChild cannot serve: one held on live pipes while the test talks to
// it, and a swapper that changes names under a running program. These and runChild are
// the tests' only ways to start a process.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "libc/utils/fd.h"
#include "testutil.h"

namespace mxtest {

// Where a held child's standard descriptor 0, 1 or 2 comes from: a pipe whose other end
// the test holds (kPipe), /dev/null (kNull), or a descriptor of the test given by its
// number, which stays open in the test.
constexpr int kPipe = -1;
constexpr int kNull = -2;
struct Stdio {
    int in = kNull, out = kNull, err = kNull;
};

// A program started with its standard descriptors as io says, every other descriptor
// closed, every signal at its default and none blocked, then set up as options say
// (input, errToOut and whileRunning are runChild's alone). The destructor kills and reaps
// a child that was neither reaped nor released.
struct HeldChild {
    pid_t pid = -1;
    mxutil::Fd in, out, err;  // the test's ends of the pipes io asked for

    HeldChild(const std::vector<std::string> &argv, const Stdio &io,
        const ChildOptions &options = {.timeLimit = 0});
    ~HeldChild();
    HeldChild(const HeldChild &) = delete;
    HeldChild &operator=(const HeldChild &) = delete;

    // Closes the test's end of the child's standard input (so that it reads an end), then
    // reaps the child. No status (raw -1) when there is none to wait for.
    WaitStatus wait();
    // Hands the child over to the caller, who reaps it from now on.
    pid_t release();
};

// Runs step over and over in a child until step returns false or the swapper's scope ends,
// then kills and reaps it. The child also dies with the test process, whatever ends that.
struct Swapper {
    pid_t pid = -1;

    explicit Swapper(const std::function<bool()> &step);
    ~Swapper();
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

    // Stops the child where it is and waits until it has stopped, or lets it go on.
    void pause();
    void resume();
    // Ends the child now and reaps it.
    void stop();
};

}  // namespace mxtest

#endif
