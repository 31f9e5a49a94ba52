// The built extractor, run on archives made field by field. Every archive case runs twice:
// with standard input a pipe and a regular file, which the extractor reads differently.
// The cases that try to leave the directory stand in mivo_hostile_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "mx_version.h"
#include "support/archive.h"
#include "support/memlimit.h"
#include "support/mivo.h"
#include "support/testutil.h"

using mxtest::Archive;
using mxtest::exited;
using mxtest::Feed;
using mxtest::listTree;
using mxtest::mivo;
using mxtest::modeOf;

namespace {

// Returns the text stored in the link itself, without following it. readlink adds no terminating
// NUL, so the string takes its length from n. A missing path and a path that is no symlink both
// give "", which the tests use to show that no link stands there.
std::string linkOf(const std::string &path)
{
    char buf[1024];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, n);
}

// 4097 is one byte more than 4096 and 8192 is exactly twice it, so the contents test has one file
// that ends just past a multiple of 4096 and one that ends on it.
const std::string k4097(4097, 'x');
const std::string k8192(8192, 'y');
const std::string kBig(300000, 'z');  // longer than one payload block of the extractor

// One row of the table: the arguments and archive bytes go in; exit code, messages and resulting
// tree must come out. Rows are filled by position, so a new field has to go where the existing
// initialisers still fit.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string archive;
    int code;
    std::string err;  // standard error exactly
    // What must lie below the target directory after the run, made directories included. The
    // vectors are compared element by element, so the order counts: a, a/g, ab, ab/f, even where
    // the archive names ab/f first.
    std::vector<std::string> tree;
};

