// mx-unpack-probe DIR NAME FILE [NAME FILE]...: runs the installer's own unpack_member
// on each FILE (one gzip member) as DIR/NAME, in the order given, and prints each result.
// The installer's tests use it for the cases its real run cannot reach from outside.
// Each member is mapped from its file, as the installer's own image is. It links the
// installer's payload and report units, without the driver.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/payload.h"

int main(int ac, char **av)
{
    if (ac < 4 || ac % 2) {
        fprintf(stderr, "usage: mx-unpack-probe DIR NAME FILE [NAME FILE]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < ac; i += 2) {
        int fd = open(av[i + 1], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
            perror(av[i + 1]);
            return 2;
        }
        void *member =
            mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (member == MAP_FAILED) {
            perror(av[i + 1]);
            return 2;
        }
        int rc = unpack_member(
            av[i], static_cast<const unsigned char *>(member), static_cast<int>(st.st_size), av[1]);
        printf("%s: %d\n", av[i], rc);
    }
    return 0;
}
