/*
 * Turns command lines into token lists and compares them, rendered as text, with tables of
 * expected results. Token lists are line arrays whose entries start at index 1, with a kind byte
 * stored behind each token's terminating null. shellSplitTokens reports a status and hands the
 * list out through a pointer, while shellSplit returns the list itself and ends the process with a
 * message when the line is refused. The closing test sends shellquote's output back through
 * shellSplitTokens, so a change to the quoting rules on one side must be matched on the other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libc/utils/lines.h"
#include "libc/utils/shellsplit.h"

namespace {

// Renders a token list as words in [] and operators in (), so that a case reads as one
// line and the kind byte behind each token is part of what is compared.
std::string render(char **tokens)
{
    std::string out;
    // A null list counts as zero lines, so a blank command line renders as the empty string.
    for (int i = 1; i <= nLines(tokens); i++) {
        const char *t = tokens[i];
        // For ">>" the terminator is at index 2 and the kind byte at index 3.
        char kind = t[strlen(t) + 1];
        if (!out.empty())
            out += ' ';
        if (kind == SHELL_WORD)
            out += "[" + std::string(t) + "]";
        else if (kind == SHELL_OPERATOR)
            out += "(" + std::string(t) + ")";
        else
            out += "?" + std::string(t) + "?";
    }
    return out;
}

std::string split(const char *line)
{
    // A refused line would exit the whole test program here, so kSplit may hold accepted lines
    // only.
    char **tokens = shellSplit(line);
    std::string out = render(tokens);
    freeLines(tokens, free);
    return out;
}

struct Split {
    const char *line, *want;
};
// Operators are matched from left to right: "a>>>f" gives >> and then >, but "2>>f" gives 2> and
// then >, because the digit form takes the first > with it. In "a2>f" the digit leaves the word
// and joins the operator. Inside double quotes a backslash is dropped before a quote or another
// backslash and kept before n; inside single quotes it is always kept.
constexpr Split kSplit[] = {
    {"mivo.exe -iqm < mivoball", "[mivo.exe] [-iqm] (<) [mivoball]"},
    {R"(a'b c'"d"e)", "[ab cde]"},
    {"''", "[]"},
    {R"("")", "[]"},
    {"a ''", "[a] []"},
    {"", ""},
    {" \t\n\r ", ""},
    {"x|y", "[x] (|) [y]"},
    {"a>>f", "[a] (>>) [f]"},
    {"a>>>f", "[a] (>>) (>) [f]"},
    {"a<<f", "[a] (<) (<) [f]"},
    {"a2>f", "[a] (2>) [f]"},
    {R"(a\2>f)", "[a] (2>) [f]"},
    {"x 2<f", "[x] (2<) [f]"},
    {"cmd 2>&1", "[cmd] (2>&1)"},
    {"cmd 2<&1", "[cmd] (2<&1)"},
    {"2>>f", "(2>) (>) [f]"},
    {"a | | b", "[a] (|) (|) [b]"},
    {"'$HOME'", "[$HOME]"},
    {R"("a && b; (c) *.c [x] `q` || d")", "[a && b; (c) *.c [x] `q` || d]"},
    {R"('a|b' "<c>")", "[a|b] [<c>]"},
    {R"("a\"b")", R"([a"b])"},
    {R"("a\\b")", R"([a\b])"},
    {R"("a\nb")", R"([a\nb])"},
    {R"('a\nb')", R"([a\nb])"},
    {R"('a"b\')", R"([a"b\])"},
    {R"(a\ b)", "[a b]"},
    {R"(abc\)", "[abc]"},
    {R"(\|\$\&\;\'\"\<\\)", R"([|$&;'"<\])"},
    {"A=1 prog", "[A=1] [prog]"},
    {"~ #x !?={}", "[~] [#x] [!?={}]"},
    {"a\vb\fc", "[a\vb\fc]"},
    {"\x01\xc3\xa9\xff", "[\x01\xc3\xa9\xff]"},
    {R"("a"'b'c\ d e)", "[abc d] [e]"},
};

TEST(shellSplit, Table)
{
    for (auto [line, want] : kSplit)
        EXPECT_EQ(split(line), want) << "line: " << line;
}

TEST(shellSplit, BlankOrEmptyLineGivesNull)
{
    // The table cannot tell a null list from an empty array, since both render as the empty
    // string, so the null is checked here.
    for (const char *line : {"", "   ", "\t\r\n"})
        EXPECT_EQ(shellSplit(line), nullptr) << "line: '" << line << "'";
}

TEST(shellSplit, WordsLongerThanTheFirstBufferGrowIt)
{
    // The long words come bare, quoted and directly before an operator, so the text and the kind
    // byte must both survive the growth.
    std::string a(300, 'a'), b(1000, 'b');
    std::string line = a + " '" + b + "'|" + a;
    EXPECT_EQ(split(line.c_str()), "[" + a + "] [" + b + "] (|) [" + a + "]");
}

struct Refused {
    const char *line;
    int want;
};
// The quote that is open at the end of the line decides the code: in 'b"c the double quote is
// plain text, so the single quote is reported. An escaped double quote does not close its string.
// The last case is refused only after several good words, and the caller must still get no partial
// list.
constexpr Refused kRefused[] = {
    {"'abc", SHELLSPLIT_SQUOTE},
    {"a 'b\"c", SHELLSPLIT_SQUOTE},
    {"\"abc", SHELLSPLIT_DQUOTE},
    {"\"abc\\", SHELLSPLIT_DQUOTE},
    {"\"a\\\"", SHELLSPLIT_DQUOTE},
    {"a || b", SHELLSPLIT_UNHANDLED},
    {"a && b", SHELLSPLIT_UNHANDLED},
    {"a; b", SHELLSPLIT_UNHANDLED},
    {"$HOME", SHELLSPLIT_UNHANDLED},
    {"*.c", SHELLSPLIT_UNHANDLED},
    {"(a)", SHELLSPLIT_UNHANDLED},
    {"a)", SHELLSPLIT_UNHANDLED},
    {"[x]", SHELLSPLIT_UNHANDLED},
    {"x]", SHELLSPLIT_UNHANDLED},
    {"echo `id`", SHELLSPLIT_UNHANDLED},
    {"cmd 2>&x", SHELLSPLIT_UNHANDLED},
    {"sleep 1 &", SHELLSPLIT_UNHANDLED},
    {"ok 'fine' then $x", SHELLSPLIT_UNHANDLED},
};

TEST(shellSplitTokens, RefusesShellSyntaxOutsideQuotes)
{
    for (auto [line, want] : kRefused) {
        // Starting from a non-null pointer shows that the null seen after the call was stored by
        // the function.
        char *sentinel = nullptr;
        char **tokens = &sentinel;  // must be overwritten
        EXPECT_EQ(shellSplitTokens(line, &tokens), want) << "line: " << line;
        EXPECT_EQ(tokens, nullptr) << "line: " << line;
    }
}

TEST(shellSplitTokens, ReportsSuccessWithTheList)
{
    char **tokens = nullptr;
    ASSERT_EQ(shellSplitTokens("a | b", &tokens), SHELLSPLIT_OK);
    EXPECT_EQ(render(tokens), "[a] (|) [b]");
    freeLines(tokens, free);
}

TEST(shellSplitDeathTest, ExitsWithTheLineInTheMessage)
{
    // The exit happens in a child process. The anchors in the pattern require the message to be
    // the entire error output, including its final newline.
    EXPECT_EXIT(
        shellSplit("x 'abc"), testing::ExitedWithCode(1), "^unmatched ' in \\(x 'abc\\)\n$");
    EXPECT_EXIT(shellSplit("\"abc"), testing::ExitedWithCode(1), "^unmatched \" in \\(\"abc\\)\n$");
    EXPECT_EXIT(shellSplit("a || b"), testing::ExitedWithCode(1),
        "^command line \\(a \\|\\| b\\) contains unhandled shell expressions\\.\n$");
    EXPECT_EXIT(shellSplit("cat *.c"), testing::ExitedWithCode(1),
        "^command line \\(cat \\*\\.c\\) contains unhandled shell expressions\\.\n$");
}

TEST(shellSplitDeathTest, NullLine)
{
    EXPECT_DEATH(shellSplit(nullptr), "utils/lines:[0-9]+: shellSplit: Assertion `line' failed");
}

TEST(shellquote, Forms)
{
    struct Case {
        const char *in, *want;
    };
    // Plain text comes back without quotes. Otherwise the text is wrapped in double quotes, and of
    // the characters tried here only the double quote and the backslash gain a backslash: a"b\c
    // becomes "a\"b\\c", while backquotes stay as they are.
    constexpr Case kCases[] = {
        {"abc", "abc"}, {"a b", "\"a b\""}, {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"`x`", "\"`x`\""},
        {"/opt/x-1.2/bin", "/opt/x-1.2/bin"}, {"", "\"\""},  // an empty argument must not vanish
    };
    for (auto [in, want] : kCases) {
        char *q = shellquote(in);
        EXPECT_STREQ(q, want) << "input: " << in;
        free(q);
    }
}

TEST(shellquote, SplitsBackIntoExactlyTheOneWord)
{
    const char *awkward[] = {
        "",
        " lead",
        "trail ",
        "tab\there",
        "new\nline",
        "cr\r",
        "'",
        "\"",
        "\\",
        "\\\\\"",
        "a|b",
        "|",
        "$HOME",
        "`cmd`",
        "2>&1",
        "<in",
        ">>out",
        "a;b&c",
        "[x]*(y)",
        "~#!?",
        "x\\",
        "a\\ b",
        "\"'\"'",
        "\xc3\xa9\xff\x80",
        "\x01\v\f",
        "it's \"quoted\" \\ here",
    };
    for (const char *in : awkward) {
        char *q = shellquote(in);
        char **tokens = nullptr;
        EXPECT_EQ(shellSplitTokens(q, &tokens), SHELLSPLIT_OK) << "quoted: " << q;
        // Comparing the rendered form also checks the kind: a bare | would come back as (|) and
        // not as [|], and a split at a blank would show two words.
        EXPECT_EQ(render(tokens), "[" + std::string(in) + "]") << "quoted: " << q;
        freeLines(tokens, free);
        free(q);
    }
}

}  // namespace