std::vector<Case> cases()
{
    const std::string abc = "abc";
    // Mismatch messages quote the sums in decimal, so the expected text is built from the same
    // archiveSum that the test support offers instead of fixed digits.
    const std::string abcSum = std::to_string(mxtest::archiveSum(abc));
    const std::string tSum = std::to_string(mxtest::archiveSum("t"));
    char tabbedSum[16];
    // A tab and nine zero-padded digits make ten characters, the width of the other checksum
    // fields in the table, such as "garbage!!!". A sum of 38404390 becomes a tab followed by
    // 038404390.
    snprintf(tabbedSum, sizeof tabbedSum, "\t%09u", mxtest::archiveSum(abc));
    // 600 bytes stay below the 1023 that a path may have, but exceed the 255 that Linux file
    // systems commonly allow for one name. The path is therefore read in full and the failure
    // comes from the system call that creates the file.
    const std::string controls(600, '\x01');
    std::string controlsShown;
    // Each byte is shown as four characters, so the name takes 2400 in the message. The rows that
    // use it would fail if the extractor cut a long escaped name short.
    for (size_t i = 0; i < controls.size(); i++)
        controlsShown += "\\x01";
    // A failing entry leaves no file behind, while earlier entries and directories already made
    // for it stay: "checksum mismatch" keeps g but not f, "payload cut short" keeps d. The numbers
    // after "../mivo:" are part of the exact text and go with the failing step, for instance 521
    // for the magic, 533 for a length, 577 for a path and 583 for type and size. Mismatch messages
    // give the computed sum first and the archived one second. An archive may end without a
    // terminator at a record boundary, as "magic only" shows, but not inside a field.
    return {
        {"magic only", {"-iqm"}, Archive(), 0, "", {}},
        {"zero-padded terminator", {"-iqm"}, Archive().file("f", abc).raw("0000"), 0, "", {"f"}},
        {"parents made on demand", {"-iqm"}, Archive().file("a/b/c", abc).end(), 0, "",
            {"a", "a/b", "a/b/c"}},
        // The directory kept open for ab/ is no prefix of a/.
        {"a/ after ab/", {"-iqm"}, Archive().file("ab/f", abc).file("a/g", abc).end(), 0, "",
            {"a", "a/g", "ab", "ab/f"}},
        {"empty input", {"-iqm"}, "", 1, "../mivo:521: read: unexpected end of input\n", {}},
        {"wrong variant", {"-iqm"}, Archive(false).end(), 1,
            "Version mismatch [MIVO v 1.4]<>[MIVO vm1.4]\n"
            "This archive carries no modes: leave out -m.\n",
            {}},
        {"length 1024", {"-iqm"}, Archive().raw("1024"), 1, "Bad length in mivo\n", {}},
        {"length cut short", {"-iqm"}, Archive().raw("00"), 1,
            "../mivo:533: read: unexpected end of input\n", {}},
        {"path cut short", {"-iqm"}, Archive().file("abc", "x").cutInside("path"), 1,
            "../mivo:577: read: unexpected end of input\n", {}},
        {"type/size cut short", {"-iqm"}, Archive().file("abc", "x").cutInside("type/size"), 1,
            "../mivo:583: read: unexpected end of input\n", {}},
        {"error record", {"-iqm"}, Archive().file("f", abc).error(4), 4,
            "Incomplete archive: open failed\n", {"f"}},
        {"error record 5", {"-iqm"}, Archive().error(5), 5,
            "Incomplete archive: file changed size\n", {}},
        {"error record 6", {"-iqm"}, Archive().error(6), 6,
            "Incomplete archive: ZAV lookup failed\n", {}},
        {"error record 1", {"-iqm"}, Archive().error(1), 1, "Incomplete archive: unknown error 1\n",
            {}},
        {"error record 256 is no success", {"-iqm"}, Archive().error(256), 1,
            "Incomplete archive: unknown error 256\n", {}},
        {"two restarts", {"-iqm"},
            Archive().file("a", abc).restart().file("b", "").restart().file("c", abc).end(), 0, "",
            {"a", "b", "c"}},
        {"checksum mismatch", {"-iqm"}, Archive().file("g", "").file("f", abc).badChecksum().end(),
            1,
            "Checksum mismatch " + abcSum + ":" + std::to_string(mxtest::archiveSum(abc) + 1) +
                " for f\n",
            {"g"}},
        {"payload cut short", {"-iqm"}, Archive().file("d/f", kBig).cutInside("payload"), 1,
            "Premature EOF on d/f\n", {"d"}},
        {"checksum cut short", {"-iqm"}, Archive().file("f", abc).cutInside("checksum"), 1,
            "../mivo:831: chksum read: unexpected end of input\n", {}},
        {"mode cut short", {"-iqm"}, Archive().file("f", abc).cutInside("mode"), 1,
            "../mivo:843: mode read: unexpected end of input\n", {}},
        {"damaged mode", {"-iqm"}, Archive().file("f", abc).mode("9a4").end(), 1,
            "Bad mode for f\n", {}},
        {"damaged mode, list", {"-pqm"}, Archive().file("f", abc).mode("78 ").end(), 1,
            "Bad mode for f\n", {}},
        {"mode digit 8", {"-iqm"}, Archive().file("f", abc).mode("648").end(), 1,
            "Bad mode for f\n", {}},
        {"mode digit 9, list", {"-pqm"}, Archive().file("f", abc).mode("794").end(), 1,
            "Bad mode for f\n", {}},
        {"tabs before the digits", {"-iqm"},
            Archive()
                .file("f", abc)
                .length("\t001")
                .typeSize("\t\t00000003")
                .checksum(tabbedSum)
                .raw("\t  0"),
            0, "", {"f"}},
        {"colon in the size", {"-iqm"}, Archive().file("f", "").typeSize("000000000:").end(), 1,
            "Bad size field for f\n", {}},
        {"long name of control bytes", {"-iqm"}, Archive().file(controls, abc).end(), 1,
            "../mivo:802: " + controlsShown + ": File name too long\n", {}},
        {"long unsafe name of control bytes", {"-iqm"}, Archive().file("/" + controls, abc).end(),
            1, "Unsafe path in mivo: /" + controlsShown + "\n", {}},
        {"size without number", {"-iqm"}, Archive().file("f", "").typeSize("abcdefghij").end(), 1,
            "Bad size field for f\n", {}},
        {"size above 32 bits", {"-iqm"}, Archive().file("f", "").typeSize("4294967296").end(), 1,
            "Bad size field for f\n", {}},
        {"checksum field of letters", {"-iqm"},
            Archive().file("f", "").checksum("garbage!!!").end(), 1, "Bad checksum field for f\n",
            {}},
        {"checksum field with letters at the end", {"-iqm"},
            Archive().file("f", abc).checksum("38404390zz").end(), 1, "Bad checksum field for f\n",
            {}},
        {"symlink checksum field damaged", {"-iqm"},
            Archive().symlink("l", "t").checksum("garbage!!!").end(), 1,
            "Bad checksum field for l\n", {}},
        {"symlink mode damaged", {"-iqm"}, Archive().symlink("l", "t").mode("zzz").end(), 1,
            "Bad mode for l\n", {}},
        {"hard link mode damaged", {"-iqm"},
            Archive().file("f", abc).hardlink("h", "f").mode("zzz").end(), 1, "Bad mode for h\n",
            {"f"}},
        {"symlink length damaged", {"-iqm"},
            Archive().symlink("l", "t").typeSize("SLNK0001xy").end(), 1, "Bad size field for l\n",
            {}},
        {"symlink of length 0", {"-iqm"}, Archive().symlink("l", "").end(), 1,
            "symlink with 0 length?\n", {}},
        {"symlink length above 1023", {"-iqm"}, Archive().symlink("l", "t").typeSize("SLNK001024"),
            1, "Bad link length 1024 for l\n", {}},
        {"negative symlink length", {"-iqm"}, Archive().symlink("l", "t").typeSize("SLNK00 -01"), 1,
            "Bad link length -1 for l\n", {}},
        {"hard link of length 0", {"-iqm"}, Archive().hardlink("h", "").end(), 1,
            "Bad link length 0 for h\n", {}},
        {"symlink target cut short", {"-iqm"},
            Archive().symlink("l", "target").cutInside("payload"), 1, "", {}},
        {"symlink checksum cut short", {"-iqm"}, Archive().symlink("l", "t").cutInside("checksum"),
            1, "../mivo:707: chksum read: unexpected end of input\n", {}},
        {"symlink mode cut short", {"-iq"}, Archive(false).symlink("l", "t").cutInside("mode"), 1,
            "../mivo:717: mode read: unexpected end of input\n", {}},
        {"symlink checksum mismatch", {"-iqm"}, Archive().symlink("l", "t").badChecksum().end(), 1,
            "Checksum mismatch " + tSum + ":" + std::to_string(mxtest::archiveSum("t") + 1) +
                " for l\n",
            {}},
        {"hard link checksum cut short", {"-iqm"},
            Archive().file("f", abc).hardlink("h", "f").cutInside("checksum"), 1,
            "../mivo:761: chksum read: unexpected end of input\n", {"f"}},
        {"hard link mode cut short", {"-iqm"},
            Archive().file("f", abc).hardlink("h", "f").cutInside("mode"), 1,
            "../mivo:772: mode read: unexpected end of input\n", {"f"}},
        {"hard link to nothing", {"-iqm"}, Archive().hardlink("h", "none").end(), 1,
            "../mivo:755: h: No such file or directory\n", {}},
        {"trailing slash", {"-iqm"}, Archive().file("tr/", abc).end(), 1,
            "../mivo:802: tr/: Is a directory\n", {}},
        {"trailing slash below a new directory", {"-iqm"}, Archive().file("d/tr/", abc).end(), 1,
            "../mivo:802: d/tr/: No such file or directory\n", {}},
        {"symlink with a trailing slash", {"-iqm"}, Archive().symlink("d/tr/", "t").end(), 1,
            "../mivo:701: d/tr/: No such file or directory\n", {}},
        {"hard link with a trailing slash", {"-iqm"},
            Archive().file("f", abc).hardlink("tr/", "f").end(), 1,
            "../mivo:755: tr/: No such file or directory\n", {"f"}},
        {"tuple records", {"-iqmB"}, Archive().file("f", abc).end(), 1, "Unsupported.\n", {}},
        {"list creates nothing", {"-pqm"},
            Archive().file("a/f", abc).symlink("l", "t").hardlink("h", "a/f").end(), 0, "", {}},
        {"list finds mismatches", {"-pqm"}, Archive().file("f", abc).badChecksum().end(), 1,
            "Checksum mismatch " + abcSum + ":" + std::to_string(mxtest::archiveSum(abc) + 1) +
                " for f\n",
            {}},

        // A first try with the wrong input: the report says what the input was.
        {"magic cut short", {"-iqm"}, Archive().cutInside("magic"), 1,
            "../mivo:521: read: unexpected end of input\n", {}},
        {"cut after a path", {"-iqm"}, Archive().file("f", abc).cutAfter("path"), 1,
            "../mivo:583: read: unexpected end of input\n", {}},
        {"cut after a payload", {"-iqm"},
            Archive().file("f", abc).file("g", abc).cutAfter("payload"), 1,
            "../mivo:831: chksum read: unexpected end of input\n", {"f"}},
        {"mode variant without -m", {"-iq"}, Archive().file("f", abc).end(), 1,
            "Version mismatch [MIVO vm1.4]<>[MIVO v 1.4]\nThis archive carries modes: add -m.\n",
            {}},
        {"another magic", {"-iqm"}, "MIVO vm1.5   0", 1,
            "Version mismatch [MIVO vm1.5]<>[MIVO vm1.4]\n", {}},
        {"gzip file", {"-iqm"}, std::string("\x1f\x8b\x08\0\x5e\x2f\x41\x65\0\x03zz", 12), 1,
            "Version mismatch [\\x1f\\x8b\\x08\\x00^/Ae\\x00\\x03]<>[MIVO vm1.4]\n", {}},
        {"tar file", {"-iqm"}, std::string("notes.txt\0\0\0", 12), 1,
            "Version mismatch [notes.txt\\x00]<>[MIVO vm1.4]\n", {}},
    };
}

