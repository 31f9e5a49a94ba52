#include "libc/utils/getopt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kMivo = "a;A;b;BefHiKlmopP;qr";
constexpr const char *kColonBar = "o:d|v";

// What one call gave: the result; for a letter that takes an argument "=" and myoptarg
// ("(null)" when none); for '?' the letter in myoptopt.
std::string step(int c, const char *opts)
{
    if (c == -1)
        return "-1";
    std::string s(1, static_cast<char>(c));
    if (c == '?')
        return s + static_cast<char>(myoptopt);
    const char *at = strchr(opts, c);
    if (at && at[1] && strchr(":;|", at[1]))
        s += "=" + std::string(myoptarg ? myoptarg : "(null)");
    return s;
}

struct Case {
    const char *opts;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> want;  // up to and including -1 or the first '?'
    int optind;                     // myoptind after the last call
};

const Case kCases[] = {
    {kMivo, {"-iqm"}, {"i", "q", "m", "-1"}, 2}, {kMivo, {"-i", "-q", "file"}, {"i", "q", "-1"}, 3},
    {kMivo, {"-Pdir/", "-i"}, {"P=dir/", "i", "-1"}, 3},
    {kMivo, {"-iPab"}, {"i", "P=ab", "-1"}, 2},  // the argument ends the element
    {kMivo, {"-P"}, {"?P"}, 2},
    {kMivo, {"-P", "dir"}, {"?P"}, 2},  // ';' never takes the next element
    {kMivo, {"-x"}, {"?x"}, 2}, {kMivo, {"-ix"}, {"i", "?x"}, 2}, {kMivo, {"--", "-i"}, {"-1"}, 2},
    {kMivo, {"-", "-i"}, {"-1"}, 1}, {kMivo, {"x", "-i"}, {"-1"}, 1}, {kMivo, {}, {"-1"}, 1},
    {kMivo, {"-a", "-Anames"}, {"?a"}, 2},
    {kColonBar, {"-o", "out", "-v"}, {"o=out", "v", "-1"}, 4},
    {kColonBar, {"-oout"}, {"o=out", "-1"}, 2},
    {kColonBar, {"-vo", "out"}, {"v", "o=out", "-1"}, 3}, {kColonBar, {"-o", "-v"}, {"?o"}, 2},
    {kColonBar, {"-o"}, {"?o"}, 2}, {kColonBar, {"-d", "x"}, {"d=(null)", "-1"}, 2},
    {kColonBar, {"-dx"}, {"d=x", "-1"}, 2},
    {"v\xff", {"-\xff", "-v"}, {"\xff", "v", "-1"}, 3},  // a letter 0xff is not -1
};

TEST(mygetopt, Table)
{
    for (const auto &[opts, args, want, optind] : kCases) {
        std::vector<std::string> storage = {"prog"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char *> av;
        for (auto &s : storage)
            av.push_back(s.data());
        av.push_back(nullptr);
        int ac = static_cast<int>(storage.size());

        getoptReset();
        std::vector<std::string> got;
        for (int i = 0; i < 10; i++) {
            int c = mygetopt(ac, av.data(), opts);
            got.push_back(step(c, opts));
            if (c == -1 || c == '?')
                break;
        }
        std::string all;
        for (auto &a : args)
            all += "'" + a + "' ";
        EXPECT_EQ(got, want) << opts << ": " << all;
        EXPECT_EQ(myoptind, optind) << opts << ": " << all;
    }
}

TEST(mygetopt, ArgumentIsKeptUntilTheNextLetterThatTakesOne)
{
    std::string p = "prog", a = "-Pdir", i = "-i", r = "-r";
    char *av[] = {p.data(), a.data(), i.data(), r.data(), nullptr};
    getoptReset();
    EXPECT_EQ(mygetopt(4, av, kMivo), 'P');
    EXPECT_EQ(myoptarg, a.data() + 2);  // points into the element, not a copy
    EXPECT_EQ(mygetopt(4, av, kMivo), 'i');
    EXPECT_EQ(myoptarg, a.data() + 2);
    EXPECT_EQ(mygetopt(4, av, kMivo), 'r');
    EXPECT_EQ(mygetopt(4, av, kMivo), -1);
    EXPECT_EQ(mygetopt(4, av, kMivo), -1);  // stays over
}

TEST(getoptReset, StartsAnotherVectorAtElementOne)
{
    std::string p = "prog", x = "-x", q = "-q";
    char *first[] = {p.data(), x.data(), nullptr};
    char *second[] = {p.data(), q.data(), nullptr};
    getoptReset();
    EXPECT_EQ(mygetopt(2, first, kMivo), '?');
    getoptReset();
    EXPECT_EQ(myoptind, 0);
    EXPECT_EQ(myoptopt, 0);
    EXPECT_EQ(myoptarg, nullptr);
    EXPECT_EQ(mygetopt(2, second, kMivo), 'q');
    EXPECT_EQ(myoptind, 2);
}

// The caller swaps in a shorter element while the parser stands inside the old one.
void parseShortenedElement()
{
    std::string p = "prog", iq = "-iq", b = "-b";
    char *av[] = {p.data(), iq.data(), nullptr};
    getoptReset();
    mygetopt(2, av, kMivo);  // 'i': the next letter is at position 2
    av[1] = b.data();
    mygetopt(2, av, kMivo);
}

TEST(mygetoptDeathTest, PositionOutsideTheElement)
{
    EXPECT_DEATH(parseShortenedElement(),
        "utils/getopt:57: mygetopt: Assertion `av\\[myoptind\\]\\[n\\]' failed");
}

}  // namespace
