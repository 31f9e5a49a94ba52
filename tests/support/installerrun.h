#ifndef MX_TESTS_SUPPORT_INSTALLERRUN_H
#define MX_TESTS_SUPPORT_INSTALLERRUN_H
// The set-up shared by the tests that run test-installer: a fresh directory for each test
// and an environment built from scratch, so that nothing of the test process leaks in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

// The tools that the installer's tests name: what the stand-in products' mx and the
// demo product's run, and the tests' own shell lines.
inline const std::vector<std::string> kTools = {"sh", "cat", "chmod", "cp", "dirname", "ln", "ls",
    "mkdir", "mount", "readlink", "rm", "sed", "sleep"};

// Makes dir, a folder of the test's own, hold a link to each of tools as the system has
// it, and returns dir. It is all that the PATH of an installer run names: never a system
// bin folder, where an installed mx would be found and upgraded.
std::string makeToolFolder(const std::string &dir, const std::vector<std::string> &tools = kTools);

// root is a fresh directory by its real name, holding the temporary base tmp, the start
// directory start and the tool folder path (all made in SetUp), and the file log where
// test-installer's mx records its calls. path is the PATH of the installer's caller.
struct InstallerRun : testing::Test {
    TempDir t;
    std::string root, tmp, start, log, path;

    InstallerRun();
    void SetUp() override;

    // The environment of a run: PATH path, TMPDIR tmp and MXTEST_LOG log, with
    // extra applied as changedEnv does.
    std::vector<std::string> env(const std::vector<std::string> &extra) const;
};

// The temporary directory that an installer's standard error announced ("Please wait
// while we unpack in DIR ..."), or "" when it announced none.
std::string announced(const std::string &err);

// The names in dir, in no particular order.
std::vector<std::string> entries(const std::string &dir);

}  // namespace mxtest

#endif
