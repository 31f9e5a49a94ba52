// The worked example of docs/format.md: the tree it describes is made again, packed with
// the mivo-pack just built, and the bytes must be the dump and the field table that the
// document shows, so that the document cannot drift from the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

const std::string kDoc = std::string(MX_SOURCE_DIR) + "/docs/format.md";

// The bytes as the document shows them: 16 to a line, offset, two groups of eight in hex,
// the printable ones as text between bars, and the total length on a line of its own.
std::string hexdump(const std::string &data)
{
    std::string out;
    char buf[32];
    for (size_t at = 0; at < data.size(); at += 16) {
        snprintf(buf, sizeof buf, "%08zx  ", at);
        out += buf;
        std::string text;
        for (size_t i = 0; i < 16; i++) {
            if (at + i < data.size()) {
                unsigned char c = static_cast<unsigned char>(data[at + i]);
                snprintf(buf, sizeof buf, "%02x ", c);
                out += buf;
                text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            } else {
                out += "   ";
            }
            if (i == 7)
                out += " ";
        }
        out += " |" + text + "|\n";
    }
    snprintf(buf, sizeof buf, "%08zx\n", data.size());
    return out + buf;
}

// The fenced block that follows the heading of the worked example.
std::string documentedDump(const std::string &doc)
{
    size_t at = doc.find("## A worked example");
    if (at == std::string::npos)
        return "";
    size_t open = doc.find("```\n", at);
    if (open == std::string::npos)
        return "";
    open += 4;
    size_t close = doc.find("```", open);
    return close == std::string::npos ? "" : doc.substr(open, close - open);
}

std::string packExample(const mxtest::TempDir &dir)
{
    EXPECT_EQ(mkdir((dir / "demo").c_str(), 0755), 0);
    mxtest::writeFile(dir / "demo/hello.txt", "hello\n");
    EXPECT_EQ(chmod((dir / "demo/hello.txt").c_str(), 0644), 0);
    EXPECT_EQ(symlink("hello.txt", (dir / "demo/link").c_str()), 0);
    EXPECT_EQ(link((dir / "demo/hello.txt").c_str(), (dir / "demo/same.txt").c_str()), 0);
    auto r = mxtest::run({mxtest::bin("mivo-pack"), "demo"}, "", dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

TEST(formatDoc, WorkedExampleIsWhatMivoPackWrites)
{
    mxtest::TempDir dir;
    std::string archive = packExample(dir);
    std::string dump = documentedDump(mxtest::readFile(kDoc));
    ASSERT_FALSE(dump.empty()) << "no dump after \"## A worked example\" in " << kDoc;
    EXPECT_EQ(dump, hexdump(archive));
}

// Each row "| 0x.. | `bytes` | ... |" of the field table names the bytes at that offset.
TEST(formatDoc, FieldTableMatchesTheBytes)
{
    mxtest::TempDir dir;
    std::string archive = packExample(dir);
    std::string doc = mxtest::readFile(kDoc);
    std::regex row(R"(^\| 0x([0-9a-f]+) \| `([^`]+)` \|)");
    std::istringstream lines(doc.substr(doc.find("## A worked example")));
    int rows = 0;
    size_t covered = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        size_t at = std::stoul(m[1], nullptr, 16);
        std::string bytes = m[2];
        EXPECT_EQ(archive.substr(at, bytes.size()), bytes) << line;
        covered = std::max(covered, at + bytes.size());
        rows++;
    }
    EXPECT_GE(rows, 15);
    EXPECT_EQ(covered, archive.size()) << "the table stops before the terminator";
}

}  // namespace
