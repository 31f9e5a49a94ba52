/*
 * Checks the archive format's text fields, whole records, error texts and name rules against
 * tables of literal values. parsed() and formatted() turn the calls for a field into one string,
 * with "damaged" or "refused" for a failure, so a row needs just one expected text. The write test
 * sends its bytes back through parsed(), which ties the two directions together, and whole records
 * are compared with the archive builder that the tests keep for themselves. The last tests cover
 * which names are unsafe to extract and how a name is escaped and cut for display.
 */
#include "utils/mivo_format.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "support/archive.h"

namespace {

// length and end are the same four bytes to the parser; they are kept apart because each has a
// formatter of its own, with its own range and sign.
enum class Field { length, end, typeSize, checksum, mode };

std::string octal(unsigned v)
{
    // A 32-bit value has at most 11 octal digits, so with the leading 0 and the terminator 13
    // bytes are enough.
    char text[16];
    // The 0 is printed in front of whatever the value gives, so 0644 becomes "0644" and a mode of
    // zero becomes "00", as the Mode000 row expects.
    snprintf(text, sizeof text, "0%o", v);
    return text;
}

const char *kindName(EntryKind k)
{
    return k == EntryKind::file ? "file" : k == EntryKind::symlink ? "symlink" : "hardlink";
}

// Adapters that turn each parser's result into one printable value: the number ("-4"),
// a kind and a size ("symlink 12"), a mode in octal ("0644"), or "damaged".
std::string parsed(Field f, const std::string &bytes)
{
    // The parsers get a pointer and no length, so the caller must supply at least the field's full
    // width.
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    switch (f) {
    case Field::length:
    case Field::end: {
        int v;
        // v has no initial value and is read only once the parser has reported success; the other
        // cases keep to the same order.
        return parseLength(p, &v) ? std::to_string(v) : "damaged";
    }
    case Field::typeSize: {
        TypeSize v;
        if (!parseTypeSize(p, &v))
            return "damaged";
        // The rows want both "symlink -1" and "file 4294967295", so the size must be a signed type
        // wider than 32 bits.
        return std::string(kindName(v.kind)) + " " + std::to_string(v.size);
    }
    case Field::checksum: {
        uint32_t v;
        return parseChecksum(p, &v) ? std::to_string(v) : "damaged";
    }
    case Field::mode: {
        unsigned v;
        return parseMode(p, &v) ? octal(v) : "damaged";
    }
    }
    return "?";
}

struct Parse {
    const char *name;
    Field field;
    std::string bytes;  // exactly the field's width
    const char *want;
};

// The test framework finds this by the type of its argument and shows the row's name in place of a
// dump of the struct.
void PrintTo(const Parse &c, std::ostream *os) { *os << c.name; }
class FormatParse : public testing::TestWithParam<Parse> {};

TEST_P(FormatParse, Reads)
{
    const Parse &c = GetParam();
    // The quotes make leading and trailing blanks of the field visible in a failure message.
    EXPECT_EQ(parsed(c.field, c.bytes), c.want) << "'" << c.bytes << "'";
}

// Blanks may pad a number in front, as in "  -4", but not follow its sign or stand between digits.
// A link's field is a six-byte tag and a four-byte number: "SLNK00 -01" is the tag "SLNK00" and "
// -01", hence -1. With "SLNK0 0012" the tag does not match, so the field is taken for a file size
// and fails on its letters. 4294967296 is one above the largest 32-bit value and must fail, not
// wrap to 0.
const Parse kParse[] = {
    {"LengthZeroPadded", Field::length, "0012", "12"},
    {"LengthPlus", Field::length, "+012", "12"},
    {"TerminatorBlank", Field::end, "   0", "0"},
    {"TerminatorZeros", Field::end, "0000", "0"},
    {"ErrorFour", Field::end, "  -4", "-4"},
    {"Restart", Field::end, "  -7", "-7"},
    {"LengthLetters", Field::length, "abcd", "damaged"},
    {"LengthBlank", Field::length, "    ", "damaged"},
    {"LengthTrailingLetters", Field::length, "3xyz", "damaged"},
    {"LengthBlankAfterSign", Field::length, " - 1", "damaged"},
    {"LengthInnerBlank", Field::length, "12 3", "damaged"},
    {"FileSize", Field::typeSize, "0000000003", "file 3"},
    {"FileSizeLargest", Field::typeSize, "4294967295", "file 4294967295"},
    {"FileSizeAbove32Bits", Field::typeSize, "4294967296", "damaged"},
    {"FileSizeLetters", Field::typeSize, "abcdefghij", "damaged"},
    {"FileSizeNegative", Field::typeSize, "-000000003", "damaged"},
    {"SymlinkSize", Field::typeSize, "SLNK000012", "symlink 12"},
    {"HardlinkSize", Field::typeSize, "HLNK000005", "hardlink 5"},
    {"SymlinkSizeNegative", Field::typeSize, "SLNK00 -01", "symlink -1"},
    {"SymlinkSizeDamaged", Field::typeSize, "SLNK0001xy", "damaged"},
    {"HardlinkSizeDamaged", Field::typeSize, "HLNK00abcd", "damaged"},
    {"TagCutShortIsAFileSize", Field::typeSize, "SLNK0 0012", "damaged"},
    {"ChecksumOfAbc", Field::checksum, "0038404390", "38404390"},
    {"ChecksumEmpty", Field::checksum, "0000000000", "0"},
    {"ChecksumLargest", Field::checksum, "4294967295", "4294967295"},
    {"ChecksumAbove32Bits", Field::checksum, "4294967296", "damaged"},
    {"ChecksumGarbage", Field::checksum, "garbage!!!", "damaged"},
    {"ChecksumTrailingLetters", Field::checksum, "38404390zz", "damaged"},
    {"ChecksumNegative", Field::checksum, "-038404390", "damaged"},
    {"Mode644", Field::mode, "644", "0644"},
    {"Mode000", Field::mode, "000", "00"},
    {"ModeLetters", Field::mode, "zzz", "damaged"},
    {"ModeBlank", Field::mode, " 44", "damaged"},
    {"ModeDigit8", Field::mode, "648", "damaged"},
};
// The row's name becomes part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, FormatParse, testing::ValuesIn(kParse),
    [](const auto &info) { return info.param.name; });

