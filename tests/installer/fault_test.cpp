// The installer when its temporary base fails it: not writable, or too small for the
// payload or for the product tree. Each run stops with status 1 and a message that names
// what failed, starts no hand-over and leaves no temporary directory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/inchild.h"
#include "support/installerrun.h"
#include "support/testutil.h"

namespace {

// The environment of every run: PATH a tool folder of the test's own and TMPDIR a base it
// made, added by each test.
std::vector<std::string> environment(const std::string &tools)
{
    return {"PATH=" + mxtest::makeToolFolder(tools), "MX_NOLINKS=1", "DISPLAY", "MX_SAVE_INSTALL",
        "TMPDIR"};
}

// s as a regular expression that matches exactly s.
std::string literally(const std::string &s)
{
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A temporary base the installer may not write: mode 0555, and as root the installer runs
// as nobody, from a copy that nobody can reach.
TEST(installerFault, TemporaryBaseNotWritable)
{
    mxtest::TempDir base, dest, tools;
    chmod(base.path.c_str(), 0555);
    std::optional<mxtest::NobodyCopies> copy;
    std::vector<std::string> argv = {mxtest::bin("demo-installer"), dest / "inst"};
    if (mxtest::isRoot()) {
        copy.emplace(std::vector<std::string>{"demo-installer"});
        if (!copy->why.empty())
            GTEST_SKIP() << copy->why;
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            (*copy)("demo-installer"), dest / "inst"};
    }
    std::vector<std::string> env = environment(tools / "path");
    env.push_back("TMPDIR=" + base.path);
    auto r = mxtest::run(argv, "", dest.path, env);
    if (copy && (r.code == 126 || r.code == 127))
        GTEST_SKIP() << "cannot run the installer as nobody here: " << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("extractor:171: " + literally(base.path) +
                                                    "/mxsetup[0-9]+: Permission denied\n")))
        << r.err;
    EXPECT_EQ(mxtest::listTree(base.path), std::vector<std::string>{});
    EXPECT_EQ(mxtest::listTree(dest.path), std::vector<std::string>{});
}

// As root, the temporary base is a tmpfs mounted in a private mount namespace with the
// given options; it disappears with the run, so its contents are listed from inside.
TEST(installerFault, TemporaryBaseMountedBadly)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    mxtest::TempDir base, dest, tools;
    const std::vector<std::string> env = environment(tools / "path");
    auto probe = mxtest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs -o size=64k tmpfs \"$0\"", base.path},
        "", base.path, env);
    if (probe.code != 0)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << probe.err;

    const std::string tmp = literally(base.path) + "/mxsetup[0-9]+";
    struct Row {
        const char *name;
        std::string options;
        std::string err;  // a pattern for the last lines of the installer's own output
    } rows[] = {
        {"read-only", "ro", "extractor:171: " + tmp + ": Read-only file system\n"},
        // Less than the compressed extractor of any build, a dynamic one too.
        {"no room for the extractor", "size=16k",
            "extractor:426: " + tmp + "/mivo.exe.zz: No space left on device\n"},
        // Enough inodes for both members, but not for the product tree as well. mivo has
        // said why; the installer adds its status, not an errno left from elsewhere.
        {"no inodes for the tree", "nr_inodes=8",
            "\\.\\./mivo:[0-9]+: marrowdex/[^:]+: No space left on device\n"
            "(\\.\\./mivo:802: [^\n]*\n)?extractor:202: mivo: exited with status 1\n"},
    };
    for (const Row &row : rows) {
        auto r =
            mxtest::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                            "mount -t tmpfs -o \"$3\" tmpfs \"$1\" || exit 99; "
                            "TMPDIR=\"$1\" \"$0\" \"$2\"; echo \"status $?\"; ls -A \"$1\"",
                            mxtest::bin("demo-installer"), base.path, dest / "inst", row.options},
                "", dest.path, env);
        // nothing of the run is left on the base, however far it got
        EXPECT_EQ(r.out, "status 1\n") << row.name << ": " << r.err;
        EXPECT_TRUE(std::regex_search(r.err,
            std::regex("^Please wait while we unpack in " + tmp + " \\.\\.\\.\n(.|\n)*" + row.err)))
            << row.name << ": " << r.err;
        EXPECT_EQ(mxtest::listTree(dest.path), std::vector<std::string>{}) << row.name;
    }
    EXPECT_EQ(mxtest::listTree(base.path), std::vector<std::string>{});
}

}  // namespace
