#ifndef MX_SHIP_SHIP_GZIP_H
#define MX_SHIP_SHIP_GZIP_H
// One gzip member written from a stream, compressed on several threads.
//
// The input is cut into independent blocks of kGzipBlock bytes, a constant of the format
// and never derived from the number of threads, so that the member has the same bytes
// however many threads made it. Each block is compressed on its own at the chosen level;
// every block but the last then has its final-block bit cleared and an empty stored block
// appended, which brings it to a byte boundary, and the blocks are joined into one deflate
// stream behind one header: ID1 ID2, CM 8, FLG 0, MTIME 0, XFL 0, OS 3.
//
// Memory stays the same whatever the input's size: a fixed ring of blocks travels between
// the caller's thread, which fills them and writes them out in order, and the compressing
// threads.
#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace ship {

constexpr size_t kGzipBlock = 1 << 20;
constexpr int kMaxThreads = 8;
constexpr int kMaxNearOptimal = 4;  // compressors at once at levels 10 to 12
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Where the member goes: called on the caller's thread, in order; returns 0, or an errno
// value that ends the member.
using GzipSink = int (*)(void *ctx, const unsigned char *data, size_t len);

struct GzipWriterState;

// Writes one member to sink. The threads start with the writer and end at finish() or
// with the writer; a level is 0 to 12, threads 1 to kMaxThreads, of which at most
// kMaxNearOptimal at levels 10 to 12, whose compressors are large.
class GzipWriter {
  public:
    GzipWriter(int level, int threads, GzipSink sink, void *ctx);
    ~GzipWriter();
    GzipWriter(const GzipWriter &) = delete;
    GzipWriter &operator=(const GzipWriter &) = delete;

    // Adds len bytes of input. Returns 0, or the first error (an errno value) that the
    // sink or a compressor met; after an error nothing more is written.
    int write(const void *data, size_t len);

    // Compresses what is left, writes the trailer and stops the threads. Returns 0 or
    // the first error. Call it once.
    int finish();

    uint64_t inSize() const;   // bytes of input so far
    uint64_t outSize() const;  // bytes of the member handed to the sink so far

  private:
    std::unique_ptr<GzipWriterState> s_;
};

}  // namespace ship

#endif
