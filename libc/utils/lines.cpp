/*
 * Keeps growable arrays of pointers, each in one heap block, and builds on them splitting,
 * joining, sorting, file input and output, and a byte buffer. Entries run from slot 1 to the first
 * null or the end of the block, so walks test both. Arrays grow in addLine, which may replace the
 * block. One process-wide cache remembers the entry count of a single array, and code that changes
 * a count must update or clear it. The byte buffer is such an array too: data_append fills it, and
 * _pullup flattens and frees it.
 */
#include "libc/utils/lines.h"

#include "libc/utils/databuf.h"
#include "libc/utils/popentable.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Null would not do as the "nothing cached" value: nLines compares with the cache before it tests
// for null, so a null array would get a stale count.
char **addLine_lastp = reinterpret_cast<char **>(~static_cast<uintptr_t>(0));
int addLine_lasti;

namespace {

char **const kNoArray = reinterpret_cast<char **>(~static_cast<uintptr_t>(0));

// Slot 0 holds a number in pointer form, not an address, so it must never be dereferenced or
// released like an entry.
inline int capacity(char **space) { return static_cast<int>(reinterpret_cast<long>(space[0])); }

inline void clearCache() { addLine_lastp = kNoArray; }

// Counts by the iteration convention, ignoring the cache.
int countLines(char **space)
{
    // i ends one past the last entry. A full array of 16 slots has no null left; the bound then
    // stops i at 16 and the count is 15.
    int i = 1;
    int n = capacity(space);
    while (i < n && space[i])
        i++;
    return i - 1;
}

}  // namespace

char **allocLines(int n)
{
    MY_ASSERT("utils/lines", n > 1);
    char **space = static_cast<char **>(xcalloc(n, sizeof(char *)));
    space[0] = reinterpret_cast<char *>(static_cast<long>(n));
    // The new block may lie at an address the cache still names, if the earlier array was released
    // by plain free; its old count must not apply here.
    clearCache();
    return space;
}

char **addLine(char **space, void *line)
{
    if (!space) {
        space = allocLines(16);
    } else if (space[capacity(space) - 1]) {
        // Full means that the last slot is taken: 16 slots hold 15 entries, and the next append
        // moves them to a block of 32. Only the old block is freed, since the entries live on in
        // the new one.
        int n = capacity(space);
        char **bigger = allocLines(2 * n);
        memcpy(bigger, space, n * sizeof(char *));
        // The memcpy brought the old capacity along in slot 0, so the new one is written again.
        bigger[0] = reinterpret_cast<char *>(static_cast<long>(2 * n));
        free(space);
        space = bigger;
    }
    if (!line)
        return space;

    int i;
    // A hit gives the next free index without a scan. A miss scans once and makes this array the
    // cached one, so appending to two arrays in turn scans on every call.
    if (space == addLine_lastp) {
        i = ++addLine_lasti;
    } else {
        i = countLines(space) + 1;
        addLine_lastp = space;
        addLine_lasti = i;
    }
    MY_ASSERT("utils/lines", i < ((int)(long)(space[0])));
    // A filled slot here means that the cached count no longer matches the array, and storing
    // would lose an entry.
    MY_ASSERT("utils/lines", space[i] == 0);
    space[i] = static_cast<char *>(line);
    return space;
}

int nLines(char **space)
{
    if (space == addLine_lastp)
        return addLine_lasti;
    if (!space)
        return 0;
    return countLines(space);
}

void reverseLines(char **space)
{
    if (!space)
        return;
    int k = nLines(space);
    // With k = 5 this swaps slots 1 and 5, then 2 and 4, and stops at the middle; slot 0 is never
    // touched.
    for (int i = 1; i < k + 1 - i; i++) {
        char *t = space[i];
        space[i] = space[k + 1 - i];
        space[k + 1 - i] = t;
    }
}

