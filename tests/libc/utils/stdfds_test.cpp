#include "libc/utils/stdfds.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

bool isDevNull(int fd)
{
    struct stat st, null;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
           S_ISCHR(st.st_mode);
}

// Each closed standard descriptor gets /dev/null, read-only, so that a write there still
// fails; the open ones stay as they were, and the next open lands above them all. The child
// reports by its exit code, since its standard error may be among the closed.
TEST(openStandardDescriptors, FillsEachClosedOneWithDevNullReadOnly)
{
    const std::vector<std::vector<int>> rows = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}, {}};
    for (const auto &closed : rows) {
        auto r = mxtest::inChild([&] {
            auto isClosed = [&](int fd) {
                return std::find(closed.begin(), closed.end(), fd) != closed.end();
            };
            ino_t before[3] = {};
            for (int fd : {0, 1, 2}) {
                struct stat st;
                if (isClosed(fd))
                    close(fd);
                else if (fstat(fd, &st) == 0)
                    before[fd] = st.st_ino;
            }
            if (mxutil::openStandardDescriptors() != 0)
                return 2;
            for (int fd : {0, 1, 2}) {
                struct stat st;
                if (!isClosed(fd)) {
                    if (fstat(fd, &st) != 0 || st.st_ino != before[fd])
                        return 10 + fd;
                    continue;
                }
                if (!isDevNull(fd) || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
                    return 20 + fd;
                if (fd != 0 && (write(fd, "x", 1) != -1 || errno != EBADF))
                    return 30 + fd;
                if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
                    return 40 + fd;
            }
            int next = open("/dev/null", O_RDONLY);
            return next > 2 ? 0 : 3;
        });
        EXPECT_EQ(r.status, mxtest::exited(0)) << closed.size() << " closed";
    }
}

TEST(openStandardDescriptors, ReportsWhenDevNullCannotBeOpened)
{
    auto r = mxtest::inChild([] {
        struct rlimit one = {1, 1};  // descriptor 0 open, so no number is free
        if (setrlimit(RLIMIT_NOFILE, &one) != 0)
            return 2;
        close(1);
        errno = 0;
        if (mxutil::openStandardDescriptors() != -1)
            return 3;
        return errno == EMFILE ? 0 : 4;
    });
    EXPECT_EQ(r.status, mxtest::exited(0));
}

}  // namespace
