/*
 * Exercises growable arrays of C strings in which slot 0 holds the capacity as a number and the
 * entries start at slot 1. The entries end at the first null slot or, in a full array, at the
 * capacity. Appending may move the array, so the returned pointer has to replace the old one, and
 * the entries are released through a function the caller passes in. The functions share a global
 * cache, addLine_lastp and addLine_lasti, that remembers one array and its entry count, so the
 * tests check its state as well as the contents.
 */
#include "libc/utils/lines.h"

#include "support/memlimit.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The capacity counts slot 0 too, so a capacity of 16 leaves room for 15 entries.
long cap(char **a) { return reinterpret_cast<long>(a[0]); }

// The entries by the iteration convention, so that a missing stop at the capacity word
// reads past the block (which the sanitizer build reports).
Strings entries(char **a)
{
    Strings out;
    // A null array gives an empty list, so results that may be null can be compared without a
    // separate check.
    for (long i = 1; a && i < cap(a) && a[i]; i++)
        out.push_back(a[i]);
    return out;
}

// Each item is duplicated on the heap, so the array can later be released with free. With no array
// given, the first append creates one.
char **make(std::initializer_list<const char *> items, char **a = nullptr)
{
    for (const char *s : items)
        a = addLine(a, strdup(s));
    return a;
}

// An all-ones pointer is what addLine_lastp holds while no array is cached. It differs from null,
// which the functions accept as an array argument.
char **const kNone = reinterpret_cast<char **>(~static_cast<uintptr_t>(0));

// The tests share this counter, so each one sets it to zero just before the call it measures.
int freed;
void countFree(void *p)
{
    freed++;
    free(p);
}

TEST(addLine, GrowsByDoublingAndKeepsOrder)
{
    char **a = make({"x"});
    EXPECT_EQ(cap(a), 16);
    // Entries 2 to 15 take the remaining slots of the first block, so the next append needs slot
    // 16 and doubles the capacity to 32.
    for (int i = 2; i <= 15; i++)
        a = addLine(a, strdup(std::to_string(i).c_str()));
    EXPECT_EQ(nLines(a), 15);
    EXPECT_EQ(a[15] != nullptr, true);  // full: no null slot left
    char **before = a;
    a = addLine(a, strdup("16"));
    EXPECT_NE(a, before);
    EXPECT_EQ(cap(a), 32);
    Strings want = {"x"};
    for (int i = 2; i <= 16; i++)
        want.push_back(std::to_string(i));
    EXPECT_EQ(entries(a), want);
    EXPECT_EQ(nLines(a), 16);
    freeLines(a, free);

    char **small = allocLines(2);  // room for one entry
    // "a" takes the only slot, "b" forces the capacity from 2 to 4, and "c" fills slot 3. The next
    // append therefore has to double again, to 8.
    small = make({"a", "b", "c"}, small);
    EXPECT_EQ(cap(small), 4);  // 2, then 4 slots: full now
    small = make({"d"}, small);
    EXPECT_EQ(cap(small), 8);
    EXPECT_EQ(entries(small), (Strings{"a", "b", "c", "d"}));
    freeLines(small, free);
}

