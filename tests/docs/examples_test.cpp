// The examples of the README and the manual pages, as a reader pastes them: every block
// is either run here, in a temporary directory with its placeholders filled in, or named
// as one that is checked by reading (it builds the project or installs into the system).
// A block that is in neither list fails the test, so no new example goes untried.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/inchild.h"
#include "support/testutil.h"

namespace {

const std::string kSource = MX_SOURCE_DIR;

// The README's code blocks: runs of lines indented by four spaces.
std::vector<std::string> markdownBlocks(const std::string &text)
{
    std::vector<std::string> blocks;
    std::string block;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty())
        blocks.push_back(block);
    return blocks;
}

// A page's unfilled blocks (.nf to .fi), with the escapes the pages use turned into the
// characters a reader sees.
std::vector<std::string> roffBlocks(const std::string &text)
{
    std::vector<std::string> blocks;
    std::string block;
    bool in = false;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        if (line == ".nf") {
            in = true;
        } else if (line == ".fi") {
            blocks.push_back(block);
            block.clear();
            in = false;
        } else if (in) {
            for (auto [from, to] : {std::pair{"\\-", "-"}, {"\\&", ""}, {"\\(aq", "'"}})
                for (size_t at; (at = line.find(from)) != std::string::npos;)
                    line.replace(at, strlen(from), to);
            block += line + "\n";
        }
    }
    return blocks;
}

std::vector<std::string> blocksOf(const std::string &doc)
{
    std::string text = mxtest::readFile(kSource + "/" + doc);
    return doc.ends_with(".md") ? markdownBlocks(text) : roffBlocks(text);
}

