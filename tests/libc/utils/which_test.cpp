#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libc/utils/which.h"
#include "support/inchild.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

using mxtest::TempDir;

TEST(absolute, Table)
{
    struct Case {
        const char *path;
        int want;
    };
    constexpr Case kCases[] = {
        {"/bin/sh", 1},
        {"./x", 1},
        {"../x", 1},
        {"/", 1},
        {".", 0},
        {"..", 0},
        {"x", 0},
        {"bin/x", 0},
        {".x/y", 0},
        {"..x", 0},
        {"", 0},
    };
    for (auto [path, want] : kCases)
        EXPECT_EQ(absolute(path), want) << "path: '" << path << "'";
}

// One lookup: PATH (null: unset), the name, and the expected result (empty: none).
struct Lookup {
    const char *path;
    std::string pathValue;
    std::string exe, want;
};

// The layout every case looks at:
//   a/prog, b/prog           executables on both entries
//   a/noexec (0644), b/noexec only the second is executable
//   a/tool/ (directory), b/tool
//   a/lnk -> a/tool          a symbolic link to a directory
//   a/sub/x, cwd/sub/x       a name with a slash
//   cwd/here                 the working directory of the lookups
//   deep/.../prog            an entry too long for a file name
TEST(which, SearchesPathLikeTheShellWithoutOne)
{
    TempDir t;
    const std::string a = t / "a", b = t / "b", cwd = t / "cwd";
    for (const std::string &d : {a, b, cwd, a + "/tool", a + "/sub", cwd + "/sub"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    mxtest::writeFile(a + "/prog", "", 0755);
    mxtest::writeFile(b + "/prog", "", 0755);
    mxtest::writeFile(a + "/noexec", "", 0644);
    mxtest::writeFile(b + "/noexec", "", 0755);
    mxtest::writeFile(b + "/tool", "", 0755);
    ASSERT_EQ(symlink((a + "/tool").c_str(), (a + "/lnk").c_str()), 0);
    mxtest::writeFile(a + "/sub/x", "", 0755);
    mxtest::writeFile(cwd + "/sub/x", "", 0755);
    mxtest::writeFile(cwd + "/here", "", 0755);
    std::string deep = t.path;
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    mxtest::writeFile(deep + "/prog", "", 0755);
    const std::string sh = access("/usr/bin/sh", X_OK) == 0 ? "/usr/bin/sh" : "/bin/sh";

    const std::vector<Lookup> cases = {
        {"set", a + ":" + b, "prog", a + "/prog"},
        {"set", b + ":" + a, "prog", b + "/prog"},
        {"set", a + ":" + b, "noexec", b + "/noexec"},
        {"set", a + ":" + b, "tool", b + "/tool"},  // a directory of that name is passed over
        {"set", a + ":" + b, "lnk", a + "/lnk"},    // a link to a directory is not
        {"set", a + ":" + b, "missing", ""},
        {"set", a + ":" + b, "", ""},
        {"set", a + "/", "prog", a + "//prog"},
        {"set", a, "here", ""},
        {"set", ":" + a, "here", "./here"},
        {"set", a + "::" + b, "here", "./here"},
        {"set", a + ":.:" + b, "here", "./here"},
        {"set", a + ":", "here", ""},  // a trailing ':' adds no entry
        {"set", "", "here", "./here"},
        {"set", a, "./here", "./here"},
        {"set", a, "../cwd/here", "../cwd/here"},
        {"set", a, b + "/prog", b + "/prog"},
        {"set", a, "./prog", a + "/./prog"},  // not here, so searched like any other name
        {"set", a, "sub/x", a + "/sub/x"},    // never relative to the working directory
        {"set", deep + ":" + b, "prog", b + "/prog"},
        {nullptr, "", "here", ""},  // no PATH: never the working directory
        {nullptr, "", "sh", sh},
    };
    auto r = mxtest::inChild([&] {
        if (chdir(cwd.c_str()) != 0)
            return 2;
        int bad = 0;
        for (const Lookup &c : cases) {
            if (c.path)
                setenv("PATH", c.pathValue.c_str(), 1);
            else
                unsetenv("PATH");
            char *got = which(c.exe.c_str());
            std::string g = got ? got : "";
            if (g != c.want) {
                fprintf(stderr, "PATH=%s which(%s): got '%s', want '%s'\n",
                    c.path ? c.pathValue.c_str() : "(unset)", c.exe.c_str(), g.c_str(),
                    c.want.c_str());
                bad = 1;
            }
            free(got);
        }
        return bad;
    });
    EXPECT_EQ(r.status, mxtest::exited(0)) << r.err;
}

}  // namespace
