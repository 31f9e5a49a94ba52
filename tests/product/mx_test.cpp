// The demo product's mx, reached as a user reaches it: through the installer built for the
// demo product. When the destination is not empty, what mx advises must be something the
// installer can do; the test does exactly what the advice says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testutil.h"

using mxtest::readFile;
using mxtest::TempDir;

namespace {

// A directory whose ./installer is the one built for the demo product, whatever product
// the build's own installer carries.
const std::string &installerDir()
{
    static TempDir dir;
    static bool made =
        symlink(mxtest::bin("demo-installer").c_str(), (dir / "installer").c_str()) == 0;
    EXPECT_TRUE(made) << "cannot link the demo installer";
    return dir.path;
}

// Runs command through the shell in the installer's directory, as a user who follows the
// advice would, with a clean PATH, a fresh TMPDIR and no links into /usr/bin.
mxtest::RunResult shell(const std::string &command, const TempDir &tmp)
{
    return mxtest::run({"/bin/sh", "-c", command}, "", installerDir(),
        {"PATH=" + mxtest::toolPath(), "TMPDIR=" + tmp.path, "MX_NOLINKS=1", "MX_SAVE_INSTALL",
            "DISPLAY"});
}

mxtest::RunResult install(const std::string &dest, const TempDir &tmp)
{
    return shell("./installer '" + dest + "'", tmp);
}

// The indented command line of mx's advice, or "" when it gives none.
std::string advisedCommand(const std::string &err)
{
    size_t at = err.find("\n    PATH=");
    if (at == std::string::npos)
        return "";
    at += 5;
    return err.substr(at, err.find('\n', at) - at);
}

TEST(mxInstall, AdviceOnAnInstallationUpgradesIt)
{
    TempDir tmp, root;
    const std::string dest = root / "mx";
    auto first = install(dest, tmp);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string version = readFile(dest + "/version");
    mxtest::writeFile(dest + "/version", "old\n");
    mxtest::writeFile(dest + "/notes", "mine\n");

    auto again = install(dest, tmp);
    EXPECT_NE(again.code, 0);
    EXPECT_NE(again.err.find(dest + " already holds Marrowdex"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("install with -u"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(dest + "/version"), "old\n") << "refused, yet installed";

    std::string advice = advisedCommand(again.err);
    ASSERT_EQ(advice, "PATH=" + dest + ":$PATH ./installer -u") << again.err;
    auto upgrade = shell(advice, tmp);
    EXPECT_EQ(upgrade.code, 0) << upgrade.err;
    EXPECT_NE(upgrade.err.find("Installing Marrowdex in " + dest), std::string::npos)
        << upgrade.err;
    EXPECT_EQ(readFile(dest + "/version"), version);
    EXPECT_EQ(readFile(dest + "/notes"), "mine\n");
}

TEST(mxInstall, OtherFilesAreNotOfferedAnUpgrade)
{
    TempDir tmp, root;
    const std::string dest = root / "data";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    mxtest::writeFile(dest + "/notes", "mine\n");

    auto r = install(dest, tmp);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(dest + " holds other files; install into an empty or new directory"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("-u"), std::string::npos) << "an upgrade of what? " << r.err;
    EXPECT_EQ(mxtest::listTree(dest), std::vector<std::string>{"notes"});

    auto fresh = install(root / "new", tmp);
    EXPECT_EQ(fresh.code, 0) << fresh.err;
}

// installer(1)'s way to look at the payload: keep the temporary directory, give the
// installer no terminal so that nothing is installed, then list the archive.
TEST(mxInstalltool, PayloadCanBeListedWithoutInstalling)
{
    TempDir tmp;
    auto r = shell("MX_SAVE_INSTALL=1 ./installer < /dev/null", tmp);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("there is no terminal"), std::string::npos) << r.err;
    auto kept = mxtest::listTree(tmp.path);
    ASSERT_FALSE(kept.empty());
    const std::string dir = tmp / kept.front();
    EXPECT_EQ(kept.front().rfind("mxsetup", 0), 0u) << kept.front();
    auto list = mxtest::run({dir + "/mivo.exe", "-pm"}, readFile(dir + "/mivoball"), dir);
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.err.find("marrowdex/mx\n"), std::string::npos) << list.err;
}

}  // namespace
