#include "libc/utils/xalloc.h"

#include "libc/utils/databuf.h"
#include "libc/utils/dirname.h"
#include "libc/utils/dirs.h"
#include "libc/utils/lines.h"
#include "libc/utils/rmtree.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/which.h"
#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

// This test is linked with malloc, calloc and realloc wrapped (--wrap), so that a case can
// make every allocation of the library fail from one moment on, one copy included.
extern "C" void *__real_malloc(size_t n);
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__real_realloc(void *p, size_t n);

namespace {
bool heapIsDry = false;
}  // namespace

extern "C" void *__wrap_malloc(size_t n) { return heapIsDry ? nullptr : __real_malloc(n); }
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    return heapIsDry ? nullptr : __real_calloc(n, size);
}
extern "C" void *__wrap_realloc(void *p, size_t n)
{
    return heapIsDry ? nullptr : __real_realloc(p, n);
}

namespace {

constexpr const char *kOutOfMemory = "^utils/xalloc:[0-9]+: out of memory\n$";

// A routine of the library that makes a copy, run once the heap is dry: it must end the
// process with the report instead of returning with an entry, a name or a line missing.
struct Copier {
    const char *name;
    std::function<void(const std::string &dir)> run;
};

const Copier kCopiers[] = {
    {"file2Lines", [](const std::string &dir) { file2Lines(nullptr, (dir + "/lines").c_str()); }},
    {"splitLine", [](const std::string &) { splitLine("a b", " ", nullptr); }},
    {"splitLineToLines", [](const std::string &) { splitLineToLines("a\nb", nullptr); }},
    {"joinLines",
        [](const std::string &) {
            heapIsDry = false;
            char **a = addLine(nullptr, const_cast<char *>("a"));
            heapIsDry = true;
            joinLines(",", a);
        }},
    {"dir2Lines", [](const std::string &dir) { dir2Lines(dir.c_str()); }},
    {"rmtree", [](const std::string &dir) { rmtree((dir + "/tree").c_str()); }},
    {"shellquote", [](const std::string &) { shellquote("two words"); }},
    {"shellSplit", [](const std::string &) { shellSplit("a | b"); }},
    {"which", [](const std::string &) { which("/bin/sh"); }},
    {"dirname_alloc", [](const std::string &) { dirname_alloc("/usr/lib"); }},
    {"data_append", [](const std::string &) { data_append(nullptr, "abc", 3, 0); }},
};

class xallocCopy : public testing::TestWithParam<Copier> {};

TEST_P(xallocCopy, NoCopyGoesMissingWhenTheHeapRunsDry)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "lines", "x\n");
    mxtest::makeTree(t.path, {"tree/", "tree/d/", "tree/d/f"});
    EXPECT_EXIT(
        {
            heapIsDry = true;
            GetParam().run(t.path);
            heapIsDry = false;
            exit(0);
        },
        testing::ExitedWithCode(1), kOutOfMemory);
}

INSTANTIATE_TEST_SUITE_P(Routines, xallocCopy, testing::ValuesIn(kCopiers),
    [](const testing::TestParamInfo<Copier> &info) { return std::string(info.param.name); });

// Each routine's report names that routine by its own number, which users quote.
TEST(xallocDeathTest, EachRoutineReportsItsOwnNumber)
{
    const std::pair<const char *, std::function<void()>> rows[] = {
        {"10", [] { xmalloc(16); }},
        {"11", [] { xcalloc(2, 8); }},
        {"12", [] { xrealloc(nullptr, 16); }},
        {"13", [] { xstrdup("abc"); }},
        {"14", [] { xstrndup("abc", 2); }},
    };
    for (const auto &[line, call] : rows) {
        EXPECT_EXIT(
            {
                heapIsDry = true;
                call();
                exit(0);
            },
            testing::ExitedWithCode(1),
            std::string("^utils/xalloc:") + line + ": out of memory\n$");
    }
}

void exitRanTwice() { fputs("the exit handlers ran again\n", stderr); }

void cleanupRunsDry()
{
    xexiting();
    heapIsDry = true;
    xmalloc(16);
}

// Code that runs inside exit (an exit handler) must not call exit again: the family ends
// with _exit there, and the handlers that remain never run.
TEST(xallocDeathTest, WhileExitingEndsWithoutRunningExitAgain)
{
    EXPECT_EXIT(
        {
            atexit(exitRanTwice);
            atexit(cleanupRunsDry);
            exit(0);
        },
        testing::ExitedWithCode(1), kOutOfMemory);
}

TEST(xalloc, ZeroSizesStillGiveABlock)
{
    for (void *p : {xmalloc(0), xcalloc(0, 8), xrealloc(nullptr, 0)}) {
        EXPECT_NE(p, nullptr);
        free(p);
    }
    char *s = xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
}

}  // namespace
