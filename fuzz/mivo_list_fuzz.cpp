// The extractor's record loop in list mode on arbitrary bytes. Each input is read once from
// a regular file (read ahead, offset put back) and once from a pipe (read field by field):
// both must end with the same result, standing at the same byte of the stream.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "libc/utils/writeall.h"

#include "mivo.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every rejected archive prints its reason; sent to the log that would drown it. The
    // sanitizers write to descriptor 2 themselves, so their reports still show.
    if (FILE *null = fopen("/dev/null", "w")) {
        stderr = null;
        stdout = null;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool modes = !(size >= 10 && memcmp(data, "MIVO v 1.4", 10) == 0);
    char arg0[] = "mivo", flags[8] = "-pe";
    if (modes)
        strcat(flags, "m");
    char *argv[] = {arg0, flags, nullptr};

    int fd = memfd_create("archive", 0);
    if (fd < 0 || writeAll(fd, data, size) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    dup2(fd, 0);
    close(fd);
    int fromFile = mivo_main(2, argv);
    off_t fileUsed = lseek(0, 0, SEEK_CUR);

    int p[2];
    if (size <= 65536 && pipe(p) == 0) {  // fits the pipe's buffer: no writer thread needed
        if (writeAll(p[1], data, size) != 0)
            abort();
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        int fromPipe = mivo_main(2, argv);
        int left = 0;
        ioctl(0, FIONREAD, &left);
        if (fromPipe != fromFile || fileUsed != static_cast<off_t>(size - left))
            abort();
    }
    return 0;
}
