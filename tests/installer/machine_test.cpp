// The installer's suite never touches the machine it runs on. In a private mount namespace
// whose /usr/bin and /usr/local/bin are overlays, each holding an mx linked into an
// installation, the suite's runs all pass, and that mx and its installation are left
// exactly as they were: no run finds them on a PATH of the system's, or upgrades them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/installerrun.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Every entry below dir by its relative name: its type and mode, and a file's contents or
// a link's target.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        struct stat st;
        lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            what += mxtest::readFile(e.path().string());
        out[name] = what;
    }
    return out;
}

// Mounts the overlays ($0 is a folder of the test's, $1 the installation), links mx in
// both bin folders to the installation, runs each of the suite's programs with TMPDIR a
// folder of the test's, then prints where both links lead.
constexpr char kScript[] = R"(w=$0 inst=$1
shift
mount --make-rprivate / && mount -t tmpfs tmpfs "$w" || exit 77
for d in /usr/bin /usr/local/bin; do
	n=${d#/usr/}; n=${n%/bin}
	mkdir "$w/up-$n" "$w/work-$n" || exit 1
	mount -t overlay overlay -o "lowerdir=$d,upperdir=$w/up-$n,workdir=$w/work-$n" "$d" || exit 78
	ln -sf "$inst/mx" "$d/mx" || exit 1
done
mkdir "$w/tmp" || exit 1
status=0
for program; do
	TMPDIR=$w/tmp "$program" --gtest_brief=1 || { echo "failed: $program"; status=1; }
done
readlink /usr/bin/mx /usr/local/bin/mx
exit $status
)";

TEST(installerMachine, TheSuiteLeavesAnInstalledMxAlone)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting over /usr/bin in a private mount namespace needs root";
    if (!fs::is_directory("/usr/local/bin"))
        GTEST_SKIP() << "there is no /usr/local/bin to lay an overlay on";
    mxtest::TempDir t;
    const std::string inst = t / "marrowdex", work = t / "mounts";
    fs::copy(std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex", inst,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Unlike the suite's own product in every file, so that any copy over it shows.
    mxtest::writeFile(inst + "/mx", mxtest::readFile(inst + "/mx") + "# the installed one\n", 0755);
    mxtest::writeFile(inst + "/version", "installed version 1.0\n");
    mxtest::writeFile(inst + "/config", "the installation's own configuration\n");
    fs::create_directory(work);
    // The suite runs some programs as nobody, from copies below its TMPDIR.
    fs::permissions(t.path, fs::perms(0755));
    const auto before = snapshot(inst);

    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", kScript, work, inst};
    for (const char *program :
        {"installer_extractor_test", "installer_hostile_test", "installer_fault_test"})
        argv.push_back(mxtest::bin(program));
    auto r = mxtest::run(argv, "", t.path,
        {"PATH=" + mxtest::makeToolFolder(t / "path"), "TMPDIR=" + t.path, "MXTEST_LOG"});
    if (r.code == 77 || r.code == 78)
        GTEST_SKIP() << (r.code == 77 ? "no private mount namespace with a tmpfs here: "
                                      : "no overlay on a system bin folder here: ")
                     << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(inst + "/mx\n" + inst + "/mx\n"), std::string::npos)
        << "both links must still lead to the installation: " << r.out;
    const auto after = snapshot(inst);
    std::vector<std::string> changed;
    for (const auto &[name, what] : before)
        if (!after.count(name) || after.at(name) != what)
            changed.push_back(name);
    for (const auto &[name, what] : after)
        if (!before.count(name))
            changed.push_back(name);
    EXPECT_EQ(changed, std::vector<std::string>{}) << "the installation changed";
}

}  // namespace
