#include "libc/utils/aprintf.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// The loaded object that defines the code at p: this executable for the library's own
// routines, the C library (or a sanitizer runtime) for anything else.
std::string objectOf(const void *p)
{
    Dl_info info{};
    if (!dladdr(p, &info) || !info.dli_fname)
        return "?";
    return info.dli_fname;
}

struct Routine {
    const char *name;
    const void *addr;
};

// Taken through casts so that each name denotes the linked symbol, not a C++ overload.
const Routine kRoutines[] = {
    {"memset", reinterpret_cast<const void *>(static_cast<void *(*)(void *, int, size_t)>(memset))},
    {"memcpy", reinterpret_cast<const void *>(
                   static_cast<void *(*)(void *, const void *, size_t)>(memcpy))},
    {"bcopy",
        reinterpret_cast<const void *>(static_cast<void (*)(const void *, void *, size_t)>(bcopy))},
    {"strcmp",
        reinterpret_cast<const void *>(static_cast<int (*)(const char *, const char *)>(strcmp))},
    {"strncmp", reinterpret_cast<const void *>(
                    static_cast<int (*)(const char *, const char *, size_t)>(strncmp))},
    {"strcpy",
        reinterpret_cast<const void *>(static_cast<char *(*)(char *, const char *)>(strcpy))},
    {"strncpy", reinterpret_cast<const void *>(
                    static_cast<char *(*)(char *, const char *, size_t)>(strncpy))},
    {"strcat",
        reinterpret_cast<const void *>(static_cast<char *(*)(char *, const char *)>(strcat))},
    {"strchr", reinterpret_cast<const void *>(static_cast<char *(*)(char *, int)>(strchr))},
    {"strrchr", reinterpret_cast<const void *>(static_cast<char *(*)(char *, int)>(strrchr))},
    {"strspn", reinterpret_cast<const void *>(
                   static_cast<size_t (*)(const char *, const char *)>(strspn))},
    {"strcspn", reinterpret_cast<const void *>(
                    static_cast<size_t (*)(const char *, const char *)>(strcspn))},
    {"strdup", reinterpret_cast<const void *>(static_cast<char *(*)(const char *)>(strdup))},
    {"strndup",
        reinterpret_cast<const void *>(static_cast<char *(*)(const char *, size_t)>(strndup))},
};

TEST(stringRoutines, LinkedFromTheLibraryNotTheCLibrary)
{
    std::string ours = objectOf(reinterpret_cast<const void *>(&aprintf));
    ASSERT_NE(ours, "?");
    for (auto [name, addr] : kRoutines)
        EXPECT_EQ(objectOf(addr), ours) << name;
}

// What memmove must leave: every byte of the buffer, guards around the copy included.
std::vector<unsigned char> moved(std::vector<unsigned char> buf, size_t d, size_t s, size_t n)
{
    std::vector<unsigned char> tmp(buf.begin() + s, buf.begin() + s + n);
    std::copy(tmp.begin(), tmp.end(), buf.begin() + d);
    return buf;
}

std::vector<unsigned char> pattern(size_t size)
{
    std::vector<unsigned char> buf(size);
    for (size_t i = 0; i < size; i++)
        buf[i] = static_cast<unsigned char>(i * 7 + 1);
    return buf;
}

// Every alignment of source and destination against each other, every short length, and
// overlaps in both directions: the word paths, the byte paths and the switch between.
TEST(memcpy, OverlappingAndDisjointAreasGiveTheMemmoveResult)
{
    void *(*volatile copy)(void *, const void *, size_t) = memcpy;
    void (*volatile bcopyp)(const void *, void *, size_t) = bcopy;
    constexpr size_t kSize = 96;
    for (size_t d = 0; d < 12; d++) {
        for (size_t s = 0; s < 12; s++) {
            for (size_t n = 0; n <= kSize - 12; n += (n < 20 ? 1 : 9)) {
                alignas(8) unsigned char buf[kSize];
                auto want = moved(pattern(kSize), d, s, n);

                memcpy(buf, pattern(kSize).data(), kSize);
                EXPECT_EQ(copy(buf + d, buf + s, n), buf + d);
                ASSERT_EQ(std::vector<unsigned char>(buf, buf + kSize), want)
                    << "memcpy dst+" << d << " src+" << s << " n=" << n;

                memcpy(buf, pattern(kSize).data(), kSize);
                bcopyp(buf + s, buf + d, n);
                ASSERT_EQ(std::vector<unsigned char>(buf, buf + kSize), want)
                    << "bcopy src+" << s << " dst+" << d << " n=" << n;
            }
        }
    }
}

