#include "libc/utils/putenvf.h"

#include "libc/utils/lines.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Every test changes the environment, so each runs in a child of its own.
namespace {

struct Checks {
    std::string failed;
    void expect(bool ok, const std::string &what)
    {
        if (!ok)
            failed += what + "\n";
    }
    [[noreturn]] void done()
    {
        fputs(failed.c_str(), stderr);
        exit(failed.empty() ? 0 : 1);
    }
};

int entriesFor(const char *name)
{
    int n = 0;
    size_t len = strlen(name);
    for (int i = 1, k = nLines(env_strings); i <= k; ++i)
        n += strncmp(env_strings[i], name, len) == 0 && env_strings[i][len] == '=';
    return n;
}

// The environment must hold our own string, not a copy of it.
bool environmentHoldsOurString(const char *name)
{
    const char *value = getenv(name);
    for (int i = 1, k = nLines(env_strings); i <= k; ++i)
        if (value == env_strings[i] + strlen(name) + 1)
            return true;
    return false;
}

void replace()
{
    Checks c;
    putenvf("MXT_A=%d", 5);
    putenvf("MXT_A=%d", 6);
    c.expect(getenv("MXT_A") && strcmp(getenv("MXT_A"), "6") == 0, "MXT_A is not 6");
    c.expect(entriesFor("MXT_A") == 1, "not exactly one entry for MXT_A");
    c.expect(environmentHoldsOurString("MXT_A"), "the environment does not hold the string set");

    // Every replaced string goes back to the heap: a hundred replacements of 8 KB
    // values leave the heap about as it was. (Sanitizer builds see leaks at exit.)
    std::string x(8192, 'x'), y(8192, 'y');
    putenvf("MXT_A=%s", x.c_str());
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i)
        putenvf("MXT_A=%s", (i % 2 ? x : y).c_str());
    c.expect(mallinfo2().uordblks < before + 100 * 1024, "replaced strings are not freed");
    c.expect(entriesFor("MXT_A") == 1, "not exactly one entry for MXT_A after many");
    c.done();
}

void keepSameValue()
{
    Checks c;
    setenv("MXT_B", "x", 1);
    putenvf("MXT_C=%s", "1");
    const char *before = getenv("MXT_B");
    putenvf("MXT_B=%s", "x");
    c.expect(getenv("MXT_B") == before, "the environment changed");
    c.expect(nLines(env_strings) == 1 && entriesFor("MXT_B") == 0, "an entry was added");
    c.done();
}

// Lengths around the first buffer (strlen(fmt) + 64 = 72 bytes, so 64 characters of
// value fit at once, 65 fill it exactly, 66 overflow it), an empty and a long value.
void values()
{
    Checks c;
    for (size_t len : {0, 64, 65, 66, 5000}) {
        std::string v(len, 'v');
        putenvf("MXT_V=%s", v.c_str());
        const char *got = getenv("MXT_V");
        c.expect(got && v == got, "value of length " + std::to_string(len) + " came back as " +
                                      (got ? std::to_string(strlen(got)) : std::string("unset")));
    }
    c.expect(entriesFor("MXT_V") == 1, "not exactly one entry for MXT_V");
    c.done();
}

// A name that begins another is a variable of its own: setting MXT_P must not take (and
// free) the string of MXT_PQ, which the environment still holds.
void prefixName()
{
    Checks c;
    putenvf("MXT_PQ=%s", "long");
    putenvf("MXT_P=%s", "short");
    c.expect(getenv("MXT_PQ") && strcmp(getenv("MXT_PQ"), "long") == 0, "MXT_PQ is not long");
    c.expect(getenv("MXT_P") && strcmp(getenv("MXT_P"), "short") == 0, "MXT_P is not short");
    for (const char *name : {"MXT_PQ", "MXT_P"}) {
        c.expect(entriesFor(name) == 1, std::string("not exactly one entry for ") + name);
        c.expect(
            environmentHoldsOurString(name), std::string("the environment does not hold ") + name);
    }
    c.done();
}

}  // namespace

TEST(putenvf, ReplacingFreesTheOldStringAndKeepsOneEntry)
{
    EXPECT_EXIT(replace(), testing::ExitedWithCode(0), "");
}

TEST(putenvf, ANameThatBeginsAnotherIsAVariableOfItsOwn)
{
    EXPECT_EXIT(prefixName(), testing::ExitedWithCode(0), "");
}

TEST(putenvf, SettingTheValueAlreadyThereChangesNothing)
{
    EXPECT_EXIT(keepSameValue(), testing::ExitedWithCode(0), "");
}

TEST(putenvf, ValuesOfEveryLengthComeBackWhole)
{
    EXPECT_EXIT(values(), testing::ExitedWithCode(0), "");
}

TEST(putenvfDeathTest, ResultWithoutEqualsSignEndsTheProcess)
{
    EXPECT_EXIT(putenvf("MXT_NOEQ%d", 5), testing::ExitedWithCode(1),
        "^putenv: can't remove var 'MXT_NOEQ5'\n$");
}
