#include "libc/utils/aprintf.h"

#include "support/memlimit.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// The block aprintf returns is the one of its last attempt, so its size tells which
// attempt succeeded: strlen(fmt) + 64 first, then doubled, or the count plus two.
TEST(aprintf, RetriesWithTheRightSize)
{
    struct Case {
        size_t argLen;
        size_t size;
    };  // with fmt "%s": first size 66
    const Case kCases[] = {
        {10, 66},   // fits at once
        {64, 66},   // 64 < 65: still fits, with a byte to spare
        {65, 132},  // exactly size - 1: doubled
        {66, 68},   // longer: the count plus two
        {5000, 5002},
    };
    for (auto [argLen, size] : kCases) {
        std::string arg(argLen, 'a');
        char *s = aprintf("%s", arg.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), arg);
        size_t usable = malloc_usable_size(s);
        EXPECT_GE(usable, size) << "argument of " << argLen;
        EXPECT_LT(usable, size + 32) << "argument of " << argLen;
        free(s);
    }
}

TEST(aprintf, FormatsLikePrintf)
{
    char *s = aprintf("%s%c%05d|%-3s|%x", "/usr/bin", ':', 42, "a", 255u);
    EXPECT_STREQ(s, "/usr/bin:00042|a  |ff");
    free(s);
    s = aprintf("%s", "");
    EXPECT_STREQ(s, "");
    free(s);
}

TEST(aprintf, UnrenderableFormatGivesNull)
{
    // No multibyte form in the C locale: vsnprintf fails the same way at any size.
    const wchar_t wide[] = {0xd800, 0};
    errno = 0;
    EXPECT_EQ(aprintf("x%lsy", wide), nullptr);
    EXPECT_EQ(errno, EILSEQ);
}

TEST(aprintfDeathTest, ExhaustedHeapIsReported)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "an address space limit cannot starve the sanitizer's allocator";
    EXPECT_EXIT(
        {
            if (!mxtest::limitAddressSpace(64 << 20))
                exit(2);
            aprintf("%*d", 256 << 20, 1);
            exit(0);
        },
        testing::ExitedWithCode(1), "^utils/xalloc:[0-9]+: out of memory\n$");
}

}  // namespace
