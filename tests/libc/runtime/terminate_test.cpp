// The shipped programs' terminate handler: an exception that nothing catches is named by its
// what() text, or as an exception when it has none, and the program dies by SIGABRT.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
