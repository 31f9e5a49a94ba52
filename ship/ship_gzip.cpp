// The block-parallel gzip member of ship_gzip.h.
//
// libdeflate compresses a buffer in one call and always ends it with a final block, so a
// block that is not the last is mended afterwards: inflating it once with zlib's Z_BLOCK
// stops at every block boundary, which tells where the last block header starts (its
// first bit is the final-block bit) and how many bits the stream takes. The bit is
// cleared and an empty stored block follows, whose header is three zero bits and whose
// body starts at the next byte: LEN 0, NLEN 0xffff. The next block's stream starts at that
// byte boundary, so the blocks simply follow one another. The CRC-32 of the whole is
// combined from those of the blocks.
#include "ship/ship_gzip.h"

#include <errno.h>
#include <libdeflate.h>
#include <string.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ship {

namespace {

// A block on its way: filled by the caller's thread, compressed by one worker, written
// out by the caller's thread again.
struct Slot {
    std::unique_ptr<unsigned char[]> in;
    std::unique_ptr<unsigned char[]> out;
    size_t inLen = 0;
    size_t outLen = 0;
    uint32_t crc = 0;
    bool last = false;
    bool done = false;  // guarded by the state's mutex
    int err = 0;        // the worker's result, read once done is seen
};

// Room for a compressed block: libdeflate's bound for kGzipBlock bytes at the level, and
// the empty stored block that may follow.
size_t outCapacity(int level)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    size_t bound = c ? libdeflate_deflate_compress_bound(c, kGzipBlock) : 0;
    libdeflate_free_compressor(c);
    return bound ? bound + 16 : 0;
}

// Clears the final-block bit of the raw deflate stream at out and appends an empty stored
// block. z is an inflater for raw deflate that the worker keeps. Returns 0, or EINVAL
// when the stream does not inflate as libdeflate's own output must.
int openEnd(z_stream &z, unsigned char *out, size_t &len, size_t capacity)
{
    if (inflateReset(&z) != Z_OK)
        return EINVAL;
    unsigned char junk[1 << 15];
    z.next_in = out;
    z.avail_in = static_cast<uInt>(len);
    uint64_t header = 0;  // bit position of the header of the block being read
    uint64_t end = 0;     // bit position just past the final block, once seen
    bool ended = false;
    for (;;) {
        z.next_out = junk;
        z.avail_out = sizeof junk;
        int r = inflate(&z, Z_BLOCK);
        if (r == Z_STREAM_END)
            break;
        if (r != Z_OK)
            return EINVAL;
        if (z.data_type & 128) {  // stopped at a block boundary
            uint64_t at = static_cast<uint64_t>(z.next_in - out) * 8 - (z.data_type & 7);
            if (z.data_type & 64) {  // the block just read was the final one
                end = at;
                ended = true;
                break;
            }
            header = at;
        } else if (z.avail_in == 0 && z.avail_out != 0) {
            return EINVAL;  // cut short
        }
    }
    if (!ended || (end + 7) / 8 > len)
        return EINVAL;
    out[header / 8] &= static_cast<unsigned char>(~(1u << (header % 8)));
    len = static_cast<size_t>((end + 7) / 8);
    const unsigned used = end % 8;
    if (used)  // the bits past the end are padding; the stored header lands there
        out[len - 1] &= static_cast<unsigned char>((1u << used) - 1);
    // three header bits fit into the padding of the last byte, else they take a byte
    static constexpr unsigned char kStored[] = {0, 0, 0, 0xff, 0xff};
    const bool room = used != 0 && 8 - used >= 3;
    const size_t add = room ? 4 : 5;
    if (len + add > capacity)
        return EINVAL;
    memcpy(out + len, room ? kStored + 1 : kStored, add);
    len += add;
    return 0;
}

void putLe32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

struct GzipWriterState {
    int level;
    GzipSink sink;
    void *ctx;
    size_t capacity = 0;
    std::vector<Slot> ring;  // [written, submitted) are in flight
    std::vector<std::thread> workers;

    std::mutex m;                   // guards taken, submitted, stopping and each slot's done
    std::condition_variable work;   // a block was submitted, or stopping
    std::condition_variable ready;  // a block was compressed
    uint64_t submitted = 0;         // caller: blocks handed to the workers
    uint64_t taken = 0;             // workers: blocks a worker has started on
    bool stopping = false;

    // The caller's thread only.
    uint64_t written = 0;  // blocks handed to the sink
    size_t fill = 0;       // bytes in the block being filled, ring[submitted % size]
    bool started = false;  // the header is out
    bool finished = false;
    int err = 0;
    uint32_t crc = 0;
    uint64_t in = 0, out = 0;

    void runWorker();
    int emit(const unsigned char *data, size_t len);
    int writeOldest();
    int submit(bool last);
    void stop();
};

