// The installer's judgement of the room in its temporary base: on tables of figures, what
// a member inflates to, what the base offers this user, and the verdict and line for them;
// then in runs of an 80 MB product on a tmpfs too small for it, in two ways, and on one
// that holds it.
#include "installer/space.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "support/installerrun.h"
#include "support/testutil.h"

namespace {

struct Inflated {
    const char *what;
    uint64_t len;
    uint32_t isize;
    bool sound;
    uint64_t size;
};

TEST(inflatedSize, TakesTheSmallestSizeTheLengthAllows)
{
    const Inflated cases[] = {
        {"small", 100, 1000, true, 1000},
        {"the 80 MB product", 2000000, 80000000, true, 80000000},
        {"empty member", 20, 0, true, 0},
        // 5 GB that kept 3 GB compressed: its trailer says 5e9 - 2^32.
        {"wrapped once", 3000000000, 705032704, true, 5000000000},
        // 10 GB squeezed into 20 MB could as well be 1.4 GB: the smaller one counts.
        {"could have wrapped", 20000000, 1410065408, true, 1410065408},
        {"at deflate's largest ratio", 1018, 1032000, true, 1032000},
        {"above it", 1018, 1032001, false, 1032001},
        {"far above it", 100, 200000, false, 200000},
        {"wrapped above it", 1000, 0xffffffff, false, 0xffffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t size = 0;
        EXPECT_EQ(inflatedSize(c.len, c.isize, &size), c.sound);
        EXPECT_EQ(size, c.size);
    }
}

struct statvfs fs(unsigned long blocks, unsigned long bavail, unsigned long bfree,
    unsigned long files, unsigned long favail, unsigned long ffree)
{
    struct statvfs sv;
    memset(&sv, 0, sizeof sv);
    sv.f_bsize = 4096;
    sv.f_frsize = 4096;
    sv.f_blocks = blocks;
    sv.f_bavail = bavail;
    sv.f_bfree = bfree;
    sv.f_files = files;
    sv.f_favail = favail;
    sv.f_ffree = ffree;
    return sv;
}

struct Room {
    const char *what;
    struct statvfs sv;
    unsigned long type;
    bool root;
    SpaceRoom room;
};

TEST(roomFrom, CountsWhatThisUserMayTake)
{
    constexpr unsigned long kBtrfs = 0x9123683e, kOverlay = 0x794c7630;
    const struct statvfs usual = fs(1000, 100, 120, 500, 10, 20);
    const Room cases[] = {
        {"tmpfs, a user", usual, 0x01021994, false, {true, true, 409600, 10, 4096}},
        {"tmpfs, root", usual, 0x01021994, true, {true, true, 491520, 20, 4096}},
        {"ext4", usual, 0xef53, false, {true, true, 409600, 10, 4096}},
        {"xfs", usual, 0x58465342, false, {true, true, 409600, 10, 4096}},
        {"btrfs compresses", usual, kBtrfs, false, {false, true, 409600, 10, 4096}},
        {"overlay", usual, kOverlay, false, {false, true, 409600, 10, 4096}},
        {"no inodes counted", fs(1000, 100, 120, 0, 0, 0), 0xef53, false,
            {true, true, 409600, UINT64_MAX, 4096}},
        {"no size", fs(0, 0, 0, 0, 0, 0), 0x858458f6, false, {false, false, 0, UINT64_MAX, 4096}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpaceRoom r = roomFrom(c.sv, c.type, c.root);
        EXPECT_EQ(r.judged, c.room.judged);
        EXPECT_EQ(r.sized, c.room.sized);
        EXPECT_EQ(r.bytes, c.room.bytes);
        EXPECT_EQ(r.files, c.room.files);
        EXPECT_EQ(r.block, c.room.block);
    }
}

// The 80 MB product: a 200 KB extractor and an archive that compresses to 2 MB. Unpacking
// holds 82.2 MB at its peak; with the tree the run needs about 160 MB.
constexpr SpaceNeed kProduct = {{45000, 2000000}, {200000, 80000000}};

SpaceRoom room(bool judged, uint64_t bytes, uint64_t files = 1000)
{
    return {judged, true, bytes, files, 4096};
}

struct Verdict {
    const char *what;
    SpaceRoom room;
    SpaceVerdict verdict;
};

TEST(judgeSpace, StopsOnlyWhatCannotBeUnpacked)
{
    ASSERT_EQ(unpackBytes(kProduct), 82200000u);
    const uint64_t run = runBytes(kProduct, 4096);
    ASSERT_EQ(run, 160206848u);  // each file in whole blocks
    const Verdict cases[] = {
        {"40 MB", room(true, 40000000), SPACE_STOP},
        {"one byte short", room(true, 82199999), SPACE_STOP},
        {"just enough to unpack", room(true, 82200000), SPACE_WARN},
        {"120 MB", room(true, 120000000), SPACE_WARN},
        {"one byte short of the run", room(true, run - 1), SPACE_WARN},
        {"the run", room(true, run), SPACE_FITS},
        {"three files", room(true, 1000000000, 3), SPACE_STOP},
        {"four files", room(true, 1000000000, 4), SPACE_FITS},
        {"inodes not counted", room(true, 1000000000, UINT64_MAX), SPACE_FITS},
        {"40 MB that may compress", room(false, 40000000), SPACE_WARN},
        {"three files that may compress", room(false, 1000000000, 3), SPACE_WARN},
        {"plenty that may compress", room(false, 1000000000), SPACE_FITS},
        {"no size", {false, false, 0, UINT64_MAX, 4096}, SPACE_FITS},
        {"no size where judged", {true, false, 0, 0, 4096}, SPACE_FITS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judgeSpace(kProduct, c.room), c.verdict);
    }
}

TEST(judgeSpace, TheCompressedArchiveCountsBesideTheInflatedOne)
{
    // An archive that does not compress is written twice over while it unpacks.
    const SpaceNeed raw = {{45000, 80100000}, {200000, 80000000}};
    EXPECT_EQ(unpackBytes(raw), 160300000u);
    EXPECT_EQ(judgeSpace(raw, room(true, 160000000)), SPACE_STOP);
    // While the extractor unpacks, its own compressed file is the larger part.
    const SpaceNeed big = {{9000000, 100}, {10000000, 10000}};
    EXPECT_EQ(unpackBytes(big), 19000000u);
}

struct Size {
    uint64_t bytes;
    bool up;
    const char *text;
};

TEST(formatSize, MegabytesOrGigabytesWithOneDecimal)
{
    const Size cases[] = {
        {0, true, "0.0 MB"},
        {82200000, true, "82.2 MB"},
        {82200001, true, "82.3 MB"},
        {82200001, false, "82.2 MB"},
        {999949999, false, "999.9 MB"},
        {999950000, true, "1.0 GB"},
        {1060000000, true, "1.1 GB"},
        {1060000000, false, "1.0 GB"},
        {12345678901234, false, "12345.6 GB"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(formatSize(c.bytes, c.up, buf, sizeof buf), c.text) << c.bytes;
    }
}

struct Line {
    const char *what;
    SpaceVerdict verdict;
    SpaceRoom room;
    const char *text;
};

TEST(spaceLine, NamesTheBaseBothFiguresAndTheRemedy)
{
    const Line cases[] = {
        {"stop", SPACE_STOP, room(true, 40000000),
            "installer: not enough room in /b to unpack the product: it needs 82.2 MB, and "
            "40.0 MB is free; set TMPDIR to a place with more room\n"},
        {"stop for files", SPACE_STOP, room(true, 1000000000, 2),
            "installer: not enough room in /b to unpack the product: it needs 4 files, and 2 "
            "can be made; set TMPDIR to a place with more room\n"},
        {"warn", SPACE_WARN, room(true, 120000000),
            "installer: /b may not have room for the product: it needs about 160.3 MB, and "
            "120.0 MB is free; if the run fails, set TMPDIR to a place with more room\n"},
        {"fits", SPACE_FITS, room(true, 1000000000), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[512];
        EXPECT_STREQ(spaceLine(c.verdict, kProduct, c.room, "/b", buf, sizeof buf), c.text);
    }
}

TEST(ranOutOfSpace, WhenLessIsLeftThanTheArchiveStillNeeded)
{
    EXPECT_TRUE(ranOutOfSpace(room(true, 0), 1));
    EXPECT_TRUE(ranOutOfSpace(room(false, 1000), 1001));
    EXPECT_FALSE(ranOutOfSpace(room(true, 1001), 1001));
    EXPECT_TRUE(ranOutOfSpace(room(true, 1000000, 0), 1));
    EXPECT_FALSE(ranOutOfSpace({false, false, 0, 0, 4096}, 1000));
    char buf[512];
    EXPECT_STREQ(ranOutLine(room(true, 65536), 39500001, "/b", buf, sizeof buf),
        "installer: TMPDIR ran out of space: /b has 0.0 MB free, and the product still needed "
        "about 39.6 MB; set TMPDIR to a place with more room\n");
    EXPECT_STREQ(ranOutLine(room(true, 12600000000, 0), 100000, "/b", buf, sizeof buf),
        "installer: TMPDIR ran out of space: /b can take no more files; set TMPDIR to a place "
        "with more room\n");
}

// The runs of the 80 MB product (big-installer), in a private mount namespace with a
// tmpfs of the given size as TMPDIR: the installer's standard error, its exit status and
// what it left on the base, listed from inside.
namespace run {

struct Outcome {
    std::string err;
    int status = -1;
    std::string left;
};

// s as a regular expression that matches exactly s.
std::string literally(const std::string &s)
{
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

struct TmpfsRun : testing::Test {
    mxtest::TempDir base, start, tools;
    std::string path;  // the tool folder of the runs

    void SetUp() override
    {
        if (!mxtest::isRoot())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        if (access(mxtest::bin("big-installer").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no big-installer in this build (a cross build makes none)";
        auto probe = mxtest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t tmpfs -o size=64k tmpfs \"$0\"", base.path});
        if (probe.code != 0)
            GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << probe.err;
        path = mxtest::toolFolder(tools / "path", mxtest::kTools);
    }

    // A run of program (big-installer unless named) on a tmpfs mounted with options.
    Outcome installIn(const std::string &options, const std::string &program = "big-installer")
    {
        auto r = mxtest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs -o \"$2\",mode=0700 tmpfs \"$1\" || exit 99; "
                                 "TMPDIR=\"$1\" \"$0\" </dev/null; echo \"$?\"; ls -A \"$1\"",
                                 mxtest::bin(program), base.path, options},
            "", start.path,
            {"PATH=" + path, "MXTEST_LOG=/dev/null", "DISPLAY", "MX_SAVE_INSTALL", "TMPDIR"});
        Outcome o;
        o.err = r.err;
        const size_t nl = r.out.find('\n');
        o.status = nl == std::string::npos ? -1 : std::stoi(r.out.substr(0, nl));
        o.left = nl == std::string::npos ? r.out : r.out.substr(nl + 1);
        return o;
    }
};

// A tmpfs of 40 MiB cannot hold the archive of 80 MB: the run stops before it makes
// anything, with both figures, the base and the remedy.
TEST_F(TmpfsRun, TooSmallToUnpackStopsAtOnce)
{
    Outcome o = installIn("size=40m");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_match(o.err,
        std::regex("installer: not enough room in " + literally(base.path) +
                   " to unpack the product: it needs 8[0-9]\\.[0-9] MB, and 41\\.[0-9] MB is "
                   "free; set TMPDIR to a place with more room\n")))
        << o.err;
    EXPECT_EQ(o.left, "");
}

// 120 MiB holds the archive but not the tree beside it: a warning before the run, which
// goes on, fails in mivo, and ends with the line that the base ran out of space.
TEST_F(TmpfsRun, RoomToUnpackButNotToExtractWarnsAndSaysWhy)
{
    Outcome o = installIn("size=120m");
    EXPECT_EQ(o.status, 1);
    const std::string b = literally(base.path);
    EXPECT_TRUE(std::regex_match(o.err,
        std::regex("installer: " + b +
                   " may not have room for the product: it needs about 16[0-9]\\.[0-9] MB, and "
                   "12[0-9]\\.[0-9] MB is free; if the run fails, set TMPDIR to a place with more "
                   "room\n"
                   "Please wait while we unpack in " +
                   b +
                   "/mxsetup[0-9]+ \\.\\.\\.\n"
                   "(\\.\\./mivo:[0-9]+: [^\n]*\n)+"
                   "extractor:202: mivo: exited with status 1\n"
                   "installer: TMPDIR ran out of space: " +
                   b +
                   " has [0-9]+\\.[0-9] MB free, and the product still needed about [0-9]+\\.[0-9] "
                   "MB; set TMPDIR to a place with more room\n"
                   "Cleaning up temp files in mxsetup[0-9]+ \\.\\.\\.\n")))
        << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(o.left, "");
}

// With room for the whole run nothing new is said.
TEST_F(TmpfsRun, RoomForTheRunSaysNothingNew)
{
    Outcome o = installIn("size=200m");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_match(o.err,
        std::regex(
            "Please wait while we unpack in " + literally(base.path) +
            "/mxsetup[0-9]+ \\.\\.\\.\nCleaning up temp files in mxsetup[0-9]+ \\.\\.\\.\n")))
        << o.err;
    EXPECT_EQ(o.left, "");
}

// Unpacking makes four files at most, the temporary directory included: a tmpfs that
// can make four more runs, one that can make three stops before anything is made. (Its
// root takes one of nr_inodes.)
TEST_F(TmpfsRun, TheFilesOfUnpackingAreCountedExactly)
{
    Outcome three = installIn("nr_inodes=4", "test-installer");
    EXPECT_EQ(three.status, 1);
    EXPECT_EQ(three.err, "installer: not enough room in " + base.path +
                             " to unpack the product: it needs 4 files, and 3 can be made; set "
                             "TMPDIR to a place with more room\n");
    EXPECT_EQ(three.left, "");

    Outcome four = installIn("nr_inodes=5", "test-installer");
    EXPECT_EQ(four.status, 1);
    EXPECT_NE(four.err.find("Please wait while we unpack in"), std::string::npos) << four.err;
    EXPECT_NE(four.err.find("\nextractor:202: mivo: exited with status 1\n"
                            "installer: TMPDIR ran out of space: " +
                            base.path +
                            " can take no more files; set TMPDIR to a place with "
                            "more room\n"),
        std::string::npos)
        << four.err;
    EXPECT_EQ(four.left, "");
}

}  // namespace run

}  // namespace
