/*
 * Wraps the C allocation calls and getline so that a failure for want of memory ends in
 * outOfMemory, which prints the routine's number and ends the process. The flag that xexiting sets
 * is the only state they share, and nothing clears it again.
 */
#include "libc/utils/xalloc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The numbers that the family's report carries ("utils/xalloc:10: out of memory"), one
// for each routine. They are fixed parts of the output, not lines of this file.
constexpr int kMalloc = 10;
constexpr int kCalloc = 11;
constexpr int kRealloc = 12;
constexpr int kStrdup = 13;
constexpr int kStrndup = 14;
constexpr int kGetline = 15;
constexpr int kNew = 16;
constexpr int kThread = 17;

bool exiting = false;

[[noreturn]] void outOfMemory(int line)
{
    fprintf(stderr, "utils/xalloc:%d: out of memory\n", line);
    if (exiting)
        _exit(1);
    exit(1);
}

}  // namespace

void *xmalloc(size_t size)
{
    // malloc(0) may return null without having failed; asking for 1 byte keeps null meaning an
    // exhausted heap.
    void *p = malloc(size ? size : 1);
    if (!p)
        outOfMemory(kMalloc);
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        outOfMemory(kCalloc);
    return p;
}

void *xrealloc(void *block, size_t size)
{
    void *p = realloc(block, size ? size : 1);
    if (!p)
        outOfMemory(kRealloc);
    return p;
}

char *xstrdup(const char *s)
{
    char *p = strdup(s);
    if (!p)
        outOfMemory(kStrdup);
    return p;
}

char *xstrndup(const char *s, size_t n)
{
    char *p = strndup(s, n);
    if (!p)
        outOfMemory(kStrndup);
    return p;
}

ssize_t xgetline(char **line, size_t *size, FILE *f)
{
    // getline also returns -1 at the end of the file, where it leaves errno alone; an ENOMEM left
    // by an earlier call would then end the process.
    errno = 0;
    ssize_t got = getline(line, size, f);
    if (got < 0 && errno == ENOMEM)
        outOfMemory(kGetline);
    return got;
}

void xnewFailed(void) { outOfMemory(kNew); }

void xthreadFailed(void) { outOfMemory(kThread); }

void xexiting(void) { exiting = true; }