// GoogleTest finds this overload through the namespace of Case and prints the row's name with it
// when a check fails. Without it the report would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Combine below hands over tuples, so the parameter is a tuple of row and feed, and each row
// becomes a separate test for each feed.
class mivoArchive : public testing::TestWithParam<std::tuple<Case, Feed>> {};

TEST_P(mivoArchive, Table)
{
    const auto &[c, feed] = GetParam();
    // A fresh directory for each run, since the tree is compared whole: a leftover from another
    // row would count as output of this one.
    mxtest::TempDir dir;
    auto r = mivo(c.args, c.archive, dir.path, {.feed = feed});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Checked after failing runs as well, so a row also fixes what a broken archive may leave on
    // disk.
    EXPECT_EQ(listTree(dir.path), c.tree);
}

INSTANTIATE_TEST_SUITE_P(Cases, mivoArchive,
    testing::Combine(testing::ValuesIn(cases()), testing::ValuesIn(mxtest::kFeeds)),
    [](const auto &info) {
        std::ostringstream feed;
        feed << std::get<1>(info.param);
        // GoogleTest accepts just letters, digits and underscores in these names and refuses
        // duplicates. The feed is appended because the same row name occurs once for each feed.
        return mxtest::testName(std::get<0>(info.param).name) + "_" + feed.str();
    });

TEST(mivo, LengthFieldsReadWhole)
{
    // Four characters each, none of them a whole number. A parser that stops at the first odd
    // character would read "0abc" as 0, take it for the terminator and report success, so each of
    // these has to end in an error instead.
    for (const char *field : {"abcd", "    ", "0abc", "3xyz", " - 1", "+ 12"}) {
        mxtest::TempDir dir;
        auto r = mivo({"-iqm"}, Archive().file("f", "x").raw(field).file("g", "y").end(), dir.path);
        EXPECT_EQ(r.code, 1) << "'" << field << "'";
        EXPECT_EQ(r.err, "Bad length in mivo\n") << "'" << field << "'";
    }
    // Four ways to write 0, with leading blanks, zeros or a plus sign, and each ends the archive.
    // The record for g still follows in the input, so a field that was passed over instead would
    // show up as an extra file in the tree.
    for (const char *field : {"   0", "0000", "+000", "  +0"}) {
        mxtest::TempDir dir;
        auto r = mivo({"-iqm"}, Archive().file("f", "x").raw(field).file("g", "y"), dir.path);
        EXPECT_EQ(r.code, 0) << "'" << field << "'";
        EXPECT_EQ(listTree(dir.path), std::vector<std::string>{"f"}) << field;
    }
}

TEST(mivo, ContentsAndSizes)
{
    std::string longPath;
    // Each round adds 100 characters, so ten rounds give 1000 and the 23 letters q after the loop
    // bring the path to 1023. That is the longest one possible, as the table has a length of 1024
    // refused. Single names stay at 99 characters, well within the usual limit of 255.
    while (longPath.size() < 1000)
        longPath += std::string(99, 'p') + "/";
    longPath += std::string(1023 - longPath.size(), 'q');
    for (Feed feed : mxtest::kFeeds) {
        mxtest::TempDir dir;
        // The empty file comes first, so the records after it are read properly only if a payload
        // of no bytes leaves the stream exactly at the next field. kBig needs more than one round
        // of the payload loop.
        auto a = Archive().file("e", "").file("a", k4097).file("b", k8192).file("c", kBig);
        auto r = mivo({"-iqm"}, a.file(longPath, "long").end(), dir.path, {.feed = feed});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(mxtest::readFile(dir / "e"), "");
        EXPECT_EQ(mxtest::readFile(dir / "a"), k4097);
        EXPECT_EQ(mxtest::readFile(dir / "b"), k8192);
        EXPECT_EQ(mxtest::readFile(dir / "c"), kBig);
        EXPECT_EQ(mxtest::readFile(dir / longPath), "long");
    }
}

