/*
 * Exercises an append-only byte buffer that is held as an array of chunk pointers with its
 * bookkeeping header in slot 1. Appending either copies a piece into the current chunk, opens a
 * new chunk or takes over a handed-over block, and a final pullup joins the chunks into one heap
 * block. The tests read the header after each step to pin down chunk sizes and slot numbers. An
 * append may move the array, so its return value replaces the old pointer and the header is
 * fetched again. The death tests cover the piece size limit, the slot limit and an exhausted heap.
 */
#include "libc/utils/databuf.h"

#include "support/memlimit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Slot 0 holds the array's capacity as a number cast to a pointer and slot 1 the header, so the
// data chunks start at slot 2.
dinfo *header(char **space) { return reinterpret_cast<dinfo *>(space[1]); }
long cap(char **space) { return reinterpret_cast<long>(space[0]); }

// A heap copy to hand over with gift set.
char *gift(const std::string &s)
{
    // The copy has no terminating NUL, so the append has to go by the length it is given.
    // data_append becomes the owner, and the tests never free this block.
    char *p = static_cast<char *>(malloc(s.size()));
    memcpy(p, s.data(), s.size());
    return p;
}

// Joins the buffer and frees the result. The third argument 1 asks for a NUL after the data, which
// is checked at p[n], outside the n counted bytes. The buffer must not be used after this call.
std::string pullup(char **space)
{
    // A value no test expects, so that a count left unwritten shows up.
    uint32_t n = 12345;
    char *p = _pullup(&n, space, 1);
    std::string out(p, n);
    EXPECT_EQ(p[n], '\0');
    free(p);
    return out;
}

TEST(data_append, SmallPiecesShareAChunkFourTimesTheirSize)
{
    // The 3 bytes get a chunk of 4 * 3 = 12, which leaves 9. In len, entry 0 repeats the capacity,
    // entry 1 is the last slot in use, and from entry 2 on each holds the bytes used in the chunk
    // of the same slot.
    char **b = data_append(nullptr, "abc", 3, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cap(b), 4);
    dinfo *s = header(b);
    EXPECT_EQ(s->buflen, 12u);
    EXPECT_EQ(s->left, 9u);
    EXPECT_EQ(s->bytes, 3u);
    EXPECT_EQ(s->len[0], 4);
    EXPECT_EQ(s->len[1], 2);
    EXPECT_EQ(s->len[2], 3);
    EXPECT_EQ(s->buf, b[2]);

    b = data_append(b, "defghijk", 8, 0);  // 8 < 9: same chunk
    s = header(b);
    EXPECT_EQ(s->left, 1u);
    EXPECT_EQ(s->len[1], 2);
    EXPECT_EQ(s->len[2], 11);

    // A piece must be strictly smaller than the room left, so the last byte of a chunk filled by
    // copying stays unused.
    b = data_append(b, "l", 1, 0);  // 1 is not less than 1: a new chunk of 4
    s = header(b);
    EXPECT_EQ(s->len[1], 3);
    EXPECT_EQ(s->buflen, 4u);
    EXPECT_EQ(s->left, 3u);
    EXPECT_EQ(s->len[3], 1);
    EXPECT_EQ(data_length(b), 12u);
    EXPECT_EQ(pullup(b), "abcdefghijkl");
}

TEST(data_append, ChunkSizesAtTheThresholds)
{
    struct Case {
        int len;
        int gift;
        uint32_t buflen, left;
        bool linked;
    };
    // Below 1000 bytes a new chunk is four times the piece: 999 gives 3996 with 2997 left. From
    // 1000 on it is exactly the piece, with nothing left.
    const Case kCases[] = {
        {999, 0, 3996, 2997, false}, {1000, 0, 1000, 0, false}, {65535, 0, 65535, 0, false},
        {32, 1, 128, 96, false},  // a small gift is copied (and freed)
        {33, 1, 0, 0, true},      // a larger one becomes the chunk itself
    };
    for (auto [len, isGift, buflen, left, linked] : kCases) {
        std::string piece(len, 'p');
        // The chunk of 8 holds 2 bytes, and even the smallest piece, 32, exceeds the 6 free ones.
        // So every case opens slot 3.
        char **b = data_append(nullptr, "ab", 2, 0);  // a current chunk with 6 bytes free
        char *block = isGift ? gift(piece) : nullptr;
        b = data_append(b, isGift ? block : piece.data(), len, isGift);
        dinfo *s = header(b);
        SCOPED_TRACE(testing::Message() << "len " << len << " gift " << isGift);
        EXPECT_EQ(s->len[1], 3);
        EXPECT_EQ(s->len[3], len);
        EXPECT_EQ(b[3] == block, linked);
        if (linked) {
            // With no current chunk to copy into and no room left, the next append has to open a
            // slot of its own and cannot write into the handed-over block.
            EXPECT_EQ(s->buf, nullptr);
            EXPECT_EQ(s->left, 0u);
        } else {
            EXPECT_EQ(s->buflen, buflen);
            EXPECT_EQ(s->left, left);
        }
        EXPECT_EQ(pullup(b), "ab" + piece);
    }
}

TEST(data_append, ZeroBytesChangeNothingButFreeAGift)
{
    EXPECT_EQ(data_append(nullptr, gift("x"), 0, 1), nullptr);  // the block is freed
    EXPECT_EQ(data_append(nullptr, "x", 0, 0), nullptr);
    char **b = data_append(nullptr, "ab", 2, 0);
    EXPECT_EQ(data_append(b, gift("x"), 0, 1), b);
    EXPECT_EQ(header(b)->bytes, 2u);
    EXPECT_EQ(pullup(b), "ab");
}

