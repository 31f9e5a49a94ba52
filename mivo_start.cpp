// mivo's main: the run itself is mivo_main (mivo.cpp, built once into the extractor's
// library); here only what the process owns, its standard descriptors.
#include <errno.h>
#include <stdio.h>

#include "libc/utils/stdfds.h"
#include "libc/utils/utils.h"
#include "mivo.h"
#include "utils/mivo_utils.h"

int main(int ac, char **av)
{
    // Before anything is opened, so that no file made or read lands on a standard number.
    // Without /dev/null the run goes on as it would have: nothing better is at hand.
    (void)mxutil::openStandardDescriptors();
    int rc = mivo_main(ac, av);
    // The names that -e prints are output like any other: lost on a full disk, they fail
    // the run. A write that failed earlier leaves the stream's error set; the close
    // writes the rest and reports its own failure.
    bool lost = ferror(stdout) != 0;
    errno = 0;
    if (fclose(stdout) != 0 || lost) {
        if (!errno)
            errno = EIO;
        my_perror(kMivoSource, 981, "standard output");
        if (rc == 0)
            rc = 1;
    }
    return rc;
}