int string_sort(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

static int asInt(const char *s)
{
    // Clamping keeps the order where a plain cast could wrap: "4294967297" becomes INT_MAX, not 1.
    long v = strtol(s, nullptr, 10);
    if (v < INT_MIN)
        return INT_MIN;
    if (v > INT_MAX)
        return INT_MAX;
    return static_cast<int>(v);
}

int number_sort(const void *a, const void *b)
{
    int x = asInt(*static_cast<char *const *>(a));
    int y = asInt(*static_cast<char *const *>(b));
    // "07" and "7" are both 7, and the string order then puts "07" first, so only identical
    // strings compare as equal.
    if (x == y)
        return string_sort(a, b);
    // Compared, not subtracted: the difference of two far-apart ints overflows.
    return x < y ? -1 : 1;
}

void sortLines(char **space, int (*compar)(const void *, const void *))
{
    if (!space)
        return;
    // Starting at slot 1 keeps the capacity out of the sort. The count does not change, so the
    // cache stays valid.
    qsort(space + 1, nLines(space), sizeof(char *), compar ? compar : string_sort);
}

void uniqLines(char **space, lines_freep freep)
{
    if (!space)
        return;
    sortLines(space, string_sort);
    int n = capacity(space);
    // Sorting has made equal strings neighbours. The inner loop stays at i because removeLineN
    // pulls the next entry into that slot: for a, a, a, b it removes twice at slot 2, which then
    // holds b.
    for (int i = 2; i < n && space[i]; i++) {
        while (space[i] && strcmp(space[i], space[i - 1]) == 0)
            removeLineN(space, i, freep);
    }
}

int sameLines(char **p, char **p2)
{
    if (!p || !p2)
        return 0;
    int n = nLines(p);
    if (n != nLines(p2))
        return 0;
    for (int i = 1; i <= n; i++) {
        if (strcmp(p[i], p2[i]) != 0)
            return 0;
    }
    return 1;
}

void freeLines(char **space, lines_freep freep)
{
    if (!space)
        return;
    if (freep) {
        int n = capacity(space);
        for (int i = 1; i < n && space[i]; i++)
            freep(space[i]);
    }
    space[0] = nullptr;
    free(space);
    clearCache();
}

int removeLine(char **space, const char *s, lines_freep freep)
{
    if (!space)
        return 0;
    // One pass: every kept entry moves down over the removed ones before it.
    int n = capacity(space);
    // Removing x from a, x, b: b moves from slot 3 to slot 2, the loop ends with i = 4 and kept =
    // 3, so one entry was removed and slot 3 is nulled below.
    int kept = 1;
    int i = 1;
    for (; i < n && space[i]; i++) {
        // s is compared again after entries have been released, so it must not point into an entry
        // that freep frees.
        if (strcmp(space[i], s) != 0) {
            space[kept++] = space[i];
        } else if (freep) {
            freep(space[i]);
        }
    }
    int removed = i - kept;
    while (kept < i)
        space[kept++] = nullptr;
    if (removed)
        clearCache();
    return removed;
}

void removeLineN(char **space, int rm, lines_freep freep)
{
    MY_ASSERT("utils/lines", space);
    MY_ASSERT("utils/lines", rm < (int)(long)space[0]);
    MY_ASSERT("utils/lines", rm > 0);
    if (freep)
        freep(space[rm]);
    int n = capacity(space);
    // i stops at the last entry, whose pointer has by then been copied down one slot; nulling it
    // avoids a duplicate and restores the end mark.
    int i = rm;
    for (; i + 1 < n && space[i + 1]; i++)
        space[i] = space[i + 1];
    space[i] = nullptr;
    clearCache();
}

void *popLine(char **space)
{
    if (!space)
        return nullptr;
    // The cache is loaded here and its count lowered below, so it stays exact and a run of pops
    // and appends needs only one scan.
    if (space != addLine_lastp) {
        addLine_lastp = space;
        addLine_lasti = countLines(space);
    }
    if (addLine_lasti == 0)
        return nullptr;
    int i = addLine_lasti--;
    MY_ASSERT("utils/lines", i < ((int)(long)(space[0])));
    MY_ASSERT("utils/lines", space[i]);
    char *line = space[i];
    // The null marks the new end, and addLine asserts that the slot it fills next is empty.
    space[i] = nullptr;
    return line;
}

char **file2Lines(char **space, const char *file)
{
    if (!file)
        return space;
    FILE *f = fopen(file, "r");
    if (!f)
        return space;
    // getline rather than a fixed buffer: a long line read in pieces would come back as
    // several entries, and a last line without a newline would be lost.
    char *buf = nullptr;
    size_t size = 0;
    ssize_t got;
    while ((got = xgetline(&buf, &size, f)) > 0) {
        char *end = buf + got;
        if (end[-1] == '\n') {
            while (end > buf && (end[-1] == '\n' || end[-1] == '\r'))
                --end;
        }
        *end = '\0';
        space = addLine(space, xstrdup(buf));
    }
    free(buf);
    safe_fclose(f);
    return space;
}

int lines2File(char **space, const char *file)
{
    if (!file)
        return -1;
    FILE *f = fopen(file, "w");
    if (!f)
        return -1;
    if (space) {
        int n = capacity(space);
        for (int i = 1; i < n && space[i]; i++)
            fprintf(f, "%s\n", space[i]);
    }
    // A write that failed mid-way may leave the final flush, and so fclose, succeeding.
    int failed = ferror(f);
    // safe_fclose comes first in the condition so that the stream is closed even when a write has
    // already failed.
    if (safe_fclose(f) != 0 || failed)
        return -1;
    return 0;
}

char *joinLines(const char *sep, char **space)
{
    if (!space || !space[1])
        return nullptr;
    size_t seplen = sep ? strlen(sep) : 0;
    size_t total = 0;
    int n = capacity(space);
    // A separator is counted after every entry, the last included, because the copy loop writes it
    // before it is cut off. Entries a and b with ", " need 6 bytes plus the NUL, and end as "a,
    // b".
    for (int i = 1; i < n && space[i]; i++)
        total += strlen(space[i]) + seplen;
    char *out = static_cast<char *>(xmalloc(total + 1));
    char *p = out;
    for (int i = 1; i < n && space[i]; i++) {
        size_t len = strlen(space[i]);
        memcpy(p, space[i], len);
        p += len;
        if (seplen) {
            memcpy(p, sep, seplen);
            p += seplen;
        }
    }
    p -= seplen;  // the last separator goes
    *p = '\0';
    return out;
}

char **splitLine(const char *line, const char *delim, char **tokens)
{
    if (!line)
        return tokens;
    for (;;) {
        line += strspn(line, delim);
        // After the delimiters are skipped, a zero length can only mean the end of the line.
        size_t len = strcspn(line, delim);
        if (len == 0)
            break;
        tokens = addLine(tokens, xstrndup(line, len));
        line += len;
    }
    return tokens;
}

char **splitLineToLines(const char *line, char **tokens)
{
    if (!line)
        return tokens;
    const char *piece = line;
    for (;;) {
        const char *nl = strchr(piece, '\n');
        if (!nl) {
            tokens = addLine(tokens, xstrdup(piece));
            break;
        }
        const char *end = nl;
        while (end > piece && end[-1] == '\r')
            --end;
        tokens = addLine(tokens, xstrndup(piece, end - piece));
        // A newline at the very end adds no empty line: "a\n" gives only "a", while "a\n\n" gives
        // "a" and an empty line.
        if (!nl[1])
            break;
        piece = nl + 1;
    }
    return tokens;
}

// ---- growable data buffer ----

namespace {

dinfo *newHeader(int slots)
{
    return static_cast<dinfo *>(xcalloc(1, sizeof(dinfo) + slots * sizeof(uint16_t)));
}

// The header keeps one length per slot of the array, so it is replaced by a larger copy
// when the array grew. Returns the header now in slot 1.
dinfo *fitHeader(char **space, dinfo *s)
{
    int cap = capacity(space);
    if (cap == s->len[0])
        return s;
    dinfo *h = newHeader(cap);
    h->buf = s->buf;
    h->buflen = s->buflen;
    h->left = s->left;
    h->bytes = s->bytes;
    // Entries 1 up to the old capacity minus 1 are copied; len[0] is the capacity itself and is
    // set separately.
    memcpy(&h->len[1], &s->len[1], (s->len[0] - 1) * sizeof(uint16_t));
    h->len[0] = static_cast<uint16_t>(cap);
    space[1] = reinterpret_cast<char *>(h);
    free(s);
    return h;
}

}  // namespace

// In the header, len[0] is the array's capacity, len[1] the index of the last slot in use, and
// len[i] from i = 2 the number of bytes in the chunk at slot i. With gift set, str must be a heap
// block, which is either kept as a chunk or freed after copying.
char **data_append(char **space, const void *str, int len, int gift)
{
    void *block = const_cast<void *>(str);  // freed or kept only when gift says it is ours
    if (len == 0) {
        if (str && gift)
            free(block);
        return space;
    }
    MY_ASSERT("utils/lines", len >= 0);
    // The expression is the assertion's printed text, spaced as callers know it.
    // clang-format off
    MY_ASSERT("utils/lines", len < 64<<10);
    // clang-format on
    if (!space) {
        space = allocLines(4);
        dinfo *h = newHeader(4);
        h->len[0] = 4;
        // Slot 1 holds the header itself, so the first chunk goes into slot 2.
        h->len[1] = 1;
        space = addLine(space, h);
    }
    dinfo *s = reinterpret_cast<dinfo *>(space[1]);
    MY_ASSERT("utils/lines", s);

    bool added = false;
    // buflen - left is the write offset. A first append of 10 bytes makes a 40-byte chunk with 30
    // left; 5 more go to offset 10 and leave 25. An exact fit starts a new chunk.
    if (static_cast<uint32_t>(len) < s->left) {
        memcpy(s->buf + (s->buflen - s->left), str, len);
        s->left -= len;
        if (gift)
            free(block);
    } else {
        // A 16-bit len[0] cannot describe an array grown past 32768 slots.
        MY_ASSERT("utils/lines", s->len[1] < 32767);
        // A larger gift becomes a chunk without copying. Its spare room is unknown, so left = 0
        // sends the next non-empty append to a new chunk.
        if (gift && len > 32) {
            space = addLine(space, block);
            s->buf = nullptr;
            s->left = 0;
        } else {
            uint32_t buflen = len > 999 ? len : 4 * len;
            char *chunk = static_cast<char *>(xmalloc(buflen));
            memcpy(chunk, str, len);
            s->buf = chunk;
            s->buflen = buflen;
            s->left = buflen - len;
            space = addLine(space, chunk);
            if (gift)
                free(block);
        }
        added = true;
    }
    s->bytes += len;
    // addLine may have doubled the array, so the header must be enlarged before len[1] advances to
    // a slot that the old one has no length for.
    s = fitHeader(space, s);
    if (added)
        s->len[1]++;
    s->len[s->len[1]] += len;
    return space;
}

char **str_append(char **space, const char *str, int gift)
{
    return data_append(space, str, static_cast<int>(strlen(str)), gift);
}

uint32_t data_length(char **space)
{
    if (!space)
        return 0;
    return reinterpret_cast<dinfo *>(space[1])->bytes;
}

// Consumes the buffer: the header, the chunks and the array are all freed, and the caller owns the
// one block returned. The added NUL is not counted in *bytep.
char *_pullup(uint32_t *bytep, char **space, int null)
{
    if (!space) {
        if (bytep)
            *bytep = 0;
        if (!null)
            return nullptr;
        return static_cast<char *>(xcalloc(1, 1));
    }
    dinfo *s = reinterpret_cast<dinfo *>(space[1]);
    char *out = static_cast<char *>(xmalloc(s->bytes + (null ? 1 : 0)));
    uint32_t len = 0;
    for (int i = 2; i <= s->len[1]; i++) {
        memcpy(out + len, space[i], s->len[i]);
        len += s->len[i];
    }
    MY_ASSERT("utils/lines", len == s->bytes);
    if (bytep)
        *bytep = len;
    if (null)
        out[len] = '\0';
    freeLines(space, free);
    return out;
}