TEST(data_append, HeaderFollowsTheGrowingArray)
{
    // Capacity 4 leaves slots 2 and 3 for chunks. The third chunk doubles the array to 8, and both
    // the capacity in len[0] and the counts of the older chunks must survive the move.
    char **b = nullptr;
    b = data_append(b, "aaaa", 4, 0);
    b = data_append(b, std::string(1000, 'b').data(), 1000, 0);
    EXPECT_EQ(cap(b), 4);
    b = data_append(b, "cc", 2, 0);  // the third chunk needs slot 4
    EXPECT_EQ(cap(b), 8);
    dinfo *s = header(b);
    EXPECT_EQ(s->len[0], 8);
    EXPECT_EQ(s->len[1], 4);
    EXPECT_EQ(s->len[2], 4);
    EXPECT_EQ(s->len[3], 1000);
    EXPECT_EQ(s->len[4], 2);
    EXPECT_EQ(s->bytes, 1006u);
    EXPECT_EQ(s->buf, b[4]);
    b = data_append(b, "d", 1, 0);  // still fits the current chunk after the move
    EXPECT_EQ(header(b)->len[4], 3);
    EXPECT_EQ(pullup(b), "aaaa" + std::string(1000, 'b') + "ccd");
}

// Whatever the mix of copied, large and handed-over pieces, the bytes come back in order.
TEST(_pullup, ReturnsEveryByteInAppendOrder)
{
    std::string want;
    char **b = nullptr;
    unsigned seed = 7;
    for (int i = 0; i < 400; i++) {
        // A fixed seed gives the same pieces on every run. Every seventh piece may reach 2999
        // bytes and the others 59, so the run mixes shared chunks, exact chunks and linked gifts.
        // Zero lengths can occur too.
        seed = seed * 1103515245 + 12345;
        int len = (seed >> 8) % (i % 7 == 0 ? 3000 : 60);
        std::string piece(len, '\0');
        for (int k = 0; k < len; k++)
            piece[k] = static_cast<char>('A' + (i + k) % 26);
        bool isGift = (seed >> 4) & 1;
        b = isGift ? data_append(b, gift(piece), len, 1) : data_append(b, piece.data(), len, 0);
        want += piece;
    }
    b = str_append(b, "tail", 0);
    want += "tail";
    EXPECT_EQ(data_length(b), want.size());
    uint32_t n = 0;
    // With 0 as the third argument no terminator is asked for, so the string is built from the
    // count n.
    char *p = _pullup(&n, b, 0);
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(std::string(p, n), want);
    free(p);
}

TEST(_pullup, NullBuffer)
{
    uint32_t n = 99;
    char *empty = _pullup(&n, nullptr, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(n, 0u);
    free(empty);
    // Without the terminator a null buffer yields null instead of an empty heap string. The count
    // is still set to 0, and the count pointer itself may be null.
    n = 99;
    EXPECT_EQ(_pullup(&n, nullptr, 0), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(_pullup(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(data_length(nullptr), 0u);
}

TEST(data_appendDeathTest, PieceOfSixtyFourKiB)
{
    std::string piece(65536, 'x');
    EXPECT_DEATH(data_append(nullptr, piece.data(), 65536, 0),
        "utils/lines:[0-9]+: data_append: Assertion `len < 64<<10' failed");
}

// Past 32767 slots the 16-bit capacity in len[0] would wrap and the header be rebuilt from
// garbage; the buffer refuses the chunk instead.
TEST(data_appendDeathTest, MoreChunksThanSlotNumbersReach)
{
    // Gifts of 33 bytes are linked, one slot each, so 32766 of them fill slots 2 to 32767. The
    // message printed before the last append proves that the child died on that one and not
    // earlier.
    EXPECT_DEATH(
        {
            std::string piece(33, 'g');
            char **b = nullptr;
            for (int i = 0; i < 32766; i++)
                b = data_append(b, gift(piece), 33, 1);
            if (header(b)->len[1] == 32767 && cap(b) == 32768)
                fprintf(stderr, "32766 chunks held\n");
            data_append(b, gift(piece), 33, 1);
        },
        "32766 chunks held\n.*utils/lines:[0-9]+: data_append: Assertion `s->len\\[1\\] < 32767' "
        "failed");
}

TEST(data_appendDeathTest, ExhaustedHeapIsReported)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "an address space limit cannot starve the sanitizer's allocator";
    // The 300 small pieces take a slot each, up to slot 301, which by doubling means a capacity of
    // 512. The 200 large ones end at slot 501, so the array need not grow. They need about 13 MB
    // against a limit of 8 MB. Exit codes 2 and 0 tell a limit that could not be set and a heap
    // that never ran out from the expected 1.
    EXPECT_EXIT(
        {
            // Grow the array first, so that the chunks, not the array, meet the limit.
            char **b = nullptr;
            std::string small(1000, 's');
            for (int i = 0; i < 300; i++)
                b = data_append(b, small.data(), 1000, 0);
            if (!mxtest::limitAddressSpace(8 << 20))
                exit(2);
            std::string piece(65535, 'p');
            for (int i = 0; i < 200; i++)
                b = data_append(b, piece.data(), 65535, 0);
            exit(0);
        },
        testing::ExitedWithCode(1), "^utils/xalloc:[0-9]+: out of memory\n$");
}

}  // namespace