TEST(addLine, NullLineOnlyMakesRoom)
{
    // This call is also how the other tests get an array that is empty but not null.
    char **fresh = addLine(nullptr, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(cap(fresh), 16);
    EXPECT_EQ(nLines(fresh), 0);
    EXPECT_EQ(addLine(fresh, nullptr), fresh);  // has a free slot: unchanged
    freeLines(fresh, nullptr);

    // With capacity 2 and one entry there is no free slot, so even a null line makes the array
    // grow. The entry has to survive the move.
    char **full = make({"a"}, allocLines(2));
    char **grown = addLine(full, nullptr);
    EXPECT_EQ(cap(grown), 4);
    EXPECT_EQ(entries(grown), Strings{"a"});
    freeLines(grown, free);
}

// The cache must follow every operation that changes the count, or a later append lands
// on an occupied slot or leaves a gap.
TEST(countCache, FollowsAppendsPopsAndClearingOperations)
{
    char **a = make({"a", "b"});
    EXPECT_EQ(addLine_lastp, a);
    EXPECT_EQ(addLine_lasti, 2);
    char **b = make({"x"});  // another array takes the cache
    EXPECT_EQ(addLine_lastp, b);
    // The cache names b at this point. Using its count of 1 for a would aim at slot 2, which "b"
    // occupies; a fresh count of 2 puts "c" into slot 3.
    a = make({"c"}, a);  // a is counted afresh
    EXPECT_EQ(entries(a), (Strings{"a", "b", "c"}));
    EXPECT_EQ(addLine_lasti, 3);

    // The popped string belongs to the caller, who frees it. The array stays cached with its new
    // count, because popping changes that count by exactly one.
    free(popLine(b));
    EXPECT_EQ(addLine_lastp, b);
    EXPECT_EQ(nLines(b), 0);
    free(popLine(a));  // popLine caches a
    EXPECT_EQ(addLine_lastp, a);
    EXPECT_EQ(addLine_lasti, 2);
    a = make({"d"}, a);
    EXPECT_EQ(entries(a), (Strings{"a", "b", "d"}));

    // Any number of entries may go in one call, and the cache is dropped so that the next append
    // counts again.
    EXPECT_EQ(removeLine(a, "a", free), 1);
    EXPECT_EQ(addLine_lastp, kNone);
    a = make({"e"}, a);
    EXPECT_EQ(entries(a), (Strings{"b", "d", "e"}));
    // The index is that of the slot, so 1 removes "b", the first entry, and the later ones move
    // down.
    removeLineN(a, 1, free);
    EXPECT_EQ(addLine_lastp, kNone);
    a = make({"f"}, a);
    EXPECT_EQ(entries(a), (Strings{"d", "e", "f"}));

    // The allocator may hand the same address out again, and a stale cache entry would then give
    // the new array the old one's count.
    freeLines(a, free);
    EXPECT_EQ(addLine_lastp, kNone);  // a freed array is never left cached
    freeLines(b, free);
    char **c = allocLines(4);
    c = make({"z"}, c);
    EXPECT_EQ(addLine_lastp, c);
    // An array without entries is a single block, so plain free is enough to release it.
    free(allocLines(2));  // any new array clears the cache
    EXPECT_EQ(addLine_lastp, kNone);
    freeLines(c, free);
}

TEST(popLine, ReturnsEntriesLastFirst)
{
    char **a = make({"a", "b"});
    for (const char *want : {"b", "a"}) {
        char *got = static_cast<char *>(popLine(a));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, want);
        free(got);
    }
    // Popping from an empty array gives null and leaves the array usable. It still has to be freed
    // by its owner.
    EXPECT_EQ(popLine(a), nullptr);
    EXPECT_EQ(nLines(a), 0);
    EXPECT_EQ(popLine(nullptr), nullptr);
    EXPECT_EQ(nLines(nullptr), 0);
    freeLines(a, nullptr);
}

// An array filled up to its last slot has no null slot: every walk must stop at the
// capacity word (a walk that does not reads past the block under the sanitizers).
TEST(lines, FullArrayWithoutNullSlot)
{
    // Three entries and the capacity word use up all four slots.
    char **a = make({"c", "a", "b"}, allocLines(4));
    ASSERT_EQ(cap(a), 4);
    char **copy = make({"c", "a", "b"}, allocLines(4));
    EXPECT_EQ(nLines(a), 3);
    EXPECT_EQ(sameLines(a, copy), 1);
    char *j = joinLines("-", a);
    EXPECT_STREQ(j, "c-a-b");
    free(j);
    reverseLines(a);
    EXPECT_EQ(entries(a), (Strings{"b", "a", "c"}));
    // With a null comparison function the entries come out in plain string order.
    sortLines(a, nullptr);
    EXPECT_EQ(entries(a), (Strings{"a", "b", "c"}));
    EXPECT_EQ(removeLine(a, "zz", free), 0);
    // There are no duplicates, so nothing is freed here and the count of 3 below covers every
    // entry.
    uniqLines(a, free);
    EXPECT_EQ(entries(a), (Strings{"a", "b", "c"}));
    freed = 0;
    freeLines(a, countFree);
    EXPECT_EQ(freed, 3);
    freeLines(copy, free);
}

