// The extractor's runner: what mivo gets of the test process, and the descriptors a case
// closes for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/archive.h"
#include "support/mivo.h"
#include "support/testutil.h"

namespace {

// The test's own open descriptors do not reach mivo; those a case closes are closed.
TEST(mivoRunner, GivesMivoOnlyItsStandardDescriptors)
{
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // not closed on exec
    mxtest::TempDir dir, notes;
    auto listFds = [&] {
        std::string fds;
        for (const auto fd : mxtest::openFds())
            fds += std::to_string(fd) + " ";
        mxtest::writeFile(notes / "fds", fds);
        return std::string();
    };
    auto r = mxtest::mivo({"-iqme"}, mxtest::Archive().file("f", "x").symlink("l", "f").end(),
        dir.path, {.prep = listFds, .closed = {1}});
    close(leak[0]);
    close(leak[1]);
    EXPECT_EQ(mxtest::readFile(notes / "fds"), "0 1 2 ");  // before 1 is closed
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Bad file descriptor"), std::string::npos) << r.err;
}

}  // namespace
