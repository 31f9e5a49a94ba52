#include "libc/utils/stdfds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace mxutil {

int openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, fd itself, since the ones below it are open now. Not
        // close-on-exec: the programs we start must find their standard descriptors taken
        // as well.
        int got = open("/dev/null", O_RDONLY);
        if (got < 0)
            return -1;
        if (got != fd)  // someone else took fd meanwhile: it is open, which is what counts
            close(got);
    }
    return 0;
}

}  // namespace mxutil