// The directory an example runs in, laid out as the example expects: what setup adds.
struct Place {
    mxtest::TempDir t;
    std::string dir = t / "work";
    Place() { mkdir(dir.c_str(), 0755); }
    void link(const std::string &target, const std::string &name)
    {
        ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
    }
    void pack(const std::string &archive)
    {
        auto r = mxtest::run({mxtest::bin("mivo-pack"), "marrowdex"}, "", kSource + "/product");
        ASSERT_EQ(r.code, 0) << r.err;
        mxtest::writeFile(dir + "/" + archive, r.out);
    }
    void install(const std::string &dest)
    {
        auto r = mxtest::run({dir + "/installer", dest}, "", dir,
            {"MX_NOLINKS=1", "TMPDIR=" + t.path, "PATH=" + mxtest::toolPath()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
};

struct Example {
    const char *name;
    const char *doc;
    const char *text;  // the block as the reader sees it
    // Lays out the directory; empty for a block that is checked by reading only (it builds
    // the whole project).
    std::function<void(Place &)> setup = {};
    // Placeholders of the text and what the test puts in their place (the directory the
    // example runs in is "WORK").
    std::vector<std::pair<std::string, std::string>> fill = {};
    // What must exist below the directory afterwards, besides a status of 0.
    std::vector<std::string> made = {};
};

// The PATH of the examples: the programs as installed and the tools the examples name.
const mxtest::ToolDir &tools()
{
    static const mxtest::ToolDir dir([] {
        std::vector<std::string> names = mxtest::kDefaultTools;
        // objcopy for the recipe that carves the payload without a tool of ours
        names.insert(names.end(), {"mivo", "mivo-pack", "mivo-ship", "objcopy"});
        return names;
    }());
    return dir;
}

void withProduct(Place &p) { p.link(kSource + "/product", "product"); }
void withArchive(Place &p) { p.pack("product.mivo"); }
void withInstaller(Place &p) { p.link(mxtest::bin("demo-installer"), "installer"); }
void withSources(Place &p)
{
    mxtest::makeTree(p.dir, {"src/", "src/a.c", "src/sub/", "src/sub/b.c"});
}

const Example kExamples[] = {
    {"ReadmeSetUp", "README.md",
        "make demo    # builds everything and installs the demo product into ./demo-install\n"
        "make test    # builds and runs every test\n"},
    {"ReadmePackAndExtract", "README.md",
        "bin=$PWD/build/bin\n"
        "(cd product && \"$bin/mivo-pack\" marrowdex) > product.mivo\n"
        "dest=$(mktemp -d) && (cd \"$dest\" && \"$bin/mivo\" -iqm) < product.mivo && ls "
        "\"$dest/marrowdex\"\n",
        [](Place &p) {
            withProduct(p);
            p.link(MX_BUILD_DIR, "build");
        },
        {}, {"product.mivo"}},
    {"ReadmeShip", "README.md", "mivo-ship make /some/dir installer\n", withProduct,
        {{"/some/dir", "WORK/product"}}, {"installer"}},
    {"ReadmeOwnProduct", "README.md",
        "cmake -B build-myproduct -DMX_PRODUCT_TREE=/some/dir -DMX_BUILD_TESTS=OFF\n"
        "cmake --build build-myproduct --target installer -j \"$(nproc)\"\n"},
    {"InstallerInspect", "man/installer.1",
        "mivo-ship info ./installer\n"
        "mivo-ship list ./installer\n"
        "mivo-ship check ./installer\n",
        withInstaller},
    {"InstallerCarve", "man/installer.1",
        "objcopy -O binary --only-section=.mx_payload installer payload\n"
        "len1=$(od -An -tu4 -N4 payload | tr -d ' ')\n"
        "at2=$(( (4 + len1 + 3) / 4 * 4 ))\n"
        "len2=$(od -An -tu4 -j $at2 -N4 payload | tr -d ' ')\n"
        "tail -c +$((at2 + 5)) payload | head -c $len2 | gzip -dc | mivo -pm\n",
        withInstaller, {}, {"payload"}},
    {"InstallerFresh", "man/installer.1", "MX_NOLINKS=1 ./installer /opt/marrowdex\n",
        withInstaller, {{"/opt/marrowdex", "WORK/opt/marrowdex"}}, {"opt/marrowdex/mx"}},
    {"InstallerUpgrade", "man/installer.1", "PATH=/opt/marrowdex:$PATH ./installer -u\n",
        [](Place &p) {
            withInstaller(p);
            p.install(p.dir + "/opt/marrowdex");
        },
        {{"/opt/marrowdex", "WORK/opt/marrowdex"}}, {"opt/marrowdex/mx"}},
    {"InstallerTmpdir", "man/installer.1",
        "mkdir -p $HOME/tmp && TMPDIR=$HOME/tmp ./installer /opt/marrowdex\n", withInstaller,
        {{"/opt/marrowdex", "WORK/opt/marrowdex"}}, {"home/tmp", "opt/marrowdex/mx"}},
    {"PackPackAndExtract", "man/mivo-pack.1",
        "(cd product && mivo-pack marrowdex) > product.mivo\n"
        "mkdir elsewhere && cd elsewhere && mivo -iqm < ../product.mivo\n",
        withProduct, {}, {"elsewhere/marrowdex/mx"}},
    {"PackNamesFromStandardInput", "man/mivo-pack.1",
        "find src -name '*.c' | mivo-pack -p > sources.mivo\n"
        "mivo -p < sources.mivo\n",
        withSources, {}, {"sources.mivo"}},
    {"ShipMake", "man/mivo-ship.1", "mivo-ship make product installer\n", withProduct, {},
        {"installer"}},
    {"ShipInfoList", "man/mivo-ship.1", "mivo-ship info installer\nmivo-ship list installer\n",
        withInstaller},
    {"ShipCheck", "man/mivo-ship.1", "mivo-ship check installer\n", withInstaller},
    {"ShipExtractCompare", "man/mivo-ship.1",
        "mivo-ship extract installer unpacked marrowdex/mx\n"
        "MX_NOLINKS=1 ./installer /opt/marrowdex\n"
        "mivo-ship compare installer /opt/marrowdex\n",
        withInstaller, {{"/opt/marrowdex", "WORK/opt/marrowdex"}},
        {"unpacked/marrowdex/mx", "opt/marrowdex/mx"}},
    {"MivoExtract", "man/mivo.1",
        "mkdir elsewhere && cd elsewhere\n"
        "mivo -iqm < ../product.mivo\n",
        withArchive, {}, {"elsewhere/marrowdex/mx"}},
    {"MivoCheck", "man/mivo.1", "mivo -pm < product.mivo\n", withArchive},
    {"MivoPlain", "man/mivo.1",
        "mivo-pack -p src > src.mivo\n"
        "mkdir copy && cd copy && mivo -i < ../src.mivo\n",
        withSources, {}, {"copy/src/sub/b.c"}},
};

const std::vector<std::string> kDocs = {
    "README.md", "man/installer.1", "man/mivo-pack.1", "man/mivo.1", "man/mivo-ship.1"};

TEST(examples, EveryBlockIsRunOrCheckedByReading)
{
    for (const auto &doc : kDocs) {
        std::multiset<std::string> listed;
        for (const auto &e : kExamples)
            if (e.doc == doc)
                listed.insert(e.text);
        auto blocks = blocksOf(doc);
        EXPECT_EQ(std::multiset<std::string>(blocks.begin(), blocks.end()), listed) << doc;
    }
}

class examplesRun : public testing::TestWithParam<Example> {};

// The examples that run here: all but those checked by reading.
std::vector<Example> runnable()
{
    std::vector<Example> list;
    for (const auto &e : kExamples)
        if (e.setup)
            list.push_back(e);
    return list;
}

TEST_P(examplesRun, WorksAsPasted)
{
    const Example &e = GetParam();
    Place p;
    e.setup(p);
    if (HasFatalFailure())
        return;
    std::string script = e.text;
    for (auto [from, to] : e.fill) {
        size_t w = to.find("WORK");
        if (w != std::string::npos)
            to.replace(w, 4, p.dir);
        for (size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size())
            script.replace(at, from.size(), to);
    }
    // The programs as installed, no links into /usr/bin, and every temporary name below
    // the test's own directory.
    auto r = mxtest::run({"/bin/sh", "-c", script}, "", p.dir,
        {"PATH=" + tools().path(), "MX_NOLINKS=1", "TMPDIR=" + p.t.path,
            "HOME=" + p.dir + "/home"});
    EXPECT_EQ(r.code, 0) << script << r.err;
    for (const auto &name : e.made)
        EXPECT_EQ(access((p.dir + "/" + name).c_str(), F_OK), 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Docs, examplesRun, testing::ValuesIn(runnable()),
    [](const testing::TestParamInfo<Example> &info) { return std::string(info.param.name); });

}  // namespace
