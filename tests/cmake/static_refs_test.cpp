// The check after every shipped program's link: a call of a function that needs shared
// libraries at run time fails it and removes the program; a program without one passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

struct Probe {
    const char *name, *calls;  // calls: what the failure names, null when it passes
};

class StaticRefs : public testing::TestWithParam<Probe> {};

TEST_P(StaticRefs, FailsOnlyOnACallThatNeedsSharedLibraries)
{
    const Probe &p = GetParam();
    mxtest::TempDir t;
    const std::string program = t.path + "/probe";
    fs::copy_file(mxtest::bin(std::string("mx-refs-") + p.name), program);
    auto r = mxtest::run(
        {MX_CMAKE, "-DMAP=" MX_TESTS_BUILD_DIR "/mx-refs-" + std::string(p.name) + ".map",
            "-DPROGRAM=" + program, "-P", MX_SOURCE_DIR "/cmake/static-refs.cmake"});
    if (!p.calls) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(fs::exists(program));
        return;
    }
    EXPECT_NE(r.code, 0);
    EXPECT_NE(
        r.err.find("calls what needs shared libraries at run time: " + std::string(p.calls) + " ("),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(program)) << "a program that fails the check is removed";
}

INSTANTIATE_TEST_SUITE_P(Probes, StaticRefs,
    testing::Values(Probe{"none", nullptr}, Probe{"getpwnam", "getpwnam"},
        Probe{"dlopen", "dlopen"}, Probe{"iconv_open", "iconv_open"}),
    [](const testing::TestParamInfo<Probe> &i) { return std::string(i.param.name); });

}  // namespace
