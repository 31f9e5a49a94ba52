#ifndef MX_PACK_OUTPUT_H
#define MX_PACK_OUTPUT_H
// The writer's output: blocks that the packing thread fills with records and the payloads
// it reads straight into them, and a writer thread that sums each payload, fills in the
// trailers and writes every block whole, in order, so that the checksum costs the packing
// no time of its own.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <thread>
#include <vector>

#include "pack/ring.h"
#include "utils/mivo_format.h"

namespace mivopack {

// Where an archive goes: the descriptor fd, written through the library's whole-buffer
// writer (a non-blocking one is waited on), or, when write is set, that function, called
// from the writer thread with ctx and a piece of the archive. It returns how many bytes it
// took, or -1 with errno set; a call that takes nothing counts as a failed write.
struct Sink {
    int fd = 1;
    ssize_t (*write)(void *ctx, const void *data, size_t len) = nullptr;
    void *ctx = nullptr;
};

class Output {
  public:
    static constexpr size_t kBlockSize = 512 << 10;
    static constexpr size_t kBlocks = 4;  // with the pipe's own buffer, enough to keep both busy

    // Starts the writer thread on sink. A pipe is given room for a whole block.
    explicit Output(const Sink &sink);
    ~Output() { finish(); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Appends n bytes (at most a block) that need no checksum.
    void put(const void *data, size_t n);
    // Counts the next n bytes at tail() as bytes without a checksum.
    void skip(size_t n) { cur_->used += n; }
    // Room for at least n more bytes at tail(), handing the block over when it has less.
    char *room(size_t n)
    {
        if (kBlockSize - cur_->used < n)
            handOver();
        return tail();
    }
    char *tail() { return cur_->data.get() + cur_->used; }
    // The room at tail(), never 0: a full block is handed over first.
    size_t space()
    {
        if (cur_->used == kBlockSize)
            handOver();
        return kBlockSize - cur_->used;
    }
    // Counts the next n bytes at tail() as payload, summed into the open record.
    void payload(size_t n);
    // Ends the open record of kind: its checksum and, where the variant (modes) asks for
    // it, the mode. A spoiled record gets a checksum one off the right one, so that no
    // reader keeps what it holds.
    void trailer(EntryKind kind, bool modes, unsigned mode, bool spoil);

    // Hands over the last block and waits until everything is written. Returns 0, or the
    // errno of the write that failed. Later calls return the same.
    int finish();
    // The errno of a failed write, once the writer has met one; 0 before. From then on
    // nothing more is written: bytes after a gap are no stream.
    int error() const { return ring_.error(); }

  private:
    // A payload piece to sum, or a record's trailer to fill in once its sum is known.
    struct Item {
        size_t at = 0, len = 0;
        bool trailer = false;
        EntryKind kind = EntryKind::file;  // the rest only for a trailer
        bool modes = false;
        unsigned mode = 0;
        bool spoil = false;
    };
    struct Block {
        std::unique_ptr<char[]> data = std::make_unique<char[]>(kBlockSize);
        size_t used = 0;
        std::vector<Item> items;
    };

    BlockRing<Block, kBlocks> ring_;
    Block *cur_;  // the packing thread's: the block it fills
    Sink sink_;   // set before the writer starts, read by it only
    bool finished_ = false;
    int result_ = 0;
    std::thread writer_;  // last: started once everything it reads is set

    void handOver();
    void writeBlocks();
    int writeOut(const char *data, size_t len);
};

}  // namespace mivopack

#endif
