#include "utils/mivo_utils.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "libc/utils/mmap.h"

int readn(int from, void *buf, int size)
{
    char *p = static_cast<char *>(buf);
    int total = 0;
    while (total < size) {
        ssize_t n = read(from, p + total, size - total);
        if (n <= 0)
            break;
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
        if (n <= 0)
            break;
        total += n;
    }
    return total;
}

unsigned adler32_file(const char *file)
{
    MMAP *m = mopen(file, "b");
    if (!m)
        return 0;
    unsigned sum = 0;
    // zlib takes the length as uInt; a mapping never exceeds that, since its size is one.
    if (m->size)
        sum = adler32(0, reinterpret_cast<const Bytef *>(m->mmap), m->size);
    mclose(m);
    return sum;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kBase = 65521;
// Bytes per reduction: the most that keeps every 32-bit lane below overflow.
constexpr size_t kChunk = 5536;

// 32 bytes per step. Over a run of m vectors the second sum gains, for each byte, its
// distance to the run's end: 32 times the first sum as it stood before each vector
// (gathered in s1before) plus the byte weighted by 32 - its place in the vector.
__attribute__((target("avx2"))) unsigned adler32_avx2(
    unsigned sum, const unsigned char *p, size_t len)
{
    uint64_t s1 = sum & 0xffff, s2 = sum >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
        18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (len >= 32) {
        size_t k = (len < kChunk ? len : kChunk) & ~size_t{31};
        len -= k;
        __m256i v1 = _mm256_setr_epi32(static_cast<int>(s1), 0, 0, 0, 0, 0, 0, 0);
        __m256i v2 = zero, before = zero;
        for (; k; k -= 32, p += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            before = _mm256_add_epi32(before, v1);
            v1 = _mm256_add_epi32(v1, _mm256_sad_epu8(v, zero));
            v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        alignas(32) uint32_t a[8], b[8], c[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(a), v1);
        _mm256_store_si256(reinterpret_cast<__m256i *>(b), v2);
        _mm256_store_si256(reinterpret_cast<__m256i *>(c), before);
        uint64_t t1 = 0, t2 = 0, t3 = 0;
        for (int i = 0; i < 8; i++) {
            t1 += a[i];
            t2 += b[i];
            t3 += c[i];
        }
        s2 = (s2 + 32 * t3 + t2) % kBase;
        s1 = t1 % kBase;
    }
    return adler32(static_cast<uLong>(s2 << 16 | s1), p, static_cast<uInt>(len));
}
#endif

}  // namespace

unsigned adler32_run(unsigned sum, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && len >= 64)
        return adler32_avx2(sum, p, len);
#endif
    while (len) {
        uInt n = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        sum = adler32(sum, p, n);
        p += n;
        len -= n;
    }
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
