/*
 * Pins the exact standard error text of my_perror, and chomp's in-place trimming, its return value
 * and its abort on a null string.
 */
#include "libc/utils/utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(myPerror, NamesSourceLineMessageAndSystemText)
{
    testing::internal::CaptureStderr();
    // Set after the capture starts, since the capture's own system calls could change errno.
    errno = ENOENT;
    my_perror("utils/mmap", 35, "f.txt");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/mmap:35: f.txt: No such file or directory\n");
}

TEST(myPerror, NullOrEmptyMessageGivesSystemTextAlone)
{
    for (const char *msg : {(const char *)nullptr, ""}) {
        testing::internal::CaptureStderr();
        errno = EEXIST;
        my_perror("../mivo", 802, msg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "../mivo:802: File exists\n");
    }
}

TEST(chomp, Table)
{
    struct Case {
        const char *in, *want;
        int result;
    };
    // The result is 1 however many line-end characters go: "abc\r\n\n" loses three. A '\r' inside
    // the text stays.
    constexpr Case kCases[] = {
        {"abc\r\n\n", "abc", 1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"\n\r\n", "", 1},
        {"a\rb\n", "a\rb", 1},
    };
    for (auto [in, want, result] : kCases) {
        // chomp cuts the string in place, so it needs a writable copy of the literal.
        std::string s = in;
        EXPECT_EQ(chomp(s.data()), result) << in;
        EXPECT_STREQ(s.c_str(), want);
    }
}

TEST(chompDeathTest, NullString)
{
    EXPECT_DEATH(chomp(nullptr), "utils/utils:[0-9]+: chomp: Assertion `s' failed");
}