struct Format {
    const char *name;
    Field field;
    EntryKind kind;  // for the type/size field
    // Wide and signed, so that a row can hold values just outside a field's range, such as
    // 4294967296 or -4.
    int64_t value;
    const char *want;  // the field's bytes, or "refused"
};

std::string formatted(const Format &c)
{
    // One buffer serves all the fields, so the type and size field must stay the widest: 10 bytes,
    // against 10 for a checksum, 4 for a length and 3 for a mode.
    char out[kTypeSizeWidth];
    bool ok = true;
    size_t width = 0;
    switch (c.field) {
    case Field::length:
        ok = formatLength(static_cast<int>(c.value), out), width = kLengthWidth;
        break;
    case Field::end:
        ok = formatEnd(static_cast<int>(c.value), out), width = kLengthWidth;
        break;
    case Field::typeSize:
        ok = formatTypeSize(c.kind, static_cast<uint64_t>(c.value), out), width = kTypeSizeWidth;
        break;
    case Field::checksum:
        // This formatter and the one for modes have no result to check here, so ok stays true and
        // such a row cannot come out as "refused".
        formatChecksum(static_cast<uint32_t>(c.value), out), width = kChecksumWidth;
        break;
    case Field::mode:
        formatMode(static_cast<unsigned>(c.value), out), width = kModeWidth;
        break;
    }
    // The bytes are taken by count, so the formatters need not end them with a NUL, and after a
    // refusal the buffer is not read at all.
    return ok ? std::string(out, width) : "refused";
}

void PrintTo(const Format &c, std::ostream *os) { *os << c.name; }
class FormatWrite : public testing::TestWithParam<Format> {};

// Every field written reads back as what was written.
TEST_P(FormatWrite, WritesAndReadsBack)
{
    const Format &c = GetParam();
    std::string bytes = formatted(c);
    ASSERT_EQ(bytes, c.want);
    // A refusal leaves no bytes to read back. The assertion above also stops a row whose bytes are
    // wrong before they reach a parser that knows no length.
    if (bytes == "refused")
        return;
    // Two fields do not read back as the value given. An error code is written negated, so 4
    // becomes "  -4" and reads as -4. A mode loses all but its permission bits, so 0104755 becomes
    // "755" and reads as "0755".
    std::string want = c.field == Field::end    ? std::to_string(-c.value)
                       : c.field == Field::mode ? octal(c.value & 0777)
                       : c.field == Field::typeSize
                           ? std::string(kindName(c.kind)) + " " + std::to_string(c.value)
                           : std::to_string(c.value);
    EXPECT_EQ(parsed(c.field, bytes), want);
}

