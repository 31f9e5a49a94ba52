/*
 * Resolves a fresh directory to its real name, derives the other paths from it in member order,
 * and leaves making tmp and start to SetUp.
 */
#include "installerrun.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace mxtest {

InstallerRun::InstallerRun()
    : root(fs::canonical(t.path).string()), tmp(root + "/tmp"), start(root + "/start"),
      log(root + "/log")
{
}

void InstallerRun::SetUp()
{
    fs::create_directory(tmp);
    fs::create_directory(start);
}

std::vector<std::string> InstallerRun::env(const std::vector<std::string> &extra) const
{
    return changedEnv({"PATH=" + kCallerPath, "TMPDIR=" + tmp, "MXTEST_LOG=" + log}, extra);
}

}  // namespace mxtest
