/*
 * Checks path cleaning and base name lookup against tables of inputs and wanted answers. The
 * cleaning is judged on text alone, since no file is created for the names. Each table input is
 * cleaned twice, into a separate buffer and in place. The output buffers hold 1024 bytes, and the
 * length cases sit right at that size.
 */
#include "libc/utils/cleanpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Clean {
    const char *in, *want;
};
constexpr Clean kClean[] = {
    {"/a/b/../c/", "/a/c"},
    {"a/./b", "a/b"},
    {"./a", "a"},
    {"a//b", "a/b"},
    {"a/../../b", "../b"},
    {"../..", "../.."},
    {"a/..", "."},
    {"/a/../../b", "/b"},
    {"/..", "/.."},
    {"/a/../..", "/.."},
    {"/", "/"},
    {"//", "/"},
    {"", "."},
    {"C:", "C:/"},
    {"C:x/../y", "C:y"},
    {"C:/x/..", "C:/"},
    {"a/b/../../..", ".."},
    {"./", "."},
    {"x:", "x:/"},
    {"a", "a"},
    {"/a/./b/.//c/", "/a/b/c"},
    {"..a/.b/...", "..a/.b/..."},
};

}  // namespace

TEST(cleanPath, Table)
{
    for (auto [in, want] : kClean) {
        char out[1024];
        cleanPath(in, out);
        EXPECT_STREQ(out, want) << "input: '" << in << "'";
        char same[1024];
        strcpy(same, in);
        cleanPath(same, same);
        EXPECT_STREQ(same, want) << "same buffer, input: '" << in << "'";
    }
}

TEST(cleanPath, LongNames)
{
    // A long input that cleans down to a short name is fine ...
    std::string in;
    // 1500 copies of ./ and the x make 3001 characters, so a check of the raw input length against
    // the 1024 of out would fail here.
    while (in.size() < 3000)
        in += "./";
    in += "x";
    char out[1024];
    cleanPath(in.c_str(), out);
    EXPECT_STREQ(out, "x");
    // ... one that fits exactly is kept whole, one byte more is refused, never cut short.
    std::string fit = "/" + std::string(1022, 'a');
    cleanPath(fit.c_str(), out);
    EXPECT_EQ(std::string(out), fit);
    errno = 0;
    cleanPath((fit + "b").c_str(), out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(basenm, Table)
{
    struct Case {
        const char *in;
        size_t offset;
    };
    // The result points into the input, so a trailing slash gives the empty string at its end: for
    // a/ the offset 2 is the terminating NUL.
    constexpr Case kCases[] = {
        {"a/b", 2},
        {"b", 0},
        {"a/", 2},
        {"/", 1},
        {"", 0},
        {"/usr/lib/x.so", 9},
        {"a//", 3},
    };
    for (auto [in, offset] : kCases)
        EXPECT_EQ(basenm(in), in + offset) << "input: '" << in << "'";
}