// The rows stand on both sides of each limit: 1023 is written and 1024 refused, for a name's
// length and a link's size alike. A length of 0 is refused because a reader could not tell it from
// the terminator. The kind matters only in the typeSize rows.
const Format kFormat[] = {
    {"Length", Field::length, EntryKind::file, 12, "0012"},
    {"LengthLongest", Field::length, EntryKind::file, 1023, "1023"},
    {"LengthZero", Field::length, EntryKind::file, 0, "refused"},
    {"LengthTooLong", Field::length, EntryKind::file, 1024, "refused"},
    {"Terminator", Field::end, EntryKind::file, 0, "   0"},
    {"ErrorFour", Field::end, EntryKind::file, 4, "  -4"},
    {"ErrorLargest", Field::end, EntryKind::file, 999, "-999"},
    {"ErrorTooLarge", Field::end, EntryKind::file, 1000, "refused"},
    {"ErrorNegative", Field::end, EntryKind::file, -4, "refused"},
    {"FileSize", Field::typeSize, EntryKind::file, 3, "0000000003"},
    {"FileSizeLargest", Field::typeSize, EntryKind::file, 4294967295, "4294967295"},
    {"FileSizeTooLarge", Field::typeSize, EntryKind::file, 4294967296, "refused"},
    {"SymlinkSize", Field::typeSize, EntryKind::symlink, 12, "SLNK000012"},
    {"HardlinkSizeLongest", Field::typeSize, EntryKind::hardlink, 1023, "HLNK001023"},
    {"SymlinkSizeZero", Field::typeSize, EntryKind::symlink, 0, "refused"},
    {"HardlinkSizeTooLong", Field::typeSize, EntryKind::hardlink, 1024, "refused"},
    {"ChecksumOfAbc", Field::checksum, EntryKind::file, 38404390, "0038404390"},
    {"ChecksumEmpty", Field::checksum, EntryKind::file, 0, "0000000000"},
    {"ChecksumLargest", Field::checksum, EntryKind::file, 4294967295, "4294967295"},
    {"Mode644", Field::mode, EntryKind::file, 0644, "644"},
    {"ModeKeepsOnlyPermissionBits", Field::mode, EntryKind::file, 0104755, "755"},
    {"Mode000", Field::mode, EntryKind::file, 0, "000"},
};
INSTANTIATE_TEST_SUITE_P(Fields, FormatWrite, testing::ValuesIn(kFormat),
    [](const auto &info) { return info.param.name; });

// The checksum literal above is the archive sum of "abc" as the tests' own builder and
// zlib compute it, not a number both ends merely agree on.
TEST(mivoFormat, ChecksumOfAbcIsTheArchiveSum) { EXPECT_EQ(mxtest::archiveSum("abc"), 38404390u); }

// Whole records, written with the formatters, are byte for byte what the tests' own
// archive builder makes.
TEST(mivoFormat, RecordsMatchTheIndependentBuilder)
{
    char head[kHeadMax], tail[kTailMax];
    auto record = [&](EntryKind kind, bool modes, const std::string &path,
                      const std::string &payload, unsigned mode) {
        // formatHead returns the number of bytes it wrote, or 0 for a refusal; a refused head
        // would leave the record without its start and fail the comparison.
        size_t h = formatHead(path.data(), path.size(), kind, payload.size(), head);
        size_t t = formatTail(kind, modes, mxtest::archiveSum(payload), mode, tail);
        return std::string(head, h) + payload + std::string(tail, t);
    };
    // In order: length "0003", name "a/b", size "0000000003", payload "abc", checksum
    // "0038404390", mode "644".
    EXPECT_EQ(
        record(EntryKind::file, true, "a/b", "abc", 0644), "0003a/b0000000003abc0038404390644");
    std::string modes = kMagicModes + record(EntryKind::file, true, "a/b", "abc", 0644) +
                        record(EntryKind::symlink, true, "l", "a/b", 0777) +
                        record(EntryKind::hardlink, true, "h", "a/b", 0644);
    char end[kLengthWidth];
    ASSERT_TRUE(formatEnd(0, end));
    // end holds no terminating NUL, so it has to be appended with its size.
    modes.append(end, sizeof end);
    EXPECT_EQ(modes, mxtest::Archive()
                         .file("a/b", "abc", 0644)
                         .symlink("l", "a/b", 0777)
                         .hardlink("h", "a/b", 0644)
                         .end()
                         .bytes());
    // The plain variant: a symbolic link keeps its mode field, a file and a hard link lose it.
    std::string plain = kMagicPlain + record(EntryKind::file, false, "f", "", 0644) +
                        record(EntryKind::symlink, false, "l", "f", 0777) +
                        record(EntryKind::hardlink, false, "h", "f", 0644);
    // Neither side adds a terminator here, so the comparison covers just the magic and the three
    // records.
    EXPECT_EQ(
        plain, mxtest::Archive(false).file("f", "").symlink("l", "f").hardlink("h", "f").bytes());
    // An empty name is refused for a file too, while a size of 0 is refused for a link: the empty
    // file "f" above did get its head.
    EXPECT_EQ(formatHead("", 0, EntryKind::file, 0, head), 0u);
    EXPECT_EQ(formatHead("x", 1, EntryKind::symlink, 0, head), 0u);
}