// A direct call with a small constant length is where a compiler would expand its own
// copy in place, assuming the areas are apart. g++ warns of the overlap, made on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(memcpy, DirectCallsKeepTheOverlapGuarantee)
{
    char up[] = "abcdefghijklmnop";
    memcpy(up + 1, up, 9);
    EXPECT_STREQ(up, "aabcdefghiklmnop");
    char down[] = "abcdefghijklmnop";
    memcpy(down, down + 1, 9);
    EXPECT_STREQ(down, "bcdefghijjklmnop");
    char viaBcopy[] = "abcdefghijklmnop";
    bcopy(viaBcopy, viaBcopy + 3, 12);
    EXPECT_STREQ(viaBcopy, "abcabcdefghijklp");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(memset, FillsExactlyTheAreaAtEveryAlignment)
{
    void *(*volatile fill)(void *, int, size_t) = memset;
    constexpr size_t kSize = 80;
    for (int c : {0, 0x5a, 0xff, 0x1ab}) {
        for (size_t off = 0; off < 8; off++) {
            for (size_t n = 0; n <= kSize - 8; n++) {
                alignas(8) unsigned char buf[kSize];
                auto want = pattern(kSize);
                for (size_t i = off; i < off + n; i++)
                    want[i] = static_cast<unsigned char>(c);
                auto init = pattern(kSize);
                memcpy(buf, init.data(), kSize);
                EXPECT_EQ(fill(buf + off, c, n), buf + off);
                ASSERT_EQ(std::vector<unsigned char>(buf, buf + kSize), want)
                    << "c=" << c << " off=" << off << " n=" << n;
            }
        }
    }
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(strcmp, ComparesUnsignedBytesUpToTheLimit)
{
    struct Case {
        const char *a, *b;
        size_t n;
        int cmp, ncmp;
    };
    const Case kCases[] = {
        {"abc", "abc", 10, 0, 0},
        {"abc", "abd", 2, -1, 0},
        {"abc", "ab", 3, 1, 1},
        {"", "a", 0, -1, 0},
        {"\xc3\xa9", "z", 1, 1, 1},  // bytes above 127 sort after ASCII
        {"a\x80", "a\x7f", 5, 1, 1},
    };
    for (auto [a, b, n, cmp, ncmp] : kCases) {
        EXPECT_EQ(sign(strcmp(a, b)), cmp) << a << " vs " << b;
        EXPECT_EQ(sign(strncmp(a, b, n)), ncmp) << a << " vs " << b << " n=" << n;
    }
    int (*volatile cmp)(const char *, const char *) = strcmp;  // not folded at compile time
    EXPECT_EQ(cmp("a\xff", "a\x01"), 0xff - 0x01);             // the difference of the bytes
}

TEST(strcpy, CopiesAppendsAndPads)
{
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(strcpy(buf, "ab"), buf);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0x", 4));
    EXPECT_EQ(strcat(buf, "cd"), buf);
    EXPECT_STREQ(buf, "abcd");

    char *(*volatile ncpy)(char *, const char *, size_t) = strncpy;
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ncpy(buf, "ab", 6), buf);
    EXPECT_EQ(std::string(buf, 7), std::string("ab\0\0\0\0x", 7));
    memset(buf, 'x', sizeof buf);
    ncpy(buf, "abcdef", 3);  // no terminator when the string is longer
    EXPECT_EQ(std::string(buf, 4), "abcx");
}

TEST(strchr, FindsFirstAndLastIncludingTheTerminator)
{
    const char *s = "a/b/c";
    struct Case {
        int c;
        long first, last;
    };  // offsets, -1 for null
    const Case kCases[] = {
        {'/', 1, 3}, {'a', 0, 0}, {'z', -1, -1}, {'\0', 5, 5}, {'/' + 256, 1, 3}};
    for (auto [c, first, last] : kCases) {
        const char *f = strchr(s, c), *l = strrchr(s, c);
        EXPECT_EQ(f ? f - s : -1, first) << c;
        EXPECT_EQ(l ? l - s : -1, last) << c;
    }
}

TEST(strspn, MeasuresLeadingRuns)
{
    struct Case {
        const char *s, *set;
        size_t span, cspan;
    };
    const Case kCases[] = {
        {"  a b", " ", 2, 0},
        {"abc", "", 0, 3},
        {"", " ", 0, 0},
        {"ab\xe9x", "\xe9", 0, 2},
        {"aaa", "a", 3, 0},
    };
    for (auto [s, set, span, cspan] : kCases) {
        EXPECT_EQ(strspn(s, set), span) << s;
        EXPECT_EQ(strcspn(s, set), cspan) << s;
    }
}

TEST(strdup, CopiesWholeOrFirstNBytes)
{
    // Called through volatile pointers: a compiler may turn strndup("ab", 5) into
    // strdup("ab"), which allocates only three bytes.
    char *(*volatile dup)(const char *) = strdup;
    char *(*volatile ndup)(const char *, size_t) = strndup;
    char *a = dup("hello");
    EXPECT_STREQ(a, "hello");
    free(a);
    char *whole = ndup("ab", 5);
    // n + 1 bytes whatever the string's length, the rest NUL.
    EXPECT_EQ(std::string(whole, 6), std::string("ab\0\0\0\0", 6));
    free(whole);
    char *part = ndup("abcdef", 3);
    EXPECT_STREQ(part, "abc");
    free(part);
}

TEST(strndup, LengthThatWrapsIsRefused)
{
    char *(*volatile ndup)(const char *, size_t) = strndup;  // not folded at compile time
    errno = 0;
    EXPECT_EQ(ndup("abc", SIZE_MAX), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
