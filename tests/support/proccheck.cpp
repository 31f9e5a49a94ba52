/*
 * Detects what a test leaves behind in its own process. ProcessTest records the descriptors in
 * SetUp and compares them in TearDown, which then looks for children; Reaper ends a child that a
 * test started itself. A Reaper must therefore be gone before TearDown, as one local to the test
 * body is.
 */
#include "support/proccheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/testutil.h"

namespace mxtest {

std::string stdFdsIdentity()
{
    std::string out;
    for (int fd = 0; fd < 3; fd++) {
        struct stat st;
        char buf[128];
        if (fstat(fd, &st) != 0)
            snprintf(buf, sizeof buf, "%d:closed ", fd);
        else
            snprintf(buf, sizeof buf, "%d:%lu/%lu/%o/%x/%x ", fd, (unsigned long)st.st_dev,
                (unsigned long)st.st_ino, (unsigned)st.st_mode, fcntl(fd, F_GETFL),
                fcntl(fd, F_GETFD));
        out += buf;
    }
    return out;
}

int leftoverChildren()
{
    int found = 0;
    for (;;) {
        int status;
        // WNOHANG keeps a running child from blocking the test; 0 means that children exist but
        // none has ended.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ADD_FAILURE() << "child " << pid << " was left to be reaped (status " << status << ")";
            found++;
            continue;
        }
        // However many children still run, they add one to the count, and the loop stops. ECHILD,
        // no children at all, is the normal end.
        if (pid == 0) {
            ADD_FAILURE() << "a child of the test process is still running";
            found++;
        } else if (errno != ECHILD) {
            ADD_FAILURE() << "waitpid: " << errno;
        }
        return found;
    }
}

// A listing of "12\n0\n100\n" gives 0 and 12; the last line may lack its newline.
std::vector<int> fdsBelow100(const std::string &listing)
{
    std::vector<int> fds;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        int fd = atoi(listing.substr(start, end - start).c_str());
        if (fd < 100)
            fds.push_back(fd);
        start = end + 1;
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

void ProcessTest::SetUp()
{
    stdFds_ = stdFdsIdentity();
    open_ = openFds();
}

void ProcessTest::TearDown()
{
    EXPECT_EQ(stdFdsIdentity(), stdFds_) << "descriptors 0 to 2 changed";
    EXPECT_EQ(openFds(), open_) << "the set of open descriptors changed";
    leftoverChildren();
}

Reaper::~Reaper()
{
    // The guard matters: kill with pid -1 would signal every process this one may signal.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

WaitStatus Reaper::wait()
{
    int status;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so the destructor must not use it.
    pid = -1;
    return WaitStatus(r < 0 ? -1 : status);
}

}  // namespace mxtest
