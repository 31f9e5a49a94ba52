// The manual pages: each renders through man without a warning and has the sections a
// reader looks for; mivo(1) lists every message the extractor prints; and cmake --install
// puts all three below share/man/man1, and mivo(5), made from the format document, below
// share/man/man5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libc/utils/which.h"
#include "support/testutil.h"

namespace {

const std::string kMan = std::string(MX_SOURCE_DIR) + "/man/";
const std::vector<std::string> kPages = {"mivo.1", "mivo-pack.1", "installer.1", "mivo-ship.1"};

// A program on PATH; a missing one fails the test, since make installs it.
std::string tool(const char *name)
{
    char *p = which(name);
    std::string path = p ? p : "";
    free(p);
    return path;
}

// The page as man shows it (a name below man/, or a full one), with runs of blanks made one so that
// words can be found whatever the filling did. Wide enough that no line breaks inside a message.
std::string render(const std::string &page, std::string *err)
{
    auto r = mxtest::run({tool("man"), "--warnings", "-l", page[0] == '/' ? page : kMan + page}, "",
        "", {"MANWIDTH=1000", "MAN_KEEP_FORMATTING", "LANG=C.UTF-8", "PAGER=cat"});
    *err = r.err + (r.code == 0 ? "" : "exit status " + std::to_string(r.code));
    return std::regex_replace(r.out, std::regex("[ \t]+"), " ");
}

TEST(manPages, RenderWithoutWarnings)
{
    ASSERT_FALSE(tool("man").empty()) << "man is missing: make installs man-db";
    ASSERT_FALSE(tool("groff").empty()) << "groff is missing: make installs groff-base";
    for (const auto &page : kPages) {
        std::string err;
        std::string text = render(page, &err);
        EXPECT_EQ(err, "") << page;
        for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                 "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
            EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos)
                << page << " has no " << section;
    }
}

// Every fixed text the extractor's sources write with fprintf to standard error (but the
// usage text), cut at its conversions and line ends, and every source line that its
// system-call reports name, must be explained under DIAGNOSTICS.
TEST(manPages, MivoListsEveryMessage)
{
    ASSERT_FALSE(tool("man").empty()) << "man is missing: make installs man-db";
    std::string err;
    std::string text = render("mivo.1", &err);
    ASSERT_EQ(err, "");
    const std::string diag = text.substr(text.find("\nDIAGNOSTICS\n"));

    std::set<std::string> wanted;
    for (int line :
        {521, 533, 577, 583, 701, 707, 717, 755, 761, 772, 802, 822, 831, 843, 951, 957})
        wanted.insert("../mivo:" + std::to_string(line) + ":");
    std::string src;
    for (const char *file : {"/mivo.cpp", "/utils/mivo_stream.cpp", "/utils/mivo_root.cpp",
             "/utils/mivo_cleanup.cpp", "/utils/mivo_format.cpp", "/utils/mivo_utils.cpp"})
        src += mxtest::readFile(std::string(MX_SOURCE_DIR) + file);
    std::regex call(R"re(fprintf\(stderr,\s*"((?:[^"\\]|\\.)*)")re");
    std::regex piece(R"(%[-0-9.]*[a-z]|\\n|\\r)");
    for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
        std::string literal = (*it)[1];
        // The lines of the usage text are options, shown under OPTIONS.
        if (literal.empty() || literal[0] == ' ' || literal[0] == '-' ||
            literal.rfind("usage", 0) == 0)
            continue;
        for (std::sregex_token_iterator t(literal.begin(), literal.end(), piece, -1), tend;
             t != tend; ++t) {
            std::string s = std::regex_replace(t->str(), std::regex(R"(^ +| +$)"), "");
            if (s.size() >= 4)
                wanted.insert(s);
        }
    }
    ASSERT_GE(wanted.size(), 30u) << "found too few messages in mivo.cpp";
    for (const auto &w : wanted)
        EXPECT_NE(diag.find(w), std::string::npos)
            << "mivo prints \"" << w << "\" but mivo(1) does not list it under DIAGNOSTICS";
    EXPECT_NE(diag.find("This archive carries modes: add -m."), std::string::npos);
    EXPECT_NE(diag.find("This archive carries no modes: leave out -m."), std::string::npos);
}

TEST(manPages, InstalledBelowShareMan)
{
    std::string cmake = tool("cmake");
    ASSERT_FALSE(cmake.empty());
    mxtest::TempDir prefix;
    auto r = mxtest::run({cmake, "--install", MX_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto &page : kPages)
        EXPECT_EQ(
            mxtest::readFile(prefix / ("share/man/man1/" + page)), mxtest::readFile(kMan + page))
            << page;
    EXPECT_EQ(mxtest::readFile(prefix / "share/man/man5/mivo.5"),
        mxtest::readFile(std::string(MX_BUILD_DIR) + "/man/mivo.5"));
}

// mivo(5) is made from docs/format.md at build time: it renders without a warning and
// holds every section of the document.
TEST(manPages, FormatPageIsTheFormatDocument)
{
    ASSERT_FALSE(tool("man").empty()) << "man is missing: make installs man-db";
    std::string err;
    std::string text = render(std::string(MX_BUILD_DIR) + "/man/mivo.5", &err);
    EXPECT_EQ(err, "");
    EXPECT_NE(text.find("mivo - the mivo archive format"), std::string::npos);
    std::string doc = mxtest::readFile(std::string(MX_SOURCE_DIR) + "/docs/format.md");
    std::smatch m;
    for (auto s = doc.cbegin(); std::regex_search(s, doc.cend(), m, std::regex("\n## ([^\n]+)"));
         s = m.suffix().first) {
        std::string heading = m[1];
        for (auto &c : heading)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(text.find("\n" + heading + "\n"), std::string::npos) << heading;
    }
    EXPECT_NE(text.find("38404390, written 0038404390"), std::string::npos);
}

// A page that cannot be written fails, so that the build does not keep it.
TEST(manPages, FormatPageWriteErrorFails)
{
    auto r = mxtest::run({"/bin/sh", "-c", "exec \"$0\" mivo 5 summary < \"$1\" > /dev/full",
        mxtest::bin("mx-md2man"), std::string(MX_SOURCE_DIR) + "/docs/format.md"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "mx-md2man: cannot write the page\n");
}

}  // namespace
