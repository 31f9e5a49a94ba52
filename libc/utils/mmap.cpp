/*
 * Gives a mapped file and a stretch of the caller's memory the same cursor interface. mopen and
 * mrange build the record, and its MMAP_OWNED flag tells mclose whether there is a mapping to
 * undo. The reading calls move at most the cursor and rely on the start, end and size staying as
 * they were set.
 */
#include "libc/utils/mmap.h"

#include "libc/utils/fd.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MMAP *mopen(const char *file, const char *mode)
{
    // Mode 'w' neither creates nor truncates: the file must already exist.
    bool rw = mode && mode[0] == 'w';
    mxutil::Fd fd{open(file, rw ? O_RDWR : O_RDONLY)};
    if (fd.fd < 0) {
        my_perror("utils/mmap", 35, file);
        return nullptr;
    }
    struct stat sb;
    if (fstat(fd.fd, &sb)) {
        my_perror("utils/mmap", 40, file);
        return nullptr;
    }
    MMAP *m = static_cast<MMAP *>(xcalloc(1, sizeof(MMAP)));
    for (const char *p = mode; p && *p; p++)
        if (*p == 'b')
            m->flags |= MMAP_BINARY;
    // mmap rejects a length of zero, so these files get a record without MMAP_OWNED, and mclose
    // then frees only the record.
    if (!S_ISREG(sb.st_mode) || sb.st_size == 0) {
        m->fd = -1;
        return m;
    }
    // The size field cannot describe a larger file; mapping a prefix of it would hand the
    // caller a wrong checksum for a file that seemed complete.
    void *p = MAP_FAILED;
    // errno is set by hand because no system call has failed, yet the shared failure path below
    // reports it.
    if (static_cast<unsigned long long>(sb.st_size) > UINT_MAX)
        errno = EFBIG;
    else
        p = ::mmap(nullptr, static_cast<size_t>(sb.st_size),
            rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.fd, 0);
    if (p == MAP_FAILED) {
        my_perror("utils/mmap", 67, file);
        free(m);
        return nullptr;
    }
    m->flags |= MMAP_OWNED;
    m->mmap = m->where = static_cast<char *>(p);
    m->size = static_cast<unsigned int>(sb.st_size);
    m->end = m->mmap + m->size;
    // The descriptor is handed over only after the last step that can fail.
    m->fd = fd.release();  // closed by mclose
    return m;
}

MMAP *mrange(char *start, char *stop, const char *mode)
{
    MMAP *m = static_cast<MMAP *>(xcalloc(1, sizeof(MMAP)));
    if (mode && mode[0] == 'b')
        m->flags |= MMAP_BINARY;
    m->fd = -1;
    if (start != stop) {
        m->mmap = m->where = start;
        m->end = stop;
        m->size = static_cast<unsigned int>(stop - start);
    }
    return m;
}

void mclose(MMAP *m)
{
    if (!m)
        return;
    // Memory wrapped by mrange stays untouched, as it belongs to the caller.
    if (m->flags & MMAP_OWNED) {
        if (m->mmap)
            munmap(m->mmap, m->size);
        if (m->fd != -1)
            close(m->fd);
    }
    free(m);
}

int mpeekc(MMAP *m)
{
    MY_ASSERT_AT("utils/mmap", 10, m);
    // This also covers an empty run, where both pointers are null.
    if (m->where >= m->end)
        return -1;
    return static_cast<signed char>(*m->where);
}

unsigned int msize(MMAP *m) { return m->size; }

void mseekto(MMAP *m, long off)
{
    MY_ASSERT_AT("utils/mmap", 111, m);
    if (off < 0)
        off = 0;
    if (off > static_cast<long>(m->size))
        off = m->size;
    m->where = m->mmap + off;
}

long mtell(MMAP *m)
{
    MY_ASSERT_AT("utils/mmap", 118, m);
    return m->where - m->mmap;
}

int mcmp(MMAP *gf, const char *sf)
{
    MY_ASSERT_AT("utils/mmap", 133, gf);
    const char *g = gf->where;
    const char *end = gf->end;
    bool empty = !sf || !*sf;
    if (g >= end)
        return empty ? 4 : 6;
    if (empty)
        return 5;
    const char *s = sf;
    // The walk stops at the first difference, so it never passes the string's NUL: a
    // string without its newline simply differs.
    while (g < end && *g == *s && *g != '\n') {
        MY_ASSERT_AT("utils/mmap", 142, *g && *s);
        g++;
        s++;
    }
    // Carriage returns are skipped only when a newline follows, so "ab\r\n" equals "ab\n" but a
    // lone one still counts as a difference.
    const char *p = g;
    while (p < end && *p == '\r')
        p++;
    if (p < end && *p == '\n')
        g = p;
    p = s;
    // This needs no bound, since the string's NUL ends it.
    while (*p == '\r')
        p++;
    if (*p == '\n')
        s = p;
    // The run ended without a newline while sf has only its newline left: "ab" at the end of the
    // run against "ab\n" gives 2.
    if (g == end && *s == '\n') {
        gf->where = gf->end;
        return 2;
    }
    if (g < end && *g == '\n' && *s == '\n') {
        gf->where = const_cast<char *>(g) + 1;
        return 1;
    }
    return 3;
}
