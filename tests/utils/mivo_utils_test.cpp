/*
 * Checks each helper against an outside measure: the checksum against zlib's, the read and write
 * loops over a pipe, a file and a bad descriptor, and the escaping against strings written out by
 * hand. Each test makes its own data, pipe or temporary directory, so none depends on another
 * having run. The escaping tests look at two things apart: which bytes are escaped, in a roomy
 * buffer, and where the output stops, in one too small.
 */
#include "utils/mivo_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

TEST(adler32_run, SameAsZlib)
{
    std::mt19937 rng(4);
    // The largest length and offset below end at 199990 + 7 = 199997, inside the 200000 bytes. All
    // 0xff makes both sums grow fastest, which shows a modulo step taken too late.
    std::vector<unsigned char> random(200000), full(200000, 0xff);
    for (auto &b : random)
        b = static_cast<unsigned char>(rng());
    const size_t lengths[] = {0, 1, 31, 63, 64, 65, 5535, 5536, 5537, 11072, 100003, 199990};
    // Each half of an Adler-32 is below 65521, so 65520 in both is the largest start there is.
    const unsigned starts[] = {0, 1, 65520u << 16 | 65520u, 38404390};
    for (auto *data : {&random, &full})
        for (size_t len : lengths)
            for (size_t offset : {0, 1, 7})
                for (unsigned start : starts) {
                    const unsigned char *p = data->data() + offset;
                    EXPECT_EQ(adler32_run(start, p, len), adler32(start, p, len))
                        << "len " << len << " offset " << offset << " start " << start
                        << (data == &full ? " all 0xff" : " random");
                }
}

