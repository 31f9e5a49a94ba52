/*
 * Each function fills a local status record and reads it only if the status call succeeded, so
 * nothing is kept between calls.
 */
#include "libc/utils/fileinfo.h"

#include <sys/stat.h>

long mtime(const char *s)
{
    struct stat sb;
    // A file dated at the epoch itself also gives 0.
    return lstat(s, &sb) ? 0 : static_cast<long>(sb.st_mtime);
}

int exists(const char *s)
{
    struct stat sb;
    return lstat(s, &sb) == 0;
}

int isdir(const char *s)
{
    struct stat sb;
    return lstat(s, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int isdir_follow(const char *s)
{
    struct stat sb;
    return stat(s, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int isreg(const char *s)
{
    struct stat sb;
    return lstat(s, &sb) == 0 && S_ISREG(sb.st_mode);
}

int isSymlnk(const char *s)
{
    struct stat sb;
    return lstat(s, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int hardlinked(const char *a, const char *b)
{
    struct stat sa, sb;
    // When a fails, b is not examined, so errno tells of a.
    if (stat(a, &sa) || stat(b, &sb))
        return 0;
    return sa.st_size == sb.st_size && sa.st_nlink == sb.st_nlink && sa.st_nlink >= 2;
}

int writable(const char *s)
{
    struct stat sb;
    if (lstat(s, &sb))
        return 0;
    // 0464 & 0222 is 0020, so group write alone gives 1; a link gives 1 without a look at its
    // target.
    return S_ISLNK(sb.st_mode) || (sb.st_mode & 0222) != 0;
}

long fsize(int fd)
{
    struct stat sb;
    // An empty regular file gives 0 too, so 0 alone does not signal failure.
    if (fstat(fd, &sb) || !S_ISREG(sb.st_mode))
        return 0;
    return static_cast<long>(sb.st_size);
}

long size(const char *s)
{
    struct stat sb;
    if (lstat(s, &sb) || !S_ISREG(sb.st_mode))
        return 0;
    return static_cast<long>(sb.st_size);
}

int onelink(const char *s)
{
    struct stat sb;
    return stat(s, &sb) == 0 && sb.st_nlink == 1;
}
