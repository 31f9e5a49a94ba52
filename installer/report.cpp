/*
 * Builds bounded command lines and ends failed runs. Once a piece does not fit, a Line takes no
 * more, and tooLong reports it through stop, whose exit still runs the atexit handlers. Death by
 * signal skips those, so endBySignal calls beforeSignalEnd itself.
 */
#include "installer/report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc/utils/shellsplit.h"
#include "libc/utils/utils.h"

namespace installer {

volatile sig_atomic_t caught = 0;
void (*beforeSignalEnd)() = nullptr;

Line &Line::add(const char *s)
{
    size_t len = strlen(s);
    // One byte stays free for the terminator: with n at 1000, 23 more characters fit and 24 do
    // not.
    if (!fits || n + len >= sizeof buf) {
        fits = false;
        return *this;
    }
    memcpy(buf + n, s, len + 1);
    n += len;
    return *this;
}

Line &Line::word(const char *s)
{
    char *q = shellquote(s);
    if (!q) {
        fits = false;
        return *this;
    }
    if (n)
        add(" ");
    add(q);
    free(q);
    return *this;
}

void stop(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

void stopPerror(int line, const char *object)
{
    my_perror("extractor", line, object);
    exit(1);
}

void tooLong(const Line &l)
{
    stop("installer: a name or command line would exceed %zu bytes: %.60s...\n", kLine - 1, l.buf);
}

void endBySignal(int sig)
{
    if (beforeSignalEnd)
        beforeSignalEnd();
    signal(sig, SIG_DFL);
    // While blocked, the raised signal would only stay pending, and the run would end by _exit
    // instead.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void checkSignal()
{
    if (caught)
        endBySignal(caught);
}

}  // namespace installer