struct ErrorText {
    const char *name;
    int code;
    const char *want;
};
void PrintTo(const ErrorText &c, std::ostream *os) { *os << c.name; }
class FormatErrorRecord : public testing::TestWithParam<ErrorText> {};

TEST_P(FormatErrorRecord, Text)
{
    // Large enough for the longest number an int can give: "unknown error -2147483648" takes 26
    // bytes with its terminator.
    char buf[32];
    EXPECT_STREQ(errorRecordText(GetParam().code, buf, sizeof buf), GetParam().want);
}

// Codes 2 to 6 have texts of their own; the others here fall back to their number. 256 must appear
// whole, not cut to its low byte, which would be 0.
const ErrorText kErrorTexts[] = {
    {"Unknown1", 1, "unknown error 1"},
    {"Lstat", 2, "lstat failed"},
    {"Readlink", 3, "readlink failed"},
    {"Open", 4, "open failed"},
    {"Changed", 5, "file changed size"},
    {"Lookup", 6, "ZAV lookup failed"},
    {"Unknown8", 8, "unknown error 8"},
    {"Unknown256", 256, "unknown error 256"},
};
INSTANTIATE_TEST_SUITE_P(Codes, FormatErrorRecord, testing::ValuesIn(kErrorTexts),
    [](const auto &info) { return info.param.name; });

struct Name {
    const char *name;
    // A std::string, because some rows hold a NUL byte, which would end a plain C string early.
    std::string path;
    bool unsafe;
};
void PrintTo(const Name &c, std::ostream *os) { *os << c.name; }
class FormatUnsafeName : public testing::TestWithParam<Name> {};

TEST_P(FormatUnsafeName, Judged)
{
    const Name &c = GetParam();
    EXPECT_EQ(unsafeName(c.path.data(), c.path.size()), c.unsafe) << "'" << c.path << "'";
}

// A name is unsafe if it starts with a slash, has a part that is exactly "..", or holds a NUL
// byte. "a/..b" passes because its second part is "..b"; "a//.." fails although an empty part
// comes before the dots. The NUL rows give their length, since without it "a\0b" would become just
// "a".
const Name kNames[] = {
    {"Relative", "a/b", false},
    {"DotFirst", "./a", false},
    {"DotsInAName", "..a/b..", false},
    {"DotsAfterSlash", "a/..b", false},
    {"Absolute", "/a", true},
    {"DotDot", "..", true},
    {"DotDotFirst", "../a", true},
    {"DotDotInside", "a/../b", true},
    {"DotDotLast", "a/..", true},
    {"DotDotAfterDoubleSlash", "a//..", true},
    {"NulByte", std::string("a\0b", 3), true},
    {"NulAtTheEnd", std::string("a\0", 2), true},
};
INSTANTIATE_TEST_SUITE_P(Names, FormatUnsafeName, testing::ValuesIn(kNames),
    [](const auto &info) { return info.param.name; });

}  // namespace

// The one rule and limit of shown names, for both programs: a clean name is shown as it
// is, one with a control byte escaped, and none takes more than kShownMax bytes.
TEST(mivoFormat, ShownNames)
{
    char buf[kShownMax];
    const char *clean = "a/b\xc3\xa9";
    // Both sides are char pointers, so this compares addresses: a clean name comes back as the
    // very pointer passed in, without a copy in buf.
    EXPECT_EQ(shown_name(clean, buf), clean);
    // The last two bytes are one control character in UTF-8, and each of them is escaped; the
    // accented letter above, also two bytes, is left alone.
    EXPECT_STREQ(shown_name("a\nb\xc2\x9b", buf), "a\\x0ab\\xc2\\x9b");
    // a longest name of control bytes is shown whole, escaped
    const std::string controls(kMaxName, '\x1b');
    std::string want;
    // Each control byte grows to four characters, so kShownMax must be at least 4 * kMaxName + 1
    // for the longest name to fit with its terminator.
    for (int i = 0; i < kMaxName; i++)
        want += "\\x1b";
    EXPECT_TRUE(std::string(shown_name(controls.c_str(), buf)) == want);
    // a longer one is cut at a whole escape, within the limit
    const std::string longer(kMaxName + 5, '\x1b');
    // Five more control bytes would need 20 more characters; the result equals the shorter name's,
    // so no piece of a sixth-byte-style partial escape is left at the end.
    EXPECT_TRUE(std::string(shown_name(longer.c_str(), buf)) == want);
    const std::string plain(kShownMax + 3, 'x');
    // kShownMax counts the terminating NUL, so one character less is shown. Without escapes the
    // cut can fall after any byte of this name, and the limit is used in full.
    EXPECT_EQ(strlen(shown_name(plain.c_str(), buf)), kShownMax - 1);
}
