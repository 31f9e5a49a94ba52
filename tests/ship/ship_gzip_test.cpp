// The block-parallel member: it inflates back to its input as one gzip member, its bytes
// do not depend on the number of threads, and it stays within 1 % of a one-shot member.
#include "ship/ship_gzip.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

int toVector(void *ctx, const unsigned char *data, size_t len)
{
    auto *out = static_cast<Bytes *>(ctx);
    out->insert(out->end(), data, data + len);
    return 0;
}

// Text of product-like words, with runs of noise between, as a tree's archive holds
// source files and binaries.
Bytes productLike(size_t size, unsigned seed)
{
    static const char *const kWords[] = {"commit", "branch", "merge", "repository", "change",
        "revision", "file", "delta", "history", "tag", "the", "a", "of", "to", "and", "is"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 8 == 0) {
            for (size_t i = rng() % 20000; i && out.size() < size; i--)
                out.push_back(static_cast<unsigned char>(rng() >> 3));
            continue;
        }
        for (size_t i = rng() % 4000; i && out.size() < size; i--) {
            const char *w = kWords[rng() % std::size(kWords)];
            out.insert(out.end(), w, w + strlen(w));
            out.push_back(rng() % 12 ? ' ' : '\n');
        }
    }
    out.resize(size);
    return out;
}

Bytes member(const Bytes &in, int level, int threads, size_t piece = 100000)
{
    Bytes out;
    ship::GzipWriter w(level, threads, toVector, &out);
    for (size_t at = 0; at < in.size(); at += piece)
        EXPECT_EQ(w.write(in.data() + at, std::min(piece, in.size() - at)), 0);
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(w.outSize(), out.size());
    return out;
}

// Inflates gz as one gzip member that must take every byte; fails the test otherwise.
Bytes inflateOne(const Bytes &gz)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    Bytes out;
    unsigned char buf[1 << 16];
    z.next_in = const_cast<unsigned char *>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

struct Case {
    size_t size;
    int level;
};
constexpr size_t kB = ship::kGzipBlock;
constexpr Case kCases[] = {{0, 12}, {1, 12}, {kB - 1, 6}, {kB, 12}, {kB + 1, 1}, {3 * kB + 17, 0},
    {3 * kB + 17, 12}, {2 * kB, 9}, {5 * kB + 3, 4}};

TEST(GzipWriter, InflatesBackAsOneMember)
{
    for (auto [size, level] : kCases) {
        SCOPED_TRACE("size " + std::to_string(size) + ", level " + std::to_string(level));
        Bytes in = productLike(size, static_cast<unsigned>(size));
        Bytes gz = member(in, level, 3);
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 10),
            Bytes(std::begin(ship::kGzipHeader), std::end(ship::kGzipHeader)));
        EXPECT_TRUE(inflateOne(gz) == in);
    }
}

// The pieces the caller hands over and the number of threads change nothing.
TEST(GzipWriter, SameBytesWhateverTheThreads)
{
    Bytes in = productLike(6 * kB + 1234, 7);
    Bytes one = member(in, 9, 1, 4096);
    EXPECT_TRUE(member(in, 9, 2, 1 << 20) == one);
    EXPECT_TRUE(member(in, 9, 8, 777777) == one);
    EXPECT_TRUE(inflateOne(one) == in);
}

// The cost of cutting into blocks, against one libdeflate call over the whole input as
// mx-gzmember makes it.
TEST(GzipWriter, WithinOnePercentOfOneShot)
{
    Bytes in = productLike(12 * kB, 684);
    libdeflate_compressor *c = libdeflate_alloc_compressor(12);
    ASSERT_TRUE(c);
    Bytes once(libdeflate_deflate_compress_bound(c, in.size()));
    size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), once.data(), once.size());
    libdeflate_free_compressor(c);
    ASSERT_GT(n, 0u);
    const double oneShot = static_cast<double>(n + 18);
    const double blocks = static_cast<double>(member(in, 12, 8).size());
    EXPECT_LT(blocks, oneShot * 1.01) << "one-shot " << oneShot << ", blocks " << blocks;
}

int failingSink(void *ctx, const unsigned char *, size_t)
{
    return ++*static_cast<int *>(ctx) > 2 ? ENOSPC : 0;
}

TEST(GzipWriter, KeepsTheSinksFirstError)
{
    int calls = 0;
    ship::GzipWriter w(1, 2, failingSink, &calls);
    Bytes in = productLike(4 * kB, 1);
    int first = 0;
    for (size_t at = 0; at < in.size() && !first; at += kB / 2)
        first = w.write(in.data() + at, kB / 2);
    int end = w.finish();
    EXPECT_EQ(first ? first : end, ENOSPC);
    EXPECT_EQ(end, ENOSPC);
    EXPECT_EQ(calls, 3) << "nothing more goes to the sink after it failed";
}

}  // namespace