void GzipWriterState::runWorker()
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    z_stream z{};
    const bool zok = inflateInit2(&z, -15) == Z_OK;
    for (;;) {
        std::unique_lock lock(m);
        work.wait(lock, [&] { return stopping || taken < submitted; });
        if (taken == submitted)
            break;
        Slot &s = ring[taken++ % ring.size()];
        lock.unlock();
        s.err = 0;
        if (!c || !zok) {
            s.err = ENOMEM;
        } else {
            s.crc = static_cast<uint32_t>(libdeflate_crc32(0, s.in.get(), s.inLen));
            s.outLen = libdeflate_deflate_compress(c, s.in.get(), s.inLen, s.out.get(), capacity);
            if (s.outLen == 0)
                s.err = EINVAL;
            else if (!s.last)
                s.err = openEnd(z, s.out.get(), s.outLen, capacity);
        }
        lock.lock();
        s.done = true;
        ready.notify_all();
    }
    if (zok)
        inflateEnd(&z);
    libdeflate_free_compressor(c);
}

int GzipWriterState::emit(const unsigned char *data, size_t len)
{
    if (err)
        return err;
    if (int e = sink(ctx, data, len))
        return err = e;
    out += len;
    return 0;
}

// Waits for the oldest block in flight and hands it to the sink, folding in its CRC.
int GzipWriterState::writeOldest()
{
    Slot &s = ring[written % ring.size()];
    {
        std::unique_lock lock(m);
        ready.wait(lock, [&] { return s.done; });
        s.done = false;
    }
    written++;
    if (s.err && !err)
        err = s.err;
    if (err)
        return err;
    crc = static_cast<uint32_t>(crc32_combine(crc, s.crc, static_cast<z_off_t>(s.inLen)));
    return emit(s.out.get(), s.outLen);
}

// Hands the block being filled to the workers; then makes sure the next one is free.
int GzipWriterState::submit(bool last)
{
    Slot &s = ring[submitted % ring.size()];
    s.inLen = fill;
    s.last = last;
    fill = 0;
    {
        std::lock_guard lock(m);
        submitted++;
    }
    work.notify_one();
    if (!last && submitted - written == ring.size())
        return writeOldest();
    return err;
}

void GzipWriterState::stop()
{
    {
        std::lock_guard lock(m);
        stopping = true;
    }
    work.notify_all();
    for (std::thread &t : workers)
        t.join();
    workers.clear();
}

GzipWriter::GzipWriter(int level, int threads, GzipSink sink, void *ctx)
    : s_(std::make_unique<GzipWriterState>())
{
    s_->level = level;
    s_->sink = sink;
    s_->ctx = ctx;
    threads = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
    // The near-optimal parser of levels 10 to 12 takes 8.6 MiB a compressor: more of them
    // at once would take the maker past its memory bound of 64 MB.
    if (level >= 10 && threads > kMaxNearOptimal)
        threads = kMaxNearOptimal;
    s_->capacity = outCapacity(level);
    if (!s_->capacity) {
        s_->err = ENOMEM;
        return;
    }
    // Two blocks beyond one a thread: one being filled, one waiting to be written.
    s_->ring.resize(static_cast<size_t>(threads) + 2);
    for (Slot &slot : s_->ring) {
        slot.in = std::make_unique<unsigned char[]>(kGzipBlock);
        slot.out = std::make_unique<unsigned char[]>(s_->capacity);
    }
    for (int i = 0; i < threads; i++)
        s_->workers.emplace_back([st = s_.get()] { st->runWorker(); });
}

GzipWriter::~GzipWriter()
{
    if (s_)
        s_->stop();
}

int GzipWriter::write(const void *data, size_t len)
{
    GzipWriterState &s = *s_;
    if (s.err)
        return s.err;
    if (!s.started) {
        s.started = true;
        if (s.emit(kGzipHeader, sizeof kGzipHeader))
            return s.err;
    }
    auto *p = static_cast<const unsigned char *>(data);
    s.in += len;
    while (len) {
        // A full block goes out only once more input shows that it is not the last.
        if (s.fill == kGzipBlock && s.submit(false))
            return s.err;
        Slot &slot = s.ring[s.submitted % s.ring.size()];
        size_t n = std::min(len, kGzipBlock - s.fill);
        memcpy(slot.in.get() + s.fill, p, n);
        s.fill += n;
        p += n;
        len -= n;
    }
    return 0;
}

int GzipWriter::finish()
{
    GzipWriterState &s = *s_;
    if (s.finished)
        return EINVAL;
    s.finished = true;
    if (!s.err && !s.started) {
        s.started = true;
        s.emit(kGzipHeader, sizeof kGzipHeader);
    }
    if (!s.err)
        s.submit(true);
    while (s.written < s.submitted)
        s.writeOldest();
    s.stop();
    if (s.err)
        return s.err;
    unsigned char trailer[8];
    putLe32(trailer, s.crc);
    putLe32(trailer + 4, static_cast<uint32_t>(s.in));  // modulo 2^32, as the format says
    return s.emit(trailer, sizeof trailer);
}

uint64_t GzipWriter::inSize() const { return s_->in; }
uint64_t GzipWriter::outSize() const { return s_->out; }

}  // namespace ship
