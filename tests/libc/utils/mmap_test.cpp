/*
 * Exercises a file or a caller's byte range seen as a run with a cursor: opening, peeking,
 * seeking, line comparison and closing. Files come in through mopen and memory through mrange, and
 * both give the same record, whose flags tell a mapping that mclose must release from bytes that
 * belong to the caller. Death tests and descriptor checks run in children, so an abort or a closed
 * standard input does not reach the other tests.
 */
#include "libc/utils/mmap.h"

#include "support/inchild.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

TEST(mopen, EmptyFileAndDirectoryGiveAnEmptyRun)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "empty", "");
    // Neither has bytes to map, so both must give a valid record with null pointers and no
    // descriptor, not a null result. MMAP_OWNED stays unset because there is no mapping to
    // release.
    for (std::string p : {t / "empty", t.path}) {
        MMAP *m = mopen(p.c_str(), "rb");
        ASSERT_NE(m, nullptr) << p;
        EXPECT_EQ(msize(m), 0u);
        EXPECT_EQ(mpeekc(m), -1);
        EXPECT_EQ(mtell(m), 0);
        EXPECT_EQ(m->mmap, nullptr);
        EXPECT_EQ(m->end, nullptr);
        EXPECT_EQ(m->fd, -1);
        EXPECT_EQ(m->flags, MMAP_BINARY);
        EXPECT_EQ(mcmp(m, "x\n"), 6);
        EXPECT_EQ(mcmp(m, ""), 4);
        mclose(m);
    }
}

