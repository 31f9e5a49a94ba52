// The archive writer, checked byte for byte against the archive builder and by handing its
// output to the extractor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "mx_version.h"
#include "support/archive.h"
#include "support/inchild.h"
#include "support/testutil.h"

using mxtest::Archive;

namespace {

mxtest::RunResult pack(
    const std::vector<std::string> &args, const std::string &dir, const std::string &input = "")
{
    std::vector<std::string> argv = {mxtest::bin("mivo-pack")};
    argv.insert(argv.end(), args.begin(), args.end());
    return mxtest::run(argv, input, dir);
}

struct stat statOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A tree of every kind the format carries: files in the byte order "a-b" < "a/..." that
// a walk by directory would get wrong, an empty file, links and a second name of a file.
void makeSample(const mxtest::TempDir &src)
{
    mkdir((src / "a").c_str(), 0755);
    mkdir((src / "a/deep").c_str(), 0700);
    mxtest::writeFile(src / "a-b", "1", 0644);
    mxtest::writeFile(src / "a/x", "22", 0755);
    mxtest::writeFile(src / "a/deep/empty", "", 0600);
    ASSERT_EQ(chmod((src / "a/x").c_str(), 0775), 0);
    ASSERT_EQ(symlink("deep/empty", (src / "a/l").c_str()), 0);
    ASSERT_EQ(link((src / "a/x").c_str(), (src / "z").c_str()), 0);
}

TEST(mivoPack, WritesPathsInByteOrder)
{
    mxtest::TempDir src;
    makeSample(src);
    const std::string want = Archive()
                                 .file("a-b", "1", 0644)
                                 .file("a/deep/empty", "", 0600)
                                 .symlink("a/l", "deep/empty", 0777)
                                 .file("a/x", "22", 0775)
                                 .hardlink("z", "a/x", 0775)
                                 .end();
    auto r = pack({"a", "a-b", "z"}, src.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Archive()
                         .file("a/deep/empty", "", 0600)
                         .symlink("a/l", "deep/empty", 0777)
                         .file("a/x", "22", 0775)
                         .file("a-b", "1", 0644)
                         .hardlink("z", "a/x", 0775)
                         .end()
                         .bytes());
    r = pack({"."}, src.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
    r = pack(
        {}, src.path, "a-b\na/\nz\n");  // names on standard input; a repeated name adds nothing
    EXPECT_EQ(r.code, 0) << r.err;
    auto again = pack({"a-b", "a", "z", "a-b"}, src.path);
    EXPECT_EQ(r.out, again.out);

    r = pack({"-p", "a-b", "z", "a/l"}, src.path);
    EXPECT_EQ(r.out, Archive(false)
                         .file("a-b", "1")
                         .file("z", "22")
                         .symlink("a/l", "deep/empty", 0777)
                         .end()
                         .bytes());
}

TEST(mivoPack, RoundTripThroughMivo)
{
    mxtest::TempDir src, dst, plain;
    makeSample(src);
    mxtest::writeFile(src / "a/deep/big", std::string(1 << 20, 'b') + "end", 0666);
    ASSERT_EQ(chmod((src / "a/deep/big").c_str(), 0666), 0);
    auto r = mxtest::run({"/bin/sh", "-c", "cd \"$2\" && \"$0\" $3 . | (cd \"$4\" && \"$1\" $5)",
        mxtest::bin("mivo-pack"), mxtest::bin("mivo"), src.path, "", dst.path, "-iqm"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *name : {"a-b", "a/x", "a/deep/empty", "a/deep/big"}) {
        EXPECT_EQ(mxtest::readFile(dst / name), mxtest::readFile(src / name)) << name;
        EXPECT_EQ(statOf(dst / name).st_mode, statOf(src / name).st_mode) << name;
    }
    char target[64] = {};
    EXPECT_GT(readlink((dst / "a/l").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "deep/empty");
    EXPECT_EQ(statOf(dst / "z").st_ino, statOf(dst / "a/x").st_ino);

    r = mxtest::run({"/bin/sh", "-c", "cd \"$2\" && \"$0\" $3 . | (cd \"$4\" && \"$1\" $5)",
        mxtest::bin("mivo-pack"), mxtest::bin("mivo"), src.path, "-p", plain.path, "-iq"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(statOf(plain / "a/x").st_mode & 07777, 0444u);
    EXPECT_EQ(mxtest::readFile(plain / "a/deep/big"), mxtest::readFile(src / "a/deep/big"));
}

// Every spelling of a name gives the same archive, in which it appears once, and that
// archive extracts.
TEST(mivoPack, CleansTheNamesItIsGiven)
{
    mxtest::TempDir src;
    makeSample(src);
    const std::string once = pack({"a", "a-b"}, src.path).out;
    const std::vector<std::string> spellings[] = {
        {"a", "./a", "a-b"},
        {"./a/", "a-b", "a//"},
        {"a/.", ".//a-b", "a", "./a-b/"},
    };
    for (const auto &names : spellings) {
        auto r = pack(names, src.path);
        EXPECT_EQ(r.code, 0) << names[1] << ": " << r.err;
        EXPECT_EQ(r.out, once) << names[1];
        mxtest::TempDir dst;
        auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
        EXPECT_EQ(x.code, 0) << names[1] << ": " << x.err;
    }
    EXPECT_EQ(pack({"./a/deep/empty"}, src.path).out,
        Archive().file("a/deep/empty", "", 0600).end().bytes());
    EXPECT_EQ(pack({"./"}, src.path).out, pack({"."}, src.path).out);
}

TEST(mivoPack, RefusesNamesOutsideItsDirectory)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    for (const char *name : {"/etc", "../f", "a/../f", ".."}) {
        auto r = pack({"f", name}, src.path);
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find(std::string("refusing ") + name), std::string::npos) << r.err;
    }
}

// The stream ends with the error record of the reason, which mivo reports as its status.
TEST(mivoPack, GivesUpWithAnErrorRecord)
{
    mxtest::TempDir src;
    mxtest::writeFile(src / "f", "x");
    auto r = pack({"f", "missing"}, src.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, Archive().file("f", "x", 0644).error(2).bytes());
    EXPECT_EQ(r.err, "mivo-pack: missing: No such file or directory\n");

    // A file of the process file system reads longer than its status says; the record then
    // carries a checksum that cannot match, so that no reader keeps the file.
    r = pack({"stat"}, "/proc/self");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mivo-pack: stat: file changed size\n");
    EXPECT_EQ(r.out, Archive().file("stat", "", 0444).checksum("0000000001").error(5).bytes());
    mxtest::TempDir dst;
    auto x = mxtest::run({mxtest::bin("mivo"), "-iqm"}, r.out, dst.path);
    EXPECT_EQ(x.code, 1);
    EXPECT_EQ(x.err, "Checksum mismatch 0:1 for stat\n");
}

// Root reads every file, so as root the writer runs as nobody, from a copy nobody can reach.
TEST(mivoPack, UnreadableFile)
{
    std::optional<mxtest::NobodyCopies> copy;
    std::string program = mxtest::bin("mivo-pack");
    if (mxtest::isRoot()) {
        copy.emplace(std::vector<std::string>{"mivo-pack"});
        if (!copy->why.empty())
            GTEST_SKIP() << copy->why;
        program = (*copy)("mivo-pack");
    }
    mxtest::TempDir src;
    ASSERT_EQ(chmod(src.path.c_str(), 0755), 0);
    mxtest::writeFile(src / "secret", "x", 0);
    auto c = mxtest::inChild(
        [&] {
            auto r = mxtest::run({program, "secret"}, "", src.path);
            if (r.code == 1 && r.out == Archive().error(4).bytes() &&
                r.err == "mivo-pack: secret: Permission denied\n")
                return 0;
            fprintf(stderr, "exit %d, stderr: %s", r.code, r.err.c_str());
            return 1;
        },
        {.asNobody = true});
    EXPECT_EQ(c.code, 0) << c.err;
}

// --version names the build, set once for every program; alone it is no name to pack.
TEST(mivoPack, VersionNamesTheBuild)
{
    mxtest::TempDir dir;
    auto r = mxtest::run({mxtest::bin("mivo-pack"), "--version"}, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "mivo-pack " MX_VERSION " for Linux " MX_ARCH "\n");
    EXPECT_EQ(r.err, "");
}

TEST(mivoPack, InstallPutsBothProgramsInBin)
{
    mxtest::TempDir prefix;
    auto r =
        mxtest::run({"/usr/bin/env", "cmake", "--install", MX_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *p : {"bin/mivo", "bin/mivo-pack"})
        EXPECT_EQ(access((prefix / p).c_str(), X_OK), 0) << p;
    // the installer is built for one product tree, to be shipped, not installed
    EXPECT_NE(access((prefix / "bin/installer").c_str(), F_OK), 0);
}

}  // namespace
