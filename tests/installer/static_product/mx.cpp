// The mx of a product made for the empty-root test: a static program, so that the
// installer's hand-over runs where there is no shell, no C library and no /proc. It does
// the least the installer relies on: "mx install [-S] [-u] DEST" copies this program to
// DEST/mx and says so, "mx version" and "mx bin" answer for the installed copy, and
// "mx pwd DIR" prints DIR resolved.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path this program was started by: the installer finds it on PATH, so it is whole.
const char *self() { return reinterpret_cast<const char *>(getauxval(AT_EXECFN)); }

int install(const char *dest)
{
    char to[PATH_MAX];
    if (mkdir(dest, 0755) != 0 || snprintf(to, sizeof to, "%s/mx", dest) >= int(sizeof to)) {
        perror(dest);
        return 1;
    }
    int in = open(self(), O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_EXCL, 0755);
    char buf[8192];
    ssize_t n = 0;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, n) != n)
            n = -1;
    if (in < 0 || out < 0 || n < 0 || close(out) != 0) {
        perror(to);
        return 1;
    }
    close(in);
    printf("static mx: installed into %s\n", dest);
    return 0;
}

}  // namespace

int main(int ac, char **av)
{
    if (ac >= 3 && !strcmp(av[1], "install"))
        return install(av[ac - 1]);
    if (ac == 2 && !strcmp(av[1], "version"))
        return puts("static product version 1.0") < 0;
    if (ac == 2 && !strcmp(av[1], "bin")) {
        char dir[PATH_MAX];
        snprintf(dir, sizeof dir, "%s", self());
        if (char *slash = strrchr(dir, '/'))
            *slash = 0;
        return puts(dir) < 0;
    }
    char real[PATH_MAX];
    if (ac == 3 && !strcmp(av[1], "pwd") && realpath(av[2], real))
        return puts(real) < 0;
    return 1;
}
