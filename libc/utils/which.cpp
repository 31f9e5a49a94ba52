#include "libc/utils/which.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libc/utils/aprintf.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/xalloc.h"

namespace {

// With no PATH at all the current directory must not be searched: a stray file there
// would run instead of the system's program.
constexpr const char *kDefaultPath = "/usr/bin:/bin";

int found(const char *name) { return access(name, X_OK) == 0 && !isdir(name); }

}  // namespace

int absolute(const char *path)
{
    return path[0] == '/' || strncmp(path, "./", 2) == 0 || strncmp(path, "../", 3) == 0;
}

char *which(const char *exe)
{
    if (!*exe)
        return nullptr;
    if (absolute(exe) && found(exe))
        return xstrdup(exe);

    const char *path = getenv("PATH");
    if (!path)
        path = kDefaultPath;
    // Every ':' ends an entry, so a single trailing one adds no entry for ".".
    size_t n = strlen(path);
    char *list = (n && path[n - 1] == ':') ? xstrdup(path) : aprintf("%s%c", path, ':');
    if (!list)
        return nullptr;

    char *result = nullptr;
    char candidate[1024];
    for (char *entry = list, *colon; !result && (colon = strchr(entry, ':')); entry = colon + 1) {
        *colon = '\0';
        int len = snprintf(candidate, sizeof candidate, "%s/%s", *entry ? entry : ".", exe);
        if (len < 0 || len >= (int)sizeof candidate)
            continue;  // no file name of ours is that long
        if (found(candidate))
            result = xstrdup(candidate);
    }
    free(list);
    return result;
}