TEST(mopen, MissingFileReportsAndReturnsNull)
{
    mxtest::TempDir t;
    std::string p = t / "nope.txt";
    // The child's exit code carries the null check, while the anchored pattern requires the
    // message to be all that is written to stderr.
    EXPECT_EXIT(
        {
            MMAP *m = mopen(p.c_str(), "r");
            _exit(m == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^utils/mmap:35: .*/nope.txt: No such file or directory\n$");
}

TEST(mopen, MapsWholeFileAndLeavesNothingOpen)
{
    mxtest::TempDir t;
    std::string p = t / "f";
    mxtest::writeFile(p, "ab\xff");
    auto before = mxtest::openFds();
    MMAP *m = mopen(p.c_str(), "r");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msize(m), 3u);
    EXPECT_EQ(m->flags, MMAP_OWNED);
    EXPECT_EQ(mpeekc(m), 'a');
    EXPECT_EQ(mpeekc(m), 'a');  // peeking does not move
    mseekto(m, 2);
    // A caller therefore cannot detect the end by -1 alone: here mtell gives 2 while msize gives
    // 3, so one byte is still left.
    EXPECT_EQ(mpeekc(m), -1);  // byte 255 reads like the end
    EXPECT_EQ(mtell(m), 2);
    mseekto(m, 3);
    EXPECT_EQ(mpeekc(m), -1);
    EXPECT_EQ(mtell(m), 3);
    // Offsets outside the run are clamped to it.
    mseekto(m, 1000);
    EXPECT_EQ(mtell(m), 3);
    EXPECT_EQ(mpeekc(m), -1);
    mseekto(m, -5);
    EXPECT_EQ(mtell(m), 0);
    EXPECT_EQ(mpeekc(m), 'a');
    mclose(m);
    EXPECT_EQ(mxtest::openFds(), before);
}

TEST(mopen, WriteModeChangesReachTheFile)
{
    mxtest::TempDir t;
    std::string p = t / "f";
    mxtest::writeFile(p, "abc");
    MMAP *m = mopen(p.c_str(), "w");
    ASSERT_NE(m, nullptr);
    // The store goes straight into the mapping. Getting "aXc" back shows that "w" neither
    // truncates the file on opening nor works on a private copy.
    m->mmap[1] = 'X';
    mclose(m);
    EXPECT_EQ(mxtest::readFile(p), "aXc");
}

TEST(mrange, WrapsCallerBytesWithoutOwningThem)
{
    char buf[] = "hello";
    MMAP *e = mrange(buf, buf, "b");
    EXPECT_EQ(msize(e), 0u);
    EXPECT_EQ(e->mmap, nullptr);
    EXPECT_EQ(mpeekc(e), -1);
    EXPECT_EQ(e->flags, MMAP_BINARY);
    mclose(e);
    // The end pointer is exclusive: buf + 1 to buf + 4 covers "ell", 3 bytes. Without MMAP_OWNED,
    // mclose has to leave the array alone.
    MMAP *m = mrange(buf + 1, buf + 4, "r");
    EXPECT_EQ(msize(m), 3u);
    EXPECT_EQ(mpeekc(m), 'e');
    EXPECT_EQ(m->flags, 0);
    EXPECT_EQ(m->fd, -1);
    mclose(m);
    EXPECT_STREQ(buf, "hello");
    mclose(nullptr);
}

TEST(mcmp, SequenceOverARun)
{
    // Each step compares at the cursor left by the step before.
    struct Step {
        const char *sf;
        int want;
        long cursor;
    };
    struct Case {
        const char *run;
        Step steps[4];
    };
    // As the rows show, 1 is an equal line, 2 an equal last line whose newline the run lacks, 3 a
    // difference, 4 both at their end, 5 only sf at its end and 6 only the run. The cursor moves
    // on 1 and 2 alone. Carriage returns are ignored just before a newline: "ab\r\n" equals "ab\n"
    // and leaves the cursor at 4, but in "a\rb\n" or an unterminated "ab\r\r" they count as text.
    const Case kCases[] = {
        {"ab\r\ncd", {{"ab\n", 1, 4}, {"cd\n", 2, 6}, {"x\n", 6, 6}, {nullptr, 4, 6}}},
        {"ab\ncd\n", {{"ab\r\n", 1, 3}, {"cd\r\r\n", 1, 6}, {"", 4, 6}, {"a\n", 6, 6}}},
        {"ab\ncd\n", {{"ab", 3, 0}, {"a\n", 3, 0}, {"abc\n", 3, 0}, {"", 5, 0}}},
        {"a\rb\n", {{"ab\n", 3, 0}, {"a\rb\n", 1, 4}, {nullptr, 4, 4}, {"\n", 6, 4}}},
        {"\nx", {{"\n", 1, 1}, {"x\r\n", 2, 2}, {nullptr, 4, 2}, {"y\n", 6, 2}}},
        {"ab\r\r", {{"ab\n", 3, 0}, {"ab\r\r\n", 2, 4}, {"", 4, 4}, {"a\n", 6, 4}}},
    };
    for (const Case &c : kCases) {
        // The table is const, so the run needs a mutable copy, which has to outlive the record.
        // Its size leaves out the terminating NUL, so comparison has to stop by length.
        std::string run = c.run;
        MMAP *m = mrange(run.data(), run.data() + run.size(), "");
        for (const Step &s : c.steps) {
            EXPECT_EQ(mcmp(m, s.sf), s.want)
                << "run '" << c.run << "' sf '" << (s.sf ? s.sf : "(null)") << "'";
            EXPECT_EQ(mtell(m), s.cursor)
                << "run '" << c.run << "' sf '" << (s.sf ? s.sf : "(null)") << "'";
        }
        mclose(m);
    }
}

TEST(mmapDeathTest, NullRecordsAndNulInsideAMatch)
{
    EXPECT_DEATH(mpeekc(nullptr), "utils/mmap:10: mpeekc: Assertion `m' failed.");
    EXPECT_DEATH(mseekto(nullptr, 0), "utils/mmap:111: mseekto: Assertion `m' failed.");
    EXPECT_DEATH(mtell(nullptr), "utils/mmap:118: mtell: Assertion `m' failed.");
    EXPECT_DEATH(mcmp(nullptr, "a\n"), "utils/mmap:133: mcmp: Assertion `gf' failed.");
    // After the equal 'a', the run's embedded NUL meets the terminator of "a". They would compare
    // equal, which is what the assertion catches. The abort happens in the death test's child, so
    // m is still open here and gets closed.
    char run[] = {'a', '\0', 'b', '\n'};
    MMAP *m = mrange(run, run + sizeof run, "");
    EXPECT_DEATH(mcmp(m, "a"), "utils/mmap:142: mcmp: Assertion `\\*g && \\*s' failed.");
    mclose(m);
}

// With 0 closed, mopen's descriptor is 0; mclose closes it again rather than leaving 0
// open on the file, where the next child would read it as its input.
TEST(mclose, DescriptorZeroClosedStaysClosed)
{
    mxtest::TempDir t;
    mxtest::writeFile(t / "full", "data");
    mxtest::writeFile(t / "empty", "");
    // The two names take different paths through mopen: "full" is mapped, while "empty" gives a
    // record without a mapping.
    for (const char *name : {"full", "empty"}) {
        auto r = mxtest::inChild([&] {
            close(0);
            MMAP *m = mopen((t / name).c_str(), "r");
            if (!m)
                return 2;
            mclose(m);
            return fcntl(0, F_GETFD) == -1 ? 0 : 1;
        });
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    }
}
