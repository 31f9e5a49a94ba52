// close for mx-unpack-close-probe, linked with --wrap=close: the close of a descriptor
// whose file is named MXTEST_FAIL_CLOSE (the last part of its name) fails with EIO after
// closing it, as a full quota or a network file system reports only there.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int __real_close(int fd);

extern "C" int __wrap_close(int fd)
{
    const char *fail = getenv("MXTEST_FAIL_CLOSE");
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = fail ? readlink(link, name, sizeof name - 1) : -1;
    int rc = __real_close(fd);
    if (n > 0) {
        name[n] = '\0';
        const char *last = strrchr(name, '/');
        if (last && strcmp(last + 1, fail) == 0) {
            errno = EIO;
            return -1;
        }
    }
    return rc;
}
