#include "libc/utils/writeall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> alarms{0};

void countAlarm(int) { alarms++; }

}  // namespace

// A signal that arrives while a write waits for room in a pipe cuts the write short (or
// makes it fail with EINTR when nothing went yet); every byte must still arrive, in order.
TEST(writeAll, InterruptedWritesStillDeliverEverything)
{
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    // Only the writing thread takes the alarms: the reader starts with them blocked.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    struct sigaction sa = {}, oldsa;
    sa.sa_handler = countAlarm;  // no SA_RESTART: the write comes back early
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &oldsa);
    struct itimerval every = {{0, 100}, {0, 100}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    int rc = writeAll(p[1], data.data(), data.size());
    int err = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldsa, nullptr);
    close(p[1]);
    reader.join();
    close(p[0]);

    EXPECT_EQ(rc, 0) << strerror(err);
    EXPECT_GT(alarms.load(), 0);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(writeAll, FailuresComeBackWithTheirErrno)
{
    struct Case {
        const char *what;
        int fd;
        int err;
    };
    int full = open("/dev/full", O_WRONLY);
    int readOnly = open("/dev/null", O_RDONLY);
    const Case cases[] = {{"a full device", full, ENOSPC},
        {"a read-only descriptor", readOnly, EBADF}, {"no descriptor", -1, EBADF}};
    for (auto [what, fd, want] : cases) {
        if (fd == full && full < 0)
            continue;  // no /dev/full here
        errno = 0;
        EXPECT_EQ(writeAll(fd, "abc", 3), -1) << what;
        EXPECT_EQ(errno, want) << what;
    }
    close(full);
    close(readOnly);
}

TEST(writeAll, NothingToWriteNeedsNoDescriptor) { EXPECT_EQ(writeAll(-1, "abc", 0), 0); }

// A non-blocking pipe whose reader lags refuses writes for a while; writeAll waits for
// room instead of failing, and every byte arrives in order.
TEST(writeAll, WaitsOnANonBlockingDescriptor)
{
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 1000);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] {
        char buf[16384];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            usleep(200);
        }
    });
    int rc = writeAll(p[1], data.data(), data.size());
    int err = errno;
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(rc, 0) << strerror(err);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}