TEST(readn, CollectsPiecesUntilTheEnd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    ASSERT_EQ(write(p[1], "defg", 4), 4);
    // With the writing end open, the read of 10 below would wait for more instead of meeting the
    // end.
    close(p[1]);
    char buf[16] = {};
    EXPECT_EQ(readn(p[0], buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(readn(p[0], buf, 10), 2);  // end of input comes first
    EXPECT_EQ(std::string(buf, 2), "fg");
    EXPECT_EQ(readn(p[0], buf, 10), 0);
    close(p[0]);
    EXPECT_EQ(readn(-1, buf, 4), 0);  // an error ends it like the end of input
    EXPECT_EQ(readn(-1, buf, 0), 0);
}

TEST(writen, WritesAllOrReportsHowMuch)
{
    mxtest::TempDir dir;
    int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writen(fd, "hello", 5), 5);
    close(fd);
    EXPECT_EQ(mxtest::readFile(dir / "f"), "hello");
    // A failure shows as a short count, here 0, not as -1.
    EXPECT_EQ(writen(-1, "x", 1), 0);
}

TEST(adler32_file, WholeFilesOnly)
{
    mxtest::TempDir dir;
    mxtest::writeFile(dir / "abc", "abc");
    mxtest::writeFile(dir / "empty", "");
    mkdir((dir / "d").c_str(), 0755);
    // The sum starts from 0, not from zlib's usual 1: the low half is 97 + 98 + 99 = 294, the high
    // half 97 + 195 + 294 = 586, and 586 * 65536 + 294 = 38404390.
    EXPECT_EQ(adler32_file((dir / "abc").c_str()), 38404390u);
    // An empty file gives 0 just as a failure does, so the result alone cannot tell them apart.
    EXPECT_EQ(adler32_file((dir / "empty").c_str()), 0u);
    EXPECT_EQ(adler32_file((dir / "d").c_str()), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(adler32_file((dir / "missing").c_str()), 0u);
    // The prefix is compared literally, so changing it in the message means changing it here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "utils/mmap:35: " + dir / "missing" + ": No such file or directory\n");
}

TEST(escape_name, ControlBytes)
{
    struct Row {
        std::string name, shown;
    };
    const Row rows[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a\nb", "a\\x0ab"},
        {"\x1b[2J\r\t\x01\x1f", "\\x1b[2J\\x0d\\x09\\x01\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash \xc3\xa9\xff~", "back\\slash \xc3\xa9\xff~"},
        {"", ""},
    };
    for (const Row &r : rows) {
        char out[64];
        EXPECT_EQ(escape_name(r.name.c_str(), out, sizeof out), out);
        EXPECT_EQ(std::string(out), r.shown) << r.name;
    }
    // An escape that does not fit is left out whole, never cut.
    char small[6];
    // "ab", the escape's 4 characters and the NUL need 7 bytes of 6. The output ends there: "cd"
    // is not taken up in its place.
    EXPECT_STREQ(escape_name("ab\ncd", small, sizeof small), "ab");
    EXPECT_STREQ(escape_name("abcdefg", small, sizeof small), "abcde");
    char one[1];
    EXPECT_STREQ(escape_name("x", one, sizeof one), "");
}

// C1 controls, which terminals obey like ESC: in UTF-8 (U+0080 to U+009F, c2 80 to c2 9f)
// and as bytes 0x80 to 0x9f outside a valid sequence, each byte escaped; every other valid
// UTF-8 character as it stands.
struct C1Row {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *label;
    std::string name, shown;
};
class escapeC1 : public testing::TestWithParam<C1Row> {};

TEST_P(escapeC1, Shown)
{
    char out[64];
    EXPECT_EQ(escape_bytes(GetParam().name.data(), GetParam().name.size(), out, sizeof out), out);
    EXPECT_EQ(std::string(out), GetParam().shown);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x9b31" would be
// read as one number. In an invalid sequence each byte is judged alone: of ed a0 80 only 80 lies
// in 0x80 to 0x9f and is escaped.
INSTANTIATE_TEST_SUITE_P(Table, escapeC1,
    testing::Values(C1Row{"Csi",
                        "a\xc2\x9b"
                        "31mb",
                        "a\\xc2\\x9b31mb"},
        C1Row{"FirstC1", "\xc2\x80", "\\xc2\\x80"}, C1Row{"NoBreakSpace", "\xc2\xa0", "\xc2\xa0"},
        C1Row{"LatinSmallE", "\xc3\xa9", "\xc3\xa9"}, C1Row{"Euro", "\xe2\x82\xac", "\xe2\x82\xac"},
        C1Row{"FourBytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        C1Row{"RawCsi",
            "x\x9b"
            "1m",
            "x\\x9b1m"},
        C1Row{"RawRange", "\x80\x9f\xa0", "\\x80\\x9f\xa0"},
        C1Row{"CutSequence", "\xe2\x82", "\xe2\\x82"}, C1Row{"OverlongC1", "\xc1\x9b", "\xc1\\x9b"},
        C1Row{"Surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
        C1Row{"LeadThenC1", "\xe2\x9b", "\xe2\\x9b"}),
    [](const testing::TestParamInfo<C1Row> &info) { return std::string(info.param.label); });

TEST(escape_bytes, CharacterLeftOutWhole)
{
    char small[8];
    // The first byte's escape alone would fit (2 + 4 + 1 = 7 of 8), but both belong to one
    // character.
    EXPECT_STREQ(escape_bytes("ab\xc2\x9b", 4, small, sizeof small), "ab");
    EXPECT_STREQ(escape_bytes("abcdef\xc3\xa9", 8, small, sizeof small), "abcdef");
}

// Bytes that are no string: a NUL byte is escaped like any control byte and ends nothing.
TEST(escape_bytes, NulBytesToo)
{
    struct Row {
        std::string bytes, shown;
    };
    // The lengths are given because a string built from a bare literal would end at its first NUL.
    const Row rows[] = {
        {std::string("a\0b", 3), "a\\x00b"},
        {std::string("\0\0", 2), "\\x00\\x00"},
        {std::string("\x1f\x8b\x08\0", 4), "\\x1f\\x8b\\x08\\x00"},
        {"", ""},
    };
    for (const Row &r : rows) {
        char out[64];
        EXPECT_EQ(escape_bytes(r.bytes.data(), r.bytes.size(), out, sizeof out), out);
        EXPECT_EQ(std::string(out), r.shown) << r.shown;
    }
    char small[6];
    EXPECT_STREQ(escape_bytes("ab\0cd", 5, small, sizeof small), "ab");
    // The length given counts, not the literal's end, so "c" stays out.
    EXPECT_STREQ(escape_bytes("abc", 2, small, sizeof small), "ab");
}

}  // namespace
