// The shipped programs' terminate handler: an exception that nothing catches is named by its
// what() text, or as an exception when it has none, and the program dies by SIGABRT; but
// one that says memory ran out ends it as xalloc does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/memlimit.h"
#include "support/testutil.h"

namespace {

TEST(terminateHandler, NamesTheUncaughtExceptionAndAborts)
{
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"no room left"},
            "terminate called after throwing an exception\n  what():  no room left\n"},
        {{}, "terminate called after throwing an exception\n"},
    };
    for (const auto &[args, want] : rows) {
        std::vector<std::string> argv = {mxtest::bin("mx-throw-probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = mxtest::run(argv);
        EXPECT_EQ(r.status, mxtest::killedBy(SIGABRT));
        EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    }
}

// An allocation of the C++ runtime, and a thread whose stack cannot be mapped: status 1,
// xalloc's one line, no abort and so no core.
TEST(terminateHandler, EndsAnExhaustedHeapAsXallocDoes)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "an address space limit means nothing under AddressSanitizer";
    const std::pair<std::string, std::string> rows[] = {
        {"heap", "utils/xalloc:16: out of memory\n"},
        {"thread", "utils/xalloc:17: out of memory\n"},
    };
    for (const auto &[what, want] : rows) {
        auto r = mxtest::run({mxtest::bin("mx-throw-probe"), what});
        EXPECT_EQ(r.status, mxtest::exited(1)) << what;
        EXPECT_EQ(r.err, want) << what;
    }
}

}  // namespace
