/*
 * Gives each installer test a directory tree of its own and an environment that points into it.
 * The constructor only works out the paths; SetUp makes the folders, so it has to run before a
 * test uses them.
 */
#include "installerrun.h"

#include <unistd.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace mxtest {

// Members are set in declaration order, so t exists before root, and root before the paths built
// from it.
InstallerRun::InstallerRun()
    : root(fs::canonical(t.path).string()), tmp(root + "/tmp"), start(root + "/start"),
      log(root + "/log"), path(root + "/path")
{
}

void InstallerRun::SetUp()
{
    fs::create_directory(tmp);
    fs::create_directory(start);
    makeToolFolder(path);
}

std::string makeToolFolder(const std::string &dir, const std::vector<std::string> &tools)
{
    fs::create_directories(dir);
    for (const std::string &tool : tools)
        for (const char *system : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
            const std::string found = system + tool;
            if (access(found.c_str(), X_OK) == 0) {
                // The first folder that has the tool wins, and a tool found nowhere is left out
                // silently. A link that already exists makes this throw, so tools must not repeat
                // a name.
                fs::create_symlink(found, dir + "/" + tool);
                break;
            }
        }
    return dir;
}

std::vector<std::string> InstallerRun::env(const std::vector<std::string> &extra) const
{
    return changedEnv({"PATH=" + path, "TMPDIR=" + tmp, "MXTEST_LOG=" + log}, extra);
}

std::string announced(const std::string &err)
{
    static const std::regex wait("Please wait while we unpack in (.*) \\.\\.\\.\n");
    std::smatch m;
    return std::regex_search(err, m, wait) ? m[1].str() : "";
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

}  // namespace mxtest