TEST(removeLine, RemovesEveryEqualEntry)
{
    struct Case {
        Strings in, want;
        int capacity;  // 4 fills the array up to its last slot
    };
    // The matches stand at the start, in the middle, at the end and in runs, because the survivors
    // have to close gaps of differing width. In the second case "y" moves from slot 3 to slot 1,
    // and slots 2 to 5 must become null.
    const Case cases[] = {
        {{"x", "y", "x", "z"}, {"y", "z"}, 16},
        {{"x", "x", "y", "x", "x"}, {"y"}, 16},
        {{"x", "x"}, {}, 16},
        {{"y", "z"}, {"y", "z"}, 16},
        {{"a", "x", "b"}, {"a", "b"}, 4},
        {{"x", "b", "x"}, {"b"}, 4},
    };
    for (const auto &c : cases) {
        char **a = allocLines(c.capacity);
        for (const auto &s : c.in)
            a = addLine(a, strdup(s.c_str()));
        freed = 0;
        // The size difference is both the expected return value and the number of calls to the
        // free function, so an entry dropped without being freed, or freed twice, shows up.
        int removed = static_cast<int>(c.in.size() - c.want.size());
        EXPECT_EQ(removeLine(a, "x", countFree), removed) << testing::PrintToString(c.in);
        EXPECT_EQ(freed, removed);
        EXPECT_EQ(entries(a), c.want);
        // The slots the removed entries leave behind are null again.
        for (long i = static_cast<long>(c.want.size()) + 1; i < cap(a); i++)
            EXPECT_EQ(a[i], nullptr) << "slot " << i << " of " << testing::PrintToString(c.in);
        EXPECT_EQ(nLines(a), static_cast<int>(c.want.size()));
        freeLines(a, free);
    }
    EXPECT_EQ(removeLine(nullptr, "x", free), 0);
}

TEST(uniqLines, KeepsTheFirstOfEachRunSorted)
{
    // Sorting makes this a a b b c c c. One a, one b and two c are dropped, which gives the 4
    // freed entries.
    char **a = make({"b", "a", "b", "a", "c", "c", "c"});
    freed = 0;
    uniqLines(a, countFree);
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(entries(a), (Strings{"a", "b", "c"}));
    uniqLines(nullptr, free);
    freeLines(a, free);
}

TEST(reverseLines, OddEvenAndEmpty)
{
    struct Case {
        std::initializer_list<const char *> in;
        Strings want;
    };
    // With an odd count the middle entry stays in place, and a single entry is its own middle.
    const Case kCases[] = {
        {{"a", "b", "c"}, {"c", "b", "a"}}, {{"a", "b"}, {"b", "a"}}, {{"a"}, {"a"}}};
    for (auto &[in, want] : kCases) {
        char **a = make(in);
        reverseLines(a);
        EXPECT_EQ(entries(a), want);
        freeLines(a, free);
    }
    reverseLines(nullptr);
}

TEST(number_sort, OrdersByValueThenByString)
{
    // 4294967295 would be -1 as a plain int; clamped it ties with 99999999999 and strcmp
    // puts it first.
    char **a = make({"10", "99999999999", "9", "7", "007", "x", "-3", "", "b", "4294967295",
        "-99999999999", " 5", "+5"});
    // Text without a leading number counts as 0, so "", "b" and "x" fall between -3 and 5 and are
    // ordered among themselves as strings. The four fives and sevens show the same tie rule: " 5"
    // precedes "+5", and "007" precedes "7".
    sortLines(a, number_sort);
    EXPECT_EQ(entries(a), (Strings{"-99999999999", "-3", "", "b", "x", " 5", "+5", "007", "7", "9",
                              "10", "4294967295", "99999999999"}));
    sortLines(a, string_sort);
    EXPECT_EQ(entries(a).front(), "");
    EXPECT_EQ(entries(a).back(), "x");
    freeLines(a, free);
}

TEST(sameLines, NullEmptyAndContents)
{
    char **e1 = addLine(nullptr, nullptr), **e2 = addLine(nullptr, nullptr);
    char **ab = make({"a", "b"}), **ab2 = make({"a", "b"}), **ac = make({"a", "c"}),
         **a = make({"a"});
    struct Case {
        char **p, **q;
        int want;
    };
    // Null equals nothing, not even another null, whereas two empty arrays are equal. The pair ab
    // and a is tried both ways round, because a comparison that stops at the end of the first
    // array would accept a prefix.
    const Case kCases[] = {
        {nullptr, nullptr, 0},
        {nullptr, e1, 0},
        {e1, e2, 1},
        {ab, ab2, 1},
        {ab, ac, 0},
        {ab, a, 0},
        {a, ab, 0},
    };
    for (auto [p, q, want] : kCases)
        EXPECT_EQ(sameLines(p, q), want) << entries(p).size() << " vs " << entries(q).size();
    // Several cases use the same array, so they are released only after the loop.
    for (char **x : {e1, e2, ab, ab2, ac, a})
        freeLines(x, free);
}