TEST(mivo, Modes)
{
    mxtest::TempDir plain, modes;
    // A umask of 077 would turn 0444 into 400 if the files just kept what open gave them.
    // Expecting 444 for both shows that the mode is set regardless of the umask, also below a
    // directory made on the way.
    auto r = mivo({"-iq"}, Archive(false).file("f", "x").file("d/g", "y").end(), plain.path,
        {.umask = "077"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(plain / "f"), "444");
    EXPECT_EQ(modeOf(plain / "d/g"), "444");

    // With modes in the archive the same umask would give 700, 600 and 600. The files a and b
    // therefore tell archived modes from masked ones, and c covers an empty file.
    r = mivo({"-iqm"},
        Archive().file("a", "x", 0755).file("b", "x", 0666).file("c", "", 0600).end(), modes.path,
        {.umask = "077"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(modes / "a"), "755");
    EXPECT_EQ(modeOf(modes / "b"), "666");
    EXPECT_EQ(modeOf(modes / "c"), "600");
}

// Directories get what mkdir gives 0777 under the umask, whichever entry made them.
TEST(mivo, DirectoriesFollowTheUmask)
{
    // The bits are 0777 without those of the mask: 002 leaves 775 and 027 leaves 750. The first
    // element has to name std::pair, since the type of the whole list is deduced from it and the
    // bare braces that follow give none.
    for (const auto &[mask, bits] : {std::pair{"002", "775"}, {"027", "750"}, {"000", "777"}}) {
        mxtest::TempDir dir;
        // A file makes d and d/e, a symlink makes s and a hard link makes h, so each kind of entry
        // has to create a parent of its own.
        auto r = mivo({"-iqm"},
            Archive().file("d/e/f", "x").symlink("s/l", "t").hardlink("h/i", "d/e/f").end(),
            dir.path, {.umask = mask});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const char *d : {"d", "d/e", "s", "h"})
            EXPECT_EQ(modeOf(dir / d), bits) << "umask " << mask << ": " << d;
    }
}

// A default ACL on the directory decides the bits a new file gets instead of the umask;
// the archived ones must win all the same.
TEST(mivo, ModesUnderADefaultAcl)
{
    mxtest::TempDir modes, plain;
    // The binary form of "u::rwx,g::rwx,o::rwx": version 2, then tag, permissions and id.
    // It lets new files and directories keep every bit that open and mkdir ask for, and
    // leaves the directories searchable for a user who is not root.
    auto entry = [](uint16_t tag) {
        // All three permission bits, read, write and execute. The bytes are copied as they lie in
        // memory, and the stored form is little-endian, so the test relies on a machine of that
        // byte order.
        uint16_t perm = 7;
        // The value for an entry that names no particular user or group, as is the case for owner,
        // group and others.
        uint32_t id = 0xffffffff;
        std::string e(reinterpret_cast<char *>(&tag), 2);
        return e + std::string(reinterpret_cast<char *>(&perm), 2) +
               std::string(reinterpret_cast<char *>(&id), 4);
    };
    // The length 4 is given because the literal holds zero bytes; without it the string would end
    // after the first byte. Three entries of 8 bytes follow, 28 bytes in all, and the kernel wants
    // them in this order.
    const std::string acl = std::string("\2\0\0\0", 4) + entry(0x01) + entry(0x04) + entry(0x20);
    // Both directories get the ACL before the extractor runs, so a file system without ACL support
    // skips the test before anything has been checked.
    for (const std::string &d : {modes.path, plain.path}) {
        if (setxattr(d.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "no default ACL on this file system: " << strerror(errno);
    }
    // The ACL by itself holds back no bits, so 600 for b has to come from the archive. A new
    // subdirectory inherits the default ACL, which is why c is placed below d.
    auto r = mivo({"-iqm"},
        Archive().file("a", "x", 0644).file("b", "x", 0600).file("d/c", "", 0755).end(),
        modes.path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(modes / "a"), "644");
    EXPECT_EQ(modeOf(modes / "b"), "600");
    EXPECT_EQ(modeOf(modes / "d/c"), "755");
    // The same for an archive without modes: the file must end up as 444, whatever the ACL would
    // let it keep.
    r = mivo({"-iq"}, Archive(false).file("a", "x").end(), plain.path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(plain / "a"), "444");
}

TEST(mivo, Links)
{
    mxtest::TempDir dir;
    // The two kinds of link name their target differently: the symlink's text f is stored as it is
    // and so is relative to d, while the hard link gives d/f, a path from the top of the target
    // directory.
    auto r = mivo({"-iqm"},
        Archive().file("d/f", "abc").symlink("d/l", "f").hardlink("e/h", "d/f").end(), dir.path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(linkOf(dir / "d/l"), "f");
    struct stat a, b;
    ASSERT_EQ(stat((dir / "d/f").c_str(), &a), 0);
    ASSERT_EQ(stat((dir / "e/h").c_str(), &b), 0);
    // The same inode and a link count of 2 prove a real hard link; a copy with equal contents
    // would fail both checks.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // A taken name stops a link, unless -f clears it; a directory in the way stays.
    std::string again = Archive().symlink("d/l", "g").end();
    r = mivo({"-iqm"}, again, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "../mivo:701: d/l: File exists\n");
    r = mivo({"-iqmf"}, again, dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(linkOf(dir / "d/l"), "g");
    // Here -f does not help, because d is a directory that still holds files. The message is the
    // one given without -f, and the next step relies on d/f being still there.
    r = mivo({"-iqmf"}, Archive().symlink("d", "x").end(), dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "../mivo:701: d: File exists\n");
    r = mivo({"-iqmf"}, Archive().hardlink("d/l", "d/f").end(), dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    // readlink fails on a regular file, so "" shows that the hard link has taken the place of the
    // symlink d/l and was not made beside it or through it.
    EXPECT_EQ(linkOf(dir / "d/l"), "");
}

TEST(mivo, BadChecksumAllowedForFilesOnly)
{
    mxtest::TempDir dir;
    // The variable is set but empty, so its presence alone counts. The file after the bad one
    // shows that extraction goes on with the next record and does not just end quietly.
    auto r = mivo({"-iqm"}, Archive().file("f", "abc").badChecksum().file("g", "x").end(), dir.path,
        {.env = {"_MX_ALLOW_BAD_CRC="}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mxtest::readFile(dir / "f"), "abc");
    EXPECT_EQ(mxtest::readFile(dir / "g"), "x");
    // The same variable, now with a value, changes nothing for a symlink: the sum still has to
    // match, and no link may be left behind.
    r = mivo({"-iqm"}, Archive().symlink("l", "t").badChecksum().end(), dir.path,
        {.env = {"_MX_ALLOW_BAD_CRC=1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(linkOf(dir / "l"), "");
}

// What is already at an entry's path.
struct Existing {
    const char *name;
    // A plain function pointer: lambdas without captures convert to it, and the test can compare
    // it with existingFile to know what kind of row it has.
    void (*make)(const std::string &path);
    std::string data;  // the archived contents of "x"
    // The exit code wanted. It is 0 just for the row whose contents match; whatever else is in the
    // way makes the run fail.
    int code;
    std::string err;
};
void PrintTo(const Existing &e, std::ostream *os) { *os << e.name; }

// Mode 0600 differs on purpose from the 0755 that the archive carries, so that a changed mode
// would be noticed.
void existingFile(const std::string &p) { mxtest::writeFile(p, "abc", 0600); }

class mivoExisting : public testing::TestWithParam<Existing> {};

TEST_P(mivoExisting, Names)
{
    const Existing &row = GetParam();
    mxtest::TempDir dir;
    row.make(dir / "x");
    // Taken before the run and compared after it: an existing object keeps its mode even in the
    // row that succeeds, where the archived 0755 must not replace 0600.
    std::string before = modeOf(dir / "x");
    auto r = mivo({"-im"}, Archive().file("x", row.data, 0755).end(), dir.path);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(modeOf(dir / "x"), before);
    // Limited to the rows that start with a regular file. Reading back a FIFO that has no writer
    // would block the test, and a directory has no contents to read.
    if (row.make == existingFile) {
        EXPECT_EQ(mxtest::readFile(dir / "x"), "abc");
    }
}

// Size decides first: "abcd" against "abc" gives the plain "File exists" error, while equal sizes
// lead to a comparison. The row with b`d defeats a sum in the manner of Adler-32: 97+98+99 and
// 98+96+100 are both 294, and weighted by 3, 2 and 1 both strings give 586, so only the bytes
// themselves differ. The "(void)!" quiets the compiler's warning about an ignored result, which a
// plain cast to void does not do with GCC.
const Existing kExisting[] = {
    {"same file", existingFile, "abc", 0, "x existed but contents match, skipped.\n"},
    {"same size, other contents", existingFile, "abd", 1, "x already exists.\n"},
    {"same size and checksum, other contents", existingFile, "b`d", 1, "x already exists.\n"},
    {"other size", existingFile, "abcd", 1, "../mivo:802: x: File exists\n"},
    {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "", 1,
        "../mivo:802: x: File exists\n"},
    {"dangling link", [](const std::string &p) { (void)!symlink("nowhere", p.c_str()); }, "", 1,
        "../mivo:951: x: File exists\n../mivo:802: x: File exists\n"},
    {"FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, "", 1,
        "../mivo:802: x: File exists\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, mivoExisting, testing::ValuesIn(kExisting),
    [](const auto &info) { return mxtest::testName(info.param.name); });

// Links already in the target directory are no way out of it either.
TEST(mivo, RefusesToWriteThroughExistingLinks)
{
    mxtest::TempDir outside, dir;
    // The link holds the absolute path of a second temporary directory, so any entry below l/
    // would land there if the link were followed.
    ASSERT_EQ(symlink(outside.path.c_str(), (dir / "l").c_str()), 0);
    // One archive for each kind of entry. The elements are turned into std::string explicitly so
    // that the list has a single element type.
    for (std::string archive : {std::string(Archive().file("l/f", "x").end()),
             std::string(Archive().file("a", "x").hardlink("l/h", "a").end()),
             std::string(Archive().symlink("l/s", "t").end())}) {
        auto r = mivo({"-iqm"}, archive, dir.path);
        EXPECT_EQ(r.code, 1);
        // rfind with position 0 tests for a prefix; the rest of the message differs, as the three
        // entries are l/f, l/h and l/s.
        EXPECT_EQ(r.err.rfind("Unsafe path in mivo: l/", 0), 0u) << r.err;
    }
    EXPECT_EQ(listTree(outside.path), std::vector<std::string>{});
}

struct Progress {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out, err;
};
void PrintTo(const Progress &p, std::ostream *os) { *os << p.name; }

class mivoProgress : public testing::TestWithParam<Progress> {};

TEST_P(mivoProgress, Output)
{
    const Progress &row = GetParam();
    // One entry of each kind, in a fixed order, so that a row shows which kinds are printed and on
    // which stream.
    std::string a = Archive().file("d/f", "abc").symlink("d/l", "f").hardlink("h", "d/f").end();
    mxtest::TempDir dir;
    auto r = mivo(row.args, a, dir.path, {.env = row.env});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
}

// Names go to standard error, and -e prints those of links to standard output, even with -q. The
// prefix is put in front as it is, without a separator: "pre/" and "d/f" give "pre/d/f". With -r
// the names of links end in a carriage return, the regular file d/f is not named, and one newline
// closes the output. MX_NO_MIVO_PREFIX works although its value is empty.
const Progress kProgress[] = {
    {"every entry", {"-im"}, {}, "", "d/f\nd/l\nh\n"},
    {"quiet, links echoed", {"-iqme"}, {}, "d/l\nh\n", ""},
    {"prefix", {"-im", "-Ppre/"}, {}, "", "pre/d/f\npre/d/l\npre/h\n"},
    {"prefix cleared by the environment", {"-im", "-Ppre/"}, {"MX_NO_MIVO_PREFIX="}, "",
        "d/f\nd/l\nh\n"},
    {"carriage returns", {"-imr", "-Pp:"}, {}, "", "p:d/l\rp:h\r\n"},
    {"carriage returns, quiet", {"-imrq"}, {}, "", ""},
    {"list", {"-pm"}, {}, "", "d/f\nd/l\nh\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, mivoProgress, testing::ValuesIn(kProgress),
    [](const auto &info) { return mxtest::testName(info.param.name); });

// An error record after carriage-return progress stands on lines of its own.
TEST(mivo, ErrorRecordAfterCarriageReturns)
{
    mxtest::TempDir dir;
    auto r = mivo({"-imr"}, Archive().file("f", "").error(3), dir.path);
    EXPECT_EQ(r.code, 3);
    // The first newline leaves the line on which the progress stood, and an empty line follows the
    // message. Without -r the same kind of record prints just its one line, as the table shows.
    // The exit code is the number in the record.
    EXPECT_EQ(r.err, "\nIncomplete archive: readlink failed\n\n");
}

// Control bytes in names are shown escaped wherever a name is printed, so that no name
// can forge a line or move the cursor; on disk the names stay as they are.
TEST(mivo, ControlBytesInNames)
{
    // A newline, an escape sequence, a carriage return at the end and a DEL inside a directory
    // name. The literal of csi is in two pieces because a hex escape takes as many hex digits as
    // follow: "\x9b2J" would be read as \x9b2, which fits no char.
    const std::string nl = "a\nb", esc = "e\x1b[2J", ret = "h\r", del = "d\x7f/f";
    // C1 controls: CSI in UTF-8, and a raw CSI byte that is no UTF-8 at all
    const std::string csi = "c\xc2\x9b"
                            "2J",
                      raw = "r\x9b";
    // a backslash and UTF-8 text stay, also where a byte of it lies in 0x80 to 0x9f
    const std::string plain = "b\\s\xc3\xa9\xe2\x82\xac";
    const std::string a = Archive()
                              .file(nl, "x")
                              .symlink(esc, "t")
                              .hardlink(ret, nl)
                              .file(del, "")
                              .file(csi, "")
                              .symlink(raw, "t")
                              .file(plain, "")
                              .end();
    // Each control byte becomes a backslash, x and two hex digits, so the two bytes of the UTF-8
    // control give two escapes, and the harmless 2J after them stays. The names themselves still
    // end in real newlines.
    const std::string shown =
        "a\\x0ab\ne\\x1b[2J\nh\\x0d\nd\\x7f/f\nc\\xc2\\x9b2J\nr\\x9b\n" + plain + "\n";
    mxtest::TempDir dir;
    auto r = mivo({"-im"}, a, dir.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, shown);
    for (const std::string &n : {nl, esc, ret, del, csi, raw, plain})
        EXPECT_NE(modeOf(dir / n), "missing") << n;
    mxtest::TempDir list;
    // Listing prints the same names without creating the files, and -e sends those of the three
    // links to standard output. That stream needs the escaping as much as standard error does.
    r = mivo({"-pme"}, a, list.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "e\\x1b[2J\nh\\x0d\nr\\x9b\n");
    EXPECT_EQ(r.err, shown);

    // The second part of each pair is the start of the message. For the checksum it stops before
    // the sums, and the search for a raw \x01 below covers the name that comes after them.
    const std::pair<std::string, std::string> refused[] = {
        {Archive().file("/x\ny", "x").end(), "Unsafe path in mivo: /x\\x0ay\n"},
        {Archive().file("f\x01", "x").badChecksum().end(), "Checksum mismatch "},
        {Archive().file("f\x01", "x").mode("9").end(), "Bad mode for f\\x01\n"},
    };
    for (const auto &[archive, err] : refused) {
        r = mivo({"-iqm"}, archive, dir.path);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.substr(0, err.size()), err);
        EXPECT_EQ(r.err.find('\x01'), std::string::npos) << r.err;
    }
    // The file from the first run is still there with one byte, and "other" has five, so this ends
    // in the message for a failed system call. That message has to escape the name too.
    r = mivo({"-iqm"}, Archive().file(nl, "other").end(), dir.path);
    EXPECT_EQ(r.err, "../mivo:802: a\\x0ab: File exists\n");
}

// Starts mivo -iqm in dir on descriptor in, its standard error into *err (a pipe's read
// end). Returns the child's pid.
pid_t spawnMivo(int in, const std::string &dir, int *err)
{
    // If no pipe can be had, the result is -1 and *err is left alone. On success the caller owns
    // *err and has to reap the child; in stays the caller's to close.
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = mxtest::startMivo(dir, in, p[1]);
    // The parent's copy of the write end has to go, or a reader of *err would never see the end of
    // the stream, even after mivo has exited.
    close(p[1]);
    *err = p[0];
    return pid;
}

// mivo -iqm in a fresh directory, reading a pipe whose read end is non-blocking; writes
// to the other end block. A mivo that gave up early must fail the checks, not kill the
// test with SIGPIPE.
struct NonBlockingRun {
    mxtest::TempDir dir;
    // -1 means not open, and the destructor goes by that. Both stay -1 when the pipe cannot be
    // made, and pid then stays -1 too, which the tests check first.
    int in = -1, err = -1;  // the pipe's write end; mivo's standard error
    pid_t pid = -1;
    struct sigaction old = {};
    NonBlockingRun()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        int p[2];
        if (pipe(p) != 0)
            return;
        // The flag belongs to the open read end, which the child shares, so mivo finds its
        // standard input non-blocking. The write end has flags of its own and keeps blocking.
        fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
        pid = spawnMivo(p[0], dir.path, &err);
        // With this copy closed, mivo holds the read end alone. Once it exits, a write fails with
        // EPIPE, while an open copy here would let the bytes pile up unread.
        close(p[0]);
        in = p[1];
    }
    // Closes what is still open: finish() sets in to -1, but leaves err to be closed here. The old
    // SIGPIPE action comes back last, when no write to the pipe can follow.
    ~NonBlockingRun()
    {
        if (in >= 0)
            close(in);
        if (err >= 0)
            close(err);
        sigaction(SIGPIPE, &old, nullptr);
    }
    void feed(const std::string &bytes)
    {
        // One write must take all the bytes. With SIGPIPE ignored, a mivo that has already exited
        // makes write return -1, which fails this check and lets the test go on to report mivo's
        // messages.
        EXPECT_EQ(write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closes the input, reads mivo's standard error to its end and reaps it.
    std::pair<mxtest::WaitStatus, std::string> finish()
    {
        // The order matters. Closing the input first lets mivo see the end of it, and reading
        // standard error to its end before waitpid keeps mivo from blocking on a full pipe while
        // the test waits for it. The exchange stops the destructor from closing the descriptor
        // again.
        close(std::exchange(in, -1));
        std::string text = mxtest::readAll(err);
        int status = -1;
        waitpid(pid, &status, 0);
        return {mxtest::WaitStatus(status), text};
    }
};

// A non-blocking standard input that runs dry inside a record is waited for.
TEST(mivo, NonBlockingInputWaitedForInsideARecord)
{
    const std::string data(100000, 'n');
    const std::string a = Archive().file("f", data).end();
    NonBlockingRun run;
    ASSERT_GE(run.pid, 0);
    // The payload is 100000 bytes and the fields around it take a few dozen, so the middle of the
    // archive lies well inside the payload. Each half, about 50000 bytes, fits into the 65536 that
    // a Linux pipe normally holds.
    run.feed(a.substr(0, a.size() / 2));
    // The rest only once mivo has read the pipe dry inside the payload and sleeps waiting
    // for more: its read has then come back with EAGAIN.
    EXPECT_TRUE(mxtest::waitUntil([&] { return mxtest::drainedAndStill(run.in, run.pid); }))
        << "mivo never read the pipe dry";
    run.feed(a.substr(a.size() / 2));
    auto [status, err] = run.finish();
    EXPECT_EQ(status, exited(0)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(mxtest::readFile(run.dir / "f"), std::string(data));
}

// A non-blocking standard input that runs dry between two records is waited for there
// too: only a read of 0 bytes ends the archive.
TEST(mivo, NonBlockingInputWaitedForAtARecordBoundary)
{
    const std::string a = Archive().file("f", "x").end();
    NonBlockingRun run;
    ASSERT_GE(run.pid, 0);
    run.feed(a.substr(0, a.size() - 4));  // all but the terminator
    // Waiting until the pipe is empty and mivo sleeps makes sure that it has met the gap. If the
    // last four bytes came earlier, it might never see an empty pipe and the test would prove
    // nothing.
    EXPECT_TRUE(mxtest::waitUntil([&] { return mxtest::drainedAndStill(run.in, run.pid); }))
        << "mivo never read the pipe dry";
    run.feed(a.substr(a.size() - 4));
    auto [status, err] = run.finish();
    EXPECT_EQ(status, exited(0)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(mxtest::readFile(run.dir / "f"), "x");
}

// The stream is left exactly after the last record read, whatever standard input is.
TEST(mivo, ReadsNothingPastItsRecords)
{
    struct Row {
        std::string archive;
        int code;
    };
    // Four ways to stop: a terminator, a terminator after a restart, an error record and a refused
    // length. In the last one the four characters of the field are used up, but nothing after
    // them.
    const Row rows[] = {
        {Archive().file("a", kBig).symlink("l", "a").end(), 0},
        {Archive().file("a", "x").restart().file("b", "y").end(), 0},
        {Archive().file("a", "x").error(6), 6},
        {Archive().file("a", "x").raw("1024"), 1},
    };
    for (const Row &row : rows) {
        for (Feed feed : mxtest::kFeeds) {
            mxtest::TempDir dir;
            // A pipe cannot be wound back, so bytes read too far would be missing from the rest.
            // With a regular file the offset that is left behind has to be right as well.
            auto r = mivo({"-iqm"}, row.archive + "TRAILER", dir.path, {.feed = feed});
            EXPECT_EQ(r.code, row.code) << r.err;
            EXPECT_EQ(r.rest, "TRAILER") << feed << ": " << r.err;
        }
    }
}

TEST(mivo, CommandLine)
{
    mxtest::TempDir bin;
    // A small mx that prints its arguments, so the expected output shows both that the extractor
    // ran it and what it passed on.
    mxtest::writeFile(bin / "mx", "#!/bin/sh\necho \"help: $*\"\n", 0755);
    const std::string a = Archive().file("f", "x").end();
    // Among these are no mode at all, two modes or the same one twice, and arguments too many. -b
    // and -P need their value attached, so "-P" "x" is refused as well. -a, -A and -K are refused
    // together with -i, though the list of good lines below accepts them with -o.
    const std::vector<std::string> usage[] = {
        {},
        {"-i", "-p"},
        {"-ii"},
        {"-i", "extra"},
        {"-i", "-", "extra"},
        {"-i", "-P"},
        {"-i", "-P", "x"},
        {"-x", "-i"},
        {"-i", "-aNAME"},
        {"-i", "-Anone"},
        {"-i", "-K"},
        {"-i", "-;"},
        {"-i", "-b"},
        {"-p", "-AEMPTY"},
    };
    mxtest::writeFile(bin / "empty", "");
    for (auto args : usage) {
        // The path of the empty file is known only at run time, so the argument is rewritten here,
        // in the loop's own copy of the row. The slash binds tighter than the plus: the path is
        // joined first and "-A" put in front of it.
        for (auto &arg : args)
            if (arg == "-AEMPTY")
                arg = "-A" + bin / "empty";
        mxtest::TempDir dir;
        // The directory with the small mx comes first in PATH, so it is found before any other mx.
        auto r = mivo(args, a, dir.path, {.env = {"PATH=" + bin.path + ":" + mxtest::toolPath()}});
        std::string shown = args.empty() ? "(none)" : args[0] + " " + args.back();
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_EQ(r.out, "help: help -s mivo\n") << shown;
        EXPECT_EQ(listTree(dir.path), std::vector<std::string>{}) << shown;
    }
    struct Ok {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    // Good lines, each run on the same archive. A single "-" and a "--" are both accepted after
    // the options. The row with -o leaves the directory empty, and -b passes here because its
    // value is attached.
    const Ok ok[] = {
        {{"-iqm"}, {"f"}},
        {{"-i", "-q", "-m", "-"}, {"f"}},
        {{"-iqm", "--"}, {"f"}},
        {{"-o", "-aNAME", "-Anone", "-K"}, {}},
        {{"-iqm", "-bx", "-H", "-l"}, {"f"}},
    };
    for (const Ok &row : ok) {
        mxtest::TempDir dir;
        auto r = mivo(row.args, a, dir.path);
        EXPECT_EQ(r.code, 0) << row.args[0] << " " << r.err;
        EXPECT_EQ(listTree(dir.path), row.want) << row.args[0];
    }
}

// Without the product's mx on PATH, the usage path prints the help that mx would have
// printed; with it, mx prints it. Neither reads standard input.
TEST(mivo, UsageWithAndWithoutMx)
{
    // The reference text comes from running the product's own mx script, so a change to the help
    // there changes what is expected here.
    auto demo = mxtest::run(
        {"/bin/sh", std::string(MX_SOURCE_DIR) + "/product/marrowdex/mx", "help", "-s", "mivo"});
    ASSERT_EQ(demo.code, 0) << demo.err;
    mxtest::TempDir none, fake;
    // Writes its arguments to mx.args beside itself and prints nothing, so empty output proves
    // that the extractor adds no text of its own. The script needs no other tool, since echo is
    // part of the shell and PATH will hold just this directory.
    mxtest::writeFile(fake / "mx", "#!/bin/sh\necho \"$*\" > \"$0.args\"\n", 0755);
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-x"}, {"-i", "-p"}}) {
        std::string shown = args.empty() ? "(none)" : args[0];
        mxtest::TempDir dir;
        // PATH is replaced by one empty directory, so no mx can be found.
        mxtest::MivoOptions o{.env = {"PATH=" + none.path}};
        auto r = mivo(args, "STDIN", dir.path, o);
        // mivo's own text is the product's, with the build named at its end.
        EXPECT_EQ(r.out, demo.out + "\nmivo " MX_VERSION " for Linux " MX_ARCH "\n") << shown;
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_EQ(r.rest, "STDIN") << shown;
        EXPECT_EQ(r.err, "") << shown;
        o.env = {"PATH=" + fake.path};
        r = mivo(args, "STDIN", dir.path, o);
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_EQ(r.rest, "STDIN") << shown;
        EXPECT_EQ(mxtest::readFile(fake / "mx.args"), "help -s mivo\n") << shown;
        // Removed after each round, or the next one could pass on a file written by the round
        // before.
        unlink((fake / "mx.args").c_str());
    }
}

// Standard input that is not an archive file: at its end, not there or not readable.
TEST(mivo, StandardInputOfOtherKinds)
{
    // The second row opens the temporary directory itself: opening it for reading works, but the
    // first read fails, so the system's own message appears in place of "unexpected end of input".
    const std::pair<const char *, const char *> rows[] = {
        {"< /dev/null", "../mivo:521: read: unexpected end of input\n"},
        {"< .", "../mivo:521: read: Is a directory\n"},
        {"<&-", "../mivo:521: read: unexpected end of input\n"},  // /dev/null in its place
    };
    for (auto [redirect, err] : rows) {
        mxtest::TempDir dir;
        // With sh -c the first argument after the script becomes $0, which hands over the
        // program's path without quoting it into the script. exec replaces the shell, so the exit
        // code is that of mivo.
        auto r = mxtest::run(
            {"/bin/sh", "-c", std::string("exec \"$0\" -iqm ") + redirect, mxtest::bin("mivo")}, "",
            dir.path);
        EXPECT_EQ(r.code, 1) << redirect;
        EXPECT_EQ(r.err, err) << redirect;
    }
}

// A read that fails where a length field would begin is no clean end of the archive. A
// socket whose receive times out makes that read fail with EAGAIN after the magic.
TEST(mivo, ReadErrorAtARecordBoundary)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // 200000 microseconds, a fifth of a second. The socket itself stays blocking, unlike the pipe
    // in NonBlockingRun; the error comes from the timeout.
    timeval tv{0, 200000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    // Ten bytes, exactly the magic, so the next read is the one for a length field.
    ASSERT_EQ(write(sv[1], "MIVO vm1.4", 10), 10);
    mxtest::TempDir dir;
    int err = -1;
    pid_t pid = spawnMivo(sv[0], dir.path, &err);
    close(sv[0]);
    std::string text = mxtest::readAll(err);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    // Kept open until mivo has ended. Closed earlier, it would give a read of 0 bytes after the
    // magic, which is a clean end with exit code 0, as the "magic only" row shows.
    close(sv[1]);
    EXPECT_EQ(mxtest::WaitStatus(status), exited(1));
    EXPECT_EQ(text, "../mivo:533: read: Resource temporarily unavailable\n");
}

TEST(mivo, RemoteIsLimitedToKeys)
{
    mxtest::TempDir dir;
    const std::string a = Archive().file("f", "x").end();
    // Set but empty is enough to switch the limit on. An argument that is no option is then
    // refused with this message instead of the usage help.
    auto r = mivo({"-iqm", "extra"}, a, dir.path, {.env = {"_MX_VIA_REMOTE="}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Remote is limited to keys.\n");
    // -B passes the limit, as it is an option, and then fails with the same message as in the
    // table.
    r = mivo({"-iqmB"}, a, dir.path, {.env = {"_MX_VIA_REMOTE=1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Unsupported.\n");
    EXPECT_EQ(listTree(dir.path), std::vector<std::string>{});
    // -K passes too; the write mode then produces nothing.
    r = mivo({"-oK"}, a, dir.path, {.env = {"_MX_VIA_REMOTE=1"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

// The shipped programs start on a machine that has none of the build's libraries: linked
// statically they need no shared library and no loader; with MX_STATIC off, only the C
// library (with its loader) and zlib, the C++ runtime being inside.
TEST(mivo, NeedsNoSharedLibraryButTheCLibraryAndZlib)
{
    // Sanitizer builds bring in shared runtimes, so the list below could not hold for them.
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "sanitized builds link the sanitizer and C++ runtimes";
    // Compared as prefixes, since the full name of the loader depends on the machine, such as
    // ld-linux-x86-64.so.2. For a static build the list is empty, so a single needed library fails
    // the test.
    const std::vector<std::string> allowed =
        MX_STATIC_LINK ? std::vector<std::string>{}
                       : std::vector<std::string>{"libc.so.6", "libz.so.1", "ld-linux"};
    for (const char *program : {"mivo", "mivo-pack", "installer"}) {
        SCOPED_TRACE(program);
        auto r = mxtest::run({"/usr/bin/readelf", "-dlW", mxtest::bin(program)});
        ASSERT_EQ(r.code, 0) << r.err;
        // readelf prints "interpreter" when a program asks for a loader. A static program must
        // lack the word and a dynamic one must have it, so the check works in both directions.
        EXPECT_EQ(r.out.find("interpreter") == std::string::npos, MX_STATIC_LINK) << r.out;
        // Visits each needed library in turn; starting at at + 1 keeps find from returning the
        // same place again.
        for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos;
             at = r.out.find("(NEEDED)", at + 1)) {
            // The library's name stands in brackets after the tag. From "[libc.so.6]" the part
            // between them is taken, which is close - open - 1 = 9 characters.
            size_t open = r.out.find('[', at), close = r.out.find(']', open);
            std::string lib = r.out.substr(open + 1, close - open - 1);
            EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                [&](const std::string &a) { return lib.rfind(a, 0) == 0; }))
                << "needs " << lib;
        }
    }
}

}  // namespace
