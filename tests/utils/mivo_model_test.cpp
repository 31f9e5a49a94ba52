// List mode judges an archive against the model of what extraction would make
// (utils/mivo_model). Run from outside, mivo -p must end as mivo -i does in an empty
// directory: the same status and the same lines.
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "support/archive.h"
#include "support/mivo.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace {

using mxtest::Archive;

// Links l1..ln, each target naming the link before it as often as fits, l0 being ".", so
// that a lookup of ln that counted only how deeply links nest would follow about 333^n
// of them; then a file record over ln.
std::string linkStorm(int levels)
{
    Archive a;
    a.symlink("l0", ".");
    for (int i = 1; i <= levels; i++) {
        const std::string prev = "l" + std::to_string(i - 1);
        std::string target = prev;
        while (target.size() + 1 + prev.size() <= 1000)
            target += "/" + prev;
        a.symlink("l" + std::to_string(i), target);
    }
    return a.file("l" + std::to_string(levels), "x").end();
}

struct Case {
    const char *what;
    std::string archive;
};

TEST(mivoModel, ListEndsAsExtractionDoes)
{
    const std::string longName(300, 'n');
    const Case cases[] = {
        {"every link of one lookup counts, 2 levels", linkStorm(2)},
        {"every link of one lookup counts, 4 levels", linkStorm(4)},
        {"a file named ./", Archive().file("./", "x").end()},
        {"a file named a/", Archive().file("a/", "x").end()},
        {"a file named d/ over a directory", Archive().file("d/f", "x").file("d/", "x").end()},
        {"an over-long name/", Archive().file(longName + "/", "x").end()},
        {"an over-long name/.", Archive().file(longName + "/.", "x").end()},
        {"a link named a/", Archive().symlink("a/", "t").end()},
        {"a link named ./", Archive().symlink("./", "t").end()},
    };
    for (const Case &c : cases) {
        mxtest::TempDir disk, model;
        // A CPU limit, so that a model that runs away fails the case instead of the suite.
        const mxtest::MivoOptions limited{.prep = mxtest::limit(RLIMIT_CPU, 5)};
        auto extracted = mxtest::mivo({"-iqm"}, c.archive, disk.path, limited);
        auto start = std::chrono::steady_clock::now();
        auto listed = mxtest::mivo({"-pqm"}, c.archive, model.path, limited);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(listed.status, extracted.status) << c.what;
        EXPECT_EQ(listed.err, extracted.err) << c.what;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
        EXPECT_EQ(mxtest::listTree(model.path).size(), 0u) << c.what;
    }
}

}  // namespace