TEST(joinLines, SeparatorsAndEmptyArrays)
{
    char **abc = make({"a", "b", "c"});
    char **one = make({"solo"});
    char **empty = addLine(nullptr, nullptr);
    struct Case {
        const char *sep;
        char **a;
        const char *want;
    };
    // The separator goes between entries only, and a null one acts like an empty one. An array
    // without entries gives null and not an empty string.
    const Case kCases[] = {
        {",", abc, "a,b,c"},
        {nullptr, abc, "abc"},
        {"", abc, "abc"},
        {", ", abc, "a, b, c"},
        {",", one, "solo"},
        {",", empty, nullptr},
        {",", nullptr, nullptr},
    };
    for (auto [sep, a, want] : kCases) {
        char *got = joinLines(sep, a);
        if (!want) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, want);
        }
        // The null results pass through here as well, which free allows.
        free(got);
    }
    for (char **x : {abc, one, empty})
        freeLines(x, free);
}

TEST(joinLinesDeathTest, ExhaustedHeapIsReportedNotReturnedAsEmpty)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "an address space limit cannot starve the sanitizer's allocator";
    std::string big(1 << 20, 'x');
    // All 300 entries point to the same 1 MiB buffer, so building the array costs little, while
    // the joined text needs about 300 MiB and cannot fit under the 64 MiB limit.
    char **a = nullptr;
    for (int i = 0; i < 300; i++)
        a = addLine(a, big.data());
    // The limit applies in the child process only. Status 2 means it could not be set and status 0
    // that joinLines returned; neither matches the expected 1.
    EXPECT_EXIT(
        {
            if (!mxtest::limitAddressSpace(64 << 20))
                exit(2);
            joinLines(",", a);
            exit(0);
        },
        testing::ExitedWithCode(1), "^utils/xalloc:[0-9]+: out of memory\n$");
    // The entries belong to the string big, so no free function is passed and only the array is
    // released.
    freeLines(a, nullptr);
}

