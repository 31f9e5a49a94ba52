/*
 * Checks the directory part of a path in two forms. One cuts the caller's buffer in place and
 * returns either that buffer or a shared constant. The other leaves its input alone and returns a
 * heap string that the caller frees.
 */
#include "libc/utils/dirname.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(dirname, Table)
{
    // want: the result; left: what remains in the caller's buffer afterwards.
    struct Case {
        const char *in, *want, *left;
    };
    // Where the cut would leave nothing, the answer is the constant instead: /x is cut to the
    // empty string and / is returned. With no slash to cut at, usr/ only loses its trailing slash
    // and the answer is the constant dot.
    constexpr Case kCases[] = {
        {"/usr/lib", "/usr", "/usr"},
        {"/usr/", "/", ""},
        {"usr", ".", "usr"},
        {"a//b", "a", "a"},
        {"a/b//", "a", "a"},
        {"../a/b", "../a", "../a"},
        {"./a", ".", "."},
        {"/", "/", "/"},
        {"///", "/", "///"},
        {"", ".", ""},
        {"/x", "/", ""},
        {"//x", "/", ""},
        {"usr/", ".", "usr"},
    };
    for (auto [in, want, left] : kCases) {
        std::string buf = in;
        char *d = dirname(buf.data());
        EXPECT_STREQ(d, want) << "input: '" << in << "'";
        EXPECT_STREQ(buf.c_str(), left) << "input: '" << in << "'";
        // The answer is the caller's own buffer exactly when it is not one of the constants.
        std::string w = want;
        if (w != "." && w != "/") {
            EXPECT_EQ(d, buf.data()) << "input: '" << in << "'";
        }
    }
}

TEST(dirname, ConstantsAreShared)
{
    char a[] = "/", b[] = "x", c[] = "", d[] = "/y";
    EXPECT_EQ(dirname(a), dirname(d));
    EXPECT_EQ(dirname(b), dirname(c));
    // Even an input that already reads / is answered with the constant, so callers cannot take the
    // result for their own buffer.
    EXPECT_NE(dirname(a), a);
}

TEST(dirname_alloc, AlwaysAHeapStringAndInputKept)
{
    struct Case {
        const char *in, *want;
    };
    constexpr Case kCases[] = {
        {"/usr/lib", "/usr"}, {"/", "/"}, {"", "."}, {"a/b/", "a"}, {"x", "."}};
    for (auto [in, want] : kCases) {
        std::string copy = in;
        char *d = dirname_alloc(copy.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, want);
        EXPECT_EQ(copy, in);
        // Freeing every result also covers / and the dot, which must be heap copies here and not
        // the shared constants.
        free(d);
    }
}
