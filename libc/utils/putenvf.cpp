#include "libc/utils/putenvf.h"

#include "libc/utils/lines.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char **env_strings = nullptr;

namespace {

// The number that a failing putenv's report carries ("utils/putenvf:47: NAME=value:
// error"): a fixed part of the output, not a line of this file; never make it __LINE__.
constexpr int kPutenvFailed = 47;

}  // namespace

void putenvf(const char *fmt, ...)
{
    size_t size = strlen(fmt) + 64;
    char *s;
    for (;;) {
        s = static_cast<char *>(xmalloc(size));
        va_list ap;
        va_start(ap, fmt);
        int r = vsnprintf(s, size, fmt, ap);
        va_end(ap);
        if (r >= 0 && static_cast<size_t>(r) < size - 1)
            break;
        free(s);
        size =
            (r < 0 || static_cast<size_t>(r) == size - 1) ? size * 2 : static_cast<size_t>(r) + 2;
    }

    char *eq = strchr(s, '=');
    if (!eq) {
        fprintf(stderr, "putenv: can't remove var '%s'\n", s);
        free(s);
        exit(1);
    }
    size_t prefix = eq - s + 1;  // NAME and its '='

    *eq = '\0';
    const char *old = getenv(s);
    *eq = '=';
    if (old && strcmp(old, eq + 1) == 0) {
        free(s);
        return;
    }
    if (putenv(s) != 0) {
        // The environment still refers to the earlier string, so it must stay.
        my_perror("utils/putenvf", kPutenvFailed, s);
        free(s);
        return;
    }
    for (int i = 1, n = nLines(env_strings); i <= n; ++i) {
        if (strncmp(env_strings[i], s, prefix) == 0) {
            free(env_strings[i]);
            env_strings[i] = s;
            return;
        }
    }
    env_strings = addLine(env_strings, s);
}