TEST(splitLine, Table)
{
    struct Case {
        const char *line, *delim;
        Strings want;
    };
    // The delimiters are a set of single characters, not one string. Runs of them count as one
    // break and produce no empty tokens at either end, and an empty set leaves the line whole.
    const Case kCases[] = {
        {"  a  b ", " ", {"a", "b"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"abc", " ", {"abc"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"a b", "", {"a b"}},
    };
    for (auto &[line, delim, want] : kCases) {
        char **got = splitLine(line, delim, nullptr);
        // entries treats null and an empty array alike, so the null result is checked separately.
        if (want.empty()) {
            EXPECT_EQ(got, nullptr) << "'" << line << "'";
        }
        EXPECT_EQ(entries(got), want) << "'" << line << "'";
        freeLines(got, free);
    }
    char **tokens = make({"keep"});
    // A line without tokens returns the given array itself, so the caller can always assign the
    // result back without losing its entries.
    EXPECT_EQ(splitLine("   ", " ", tokens), tokens);
    tokens = splitLine("x y", " ", tokens);
    EXPECT_EQ(entries(tokens), (Strings{"keep", "x", "y"}));
    freeLines(tokens, free);
}

TEST(splitLineToLines, Table)
{
    struct Case {
        const char *text;
        Strings want;
    };
    // A newline ends a line and does not start another, so "\n" gives one empty line and not two.
    // All carriage returns directly before a newline go with it, but one at the end of text
    // without a newline stays. Empty text still gives one empty line.
    const Case kCases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\nb\r", {"a", "b\r"}},
        {"", {""}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"a\r\r\n\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"one", {"one"}},
    };
    for (auto &[text, want] : kCases) {
        char **got = splitLineToLines(text, nullptr);
        EXPECT_EQ(entries(got), want) << testing::PrintToString(std::string(text));
        freeLines(got, free);
    }
    EXPECT_EQ(splitLineToLines(nullptr, nullptr), nullptr);
}

TEST(file2Lines, ReadsLinesWithoutTheirEndings)
{
    mxtest::TempDir dir;
    std::string longLine(5000, 'L');
    struct Case {
        std::string content;
        Strings want;
    };
    // The line of 5000 characters has to be put together from pieces of 2047, 2047 and 906. An
    // empty file gives no entries, unlike empty text passed to splitLineToLines.
    const Case kCases[] = {
        {"x\r\n\n", {"x", ""}},
        {"a\nb\r\r\n", {"a", "b"}},
        {longLine + "\nshort\n", {longLine, "short"}},  // longer than one 2047-byte read
        {"first\nno newline", {"first", "no newline"}},
        {"", {}},
    };
    for (auto &[content, want] : kCases) {
        mxtest::writeFile(dir / "f", content);
        char **got = file2Lines(nullptr, (dir / "f").c_str());
        EXPECT_EQ(entries(got), want) << testing::PrintToString(content.substr(0, 20));
        freeLines(got, free);
    }

    // A file that cannot be opened, or a null name, leaves the array as it was, so failure cannot
    // be told from an empty file by the result.
    char **keep = make({"k"});
    EXPECT_EQ(file2Lines(keep, (dir / "missing").c_str()), keep);
    EXPECT_EQ(file2Lines(keep, nullptr), keep);
    EXPECT_EQ(file2Lines(nullptr, (dir / "missing").c_str()), nullptr);
    mxtest::writeFile(dir / "f", "m\n");
    keep = file2Lines(keep, (dir / "f").c_str());
    EXPECT_EQ(entries(keep), (Strings{"k", "m"}));
    freeLines(keep, free);
}

TEST(lines2File, WritesEachEntryOnItsLine)
{
    mxtest::TempDir dir;
    char **a = make({"a", "", "b c"});
    EXPECT_EQ(lines2File(a, (dir / "out").c_str()), 0);
    EXPECT_EQ(mxtest::readFile(dir / "out"), "a\n\nb c\n");
    char **back = file2Lines(nullptr, (dir / "out").c_str());
    // The empty entry must survive the round trip as a line of its own.
    EXPECT_EQ(sameLines(a, back), 1);

    mxtest::writeFile(dir / "old", "stale\n");
    // A null array counts as having no lines: the call succeeds and empties a file that already
    // had content.
    EXPECT_EQ(lines2File(nullptr, (dir / "old").c_str()), 0);
    EXPECT_EQ(mxtest::readFile(dir / "old"), "");

    EXPECT_EQ(lines2File(a, nullptr), -1);
    EXPECT_EQ(lines2File(a, dir.path.c_str()), -1);  // a directory
    EXPECT_EQ(lines2File(a, (dir / "no/such/dir").c_str()), -1);
    // On Linux this device can be opened but refuses data for lack of space, so the error appears
    // only when the output is written out.
    EXPECT_EQ(lines2File(a, "/dev/full"), -1);  // the write fails
    freeLines(a, free);
    freeLines(back, free);
}

TEST(linesDeathTest, AssertionsNameSourceFunctionAndExpression)
{
    // A single slot would hold just the capacity word and leave no room for an entry.
    EXPECT_DEATH(allocLines(1), "utils/lines:[0-9]+: allocLines: Assertion `n > 1' failed");
    // Capacity 5 means slots 0 to 4, so index 5 is the first one outside the block.
    EXPECT_DEATH(
        {
            char **a = make({"a", "b"}, allocLines(5));
            removeLineN(a, 5, free);
        },
        "utils/lines:[0-9]+: removeLineN: Assertion `rm < \\(int\\)\\(long\\)space\\[0\\]' failed");
    // Slot 0 holds the capacity, and removing it as if it were an entry would destroy the array.
    EXPECT_DEATH(
        {
            char **a = make({"a"});
            removeLineN(a, 0, free);
        },
        "utils/lines:[0-9]+: removeLineN: Assertion `rm > 0' failed");
    // A count changed behind the cache's back: a slot written by hand.
    EXPECT_DEATH(
        {
            char **a = make({"a"});
            a[2] = strdup("by hand");
            a = make({"c"}, a);
        },
        "utils/lines:[0-9]+: addLine: Assertion `space\\[i\\] == 0' failed");
    // The cached count of 2 still points at the slot just cleared, so popLine finds null where the
    // last entry should be.
    EXPECT_DEATH(
        {
            char **a = make({"a", "b"});
            a[2] = nullptr;
            popLine(a);
        },
        "utils/lines:[0-9]+: popLine: Assertion `space\\[i\\]' failed");
    // The cached index is set equal to the capacity. The bound has to be checked before the slot
    // is read, since slot 4 lies just past the block. The damaged global exists only in the child
    // process and does not reach later tests.
    EXPECT_DEATH(
        {
            char **a = make({"a"}, allocLines(4));
            addLine_lasti = 4;
            popLine(a);
        },
        "utils/lines:[0-9]+: popLine: Assertion `i < \\(\\(int\\)\\(long\\)\\(space\\[0\\]\\)\\)' "
        "failed");
}

}  // namespace
