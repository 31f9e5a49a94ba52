#ifndef MX_TESTS_SUPPORT_INSTALLERRUN_H
#define MX_TESTS_SUPPORT_INSTALLERRUN_H
// The set-up shared by the tests that run test-installer: a fresh directory for each test
// and an environment built from scratch, so that nothing of the test process leaks in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

// The PATH of the installer's caller.
inline const std::string kCallerPath = "/usr/bin:/bin";

// root is a fresh directory by its real name, holding the temporary base tmp and the start
// directory start (both made in SetUp) and the file log where test-installer's mx records
// its calls.
struct InstallerRun : testing::Test {
    TempDir t;
    std::string root, tmp, start, log;

    InstallerRun();
    void SetUp() override;

    // The environment of a run: PATH kCallerPath, TMPDIR tmp and MXTEST_LOG log, with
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
