#include "utils/mivo_utils.h"

#include <unistd.h>
#include <zlib.h>

#include "libc/utils/mmap.h"

int readn(int from, void *buf, int size)
{
    char *p = static_cast<char *>(buf);
    int total = 0;
    while (total < size) {
        ssize_t n = read(from, p + total, size - total);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int writen(int to, const void *buf, int size)
{
    const char *p = static_cast<const char *>(buf);
    int total = 0;
    while (total < size) {
        ssize_t n = write(to, p + total, size - total);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

unsigned adler32_file(const char *file)
{
    MMAP *m = mopen(file, "b");
    if (!m) return 0;
    unsigned sum = 0;
    // zlib takes the length as uInt; a mapping never exceeds that, since its size is one.
    if (m->size) sum = adler32(0, reinterpret_cast<const Bytef *>(m->mmap), m->size);
    mclose(m);
    return sum;
}

int getMsg(const char *key, const char *arg, char delim, FILE *out)
{
    (void)key;
    (void)arg;
    (void)delim;
    (void)out;
    return 0;
}
