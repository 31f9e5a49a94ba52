/*
 * Reports go to standard error; a failed assertion, such as chomp's null check, then ends the
 * process through abort.
 */
#include "libc/utils/utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>

void my_perror(const char *file, int line, const char *msg)
{
    int saved = errno;  // fprintf may disturb it; the report names the caller's error
    fprintf(stderr, "%s:%d: ", file, line);
    errno = saved;
    perror(msg);
}

int chomp(char *s)
{
    MY_ASSERT("utils/utils", s);
    char *end = s + strlen(s);
    char *p = end;
    while (p > s && (p[-1] == '\n' || p[-1] == '\r'))
        --p;
    *p = '\0';
    return p != end;
}

void my_assert_fail(const char *file, int line, const char *func, const char *expr)
{
    // abort need not flush stdio buffers, so pending standard output could be lost without this.
    fflush(stdout);
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    abort();
}
