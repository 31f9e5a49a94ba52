#include "libc/utils/system.h"

#include <cerrno>

#include "libc/utils/utils.h"

popen_child child[20];

int safe_fclose(FILE *f)
{
    if (!f) {  // no caller passes one; refuse it rather than crash inside fclose
        errno = EBADF;
        return EOF;
    }
    int j;
    for (j = 0; j < 20; j++)
        if (child[j].pf == f)
            break;
    MY_ASSERT("utils/system", j == 20);
    return fclose(f);
}
