// A thousand rounds of the shell-free process calls, succeeding and failing: afterwards the
// process holds exactly the descriptors it held before, its descriptors 0 to 2 are the same
// files, and no child is left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libc/utils/system.h"
#include "support/proccheck.h"
#include "support/testutil.h"

namespace {

TEST(systemFds, AThousandRoundsLeaveNothingOpen)
{
    mxtest::TempDir dir;
    const std::string out = dir / "out";
    const std::string pipeline = "echo a b | cat > '" + out + "'";
    const std::string fromFile = "cat < '" + out + "'";
    mxtest::writeFile(out, "a b\n");
    const std::vector<int> before = mxtest::openFds();
    const std::string std = mxtest::stdFdsIdentity();

    // One call a round, in turn: streams both ways, a pipeline, and every fifth round a
    // command that is refused or only half started, which must clean up as completely.
    struct Broken {
        bool popen;
        const char *cmd;
    };
    const Broken broken[] = {{false, "echo x | no-such-program-here | cat"},
                             {false, "cat < no-such-file-here"},
                             {false, "false"},
                             {true, "no-such-program-here"},
                             {true, "echo x | no-such-program-here"}};
    int failures = 0;
    for (int i = 0; i < 1000 && !failures; i++) {
        char line[64] = "";
        FILE *f;
        switch (i % 5) {
        case 0:
        case 1:
            f = safe_popen(i % 5 ? fromFile.c_str() : "echo x", "r");
            if (!f || !fgets(line, sizeof line, f) || safe_pclose(f) != 0) failures++;
            break;
        case 2:
            f = safe_popen("cat > /dev/null", "w");
            if (!f || fputs("data\n", f) < 0 || safe_pclose(f) != 0) failures++;
            break;
        case 3:
            if (safe_system(pipeline.c_str()) != 0) failures++;
            break;
        default: {
            const Broken &b = broken[i / 5 % 5];
            if (b.popen ? safe_popen(b.cmd, "r") != nullptr : safe_system(b.cmd) == 0) failures++;
        }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mxtest::readFile(out), "a b\n");
    EXPECT_EQ(mxtest::openFds(), before);
    EXPECT_EQ(mxtest::stdFdsIdentity(), std);
    EXPECT_EQ(mxtest::leftoverChildren(), 0);
}

}  // namespace
