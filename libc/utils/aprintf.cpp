#include "libc/utils/aprintf.h"

#include "libc/utils/xalloc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *aprintf(const char *fmt, ...)
{
    size_t size = strlen(fmt) + 64;
    for (;;) {
        char *buf = static_cast<char *>(xmalloc(size));
        va_list ap;
        va_start(ap, fmt);
        int count = vsnprintf(buf, size, fmt, ap);
        va_end(ap);
        // Keep one byte to spare: a count of exactly size - 1 is also what a truncating
        // implementation reports, so only a shorter text is known to be complete.
        if (count >= 0 && static_cast<size_t>(count) < size - 1)
            return buf;
        int saved = errno;
        free(buf);
        if (count < 0) {
            // A C99 vsnprintf fails only for a format it cannot render; a larger buffer
            // would fail the same way, so doubling would only run the heap dry.
            errno = saved;
            return nullptr;
        }
        if (static_cast<size_t>(count) == size - 1)
            size *= 2;
        else
            size = static_cast<size_t>(count) + 2;
    }
}
