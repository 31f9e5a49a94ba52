#include "pack/output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include "libc/utils/writeall.h"

namespace mivopack {

Output::Output(const Sink &sink) : sink_(sink)
{
    // A pipe that holds a whole block takes it in one go: the reader is woken once a block
    // instead of once for every 64 KiB. A refusal only costs that.
    if (struct stat st; !sink_.write && fstat(sink_.fd, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(sink_.fd, F_SETPIPE_SZ, static_cast<int>(kBlockSize));
    cur_ = &ring_.acquire();
    writer_ = std::thread([this] { writeBlocks(); });
}

void Output::put(const void *data, size_t n)
{
    memcpy(room(n), data, n);
    cur_->used += n;
}

void Output::payload(size_t n)
{
    Block &b = *cur_;
    if (!b.items.empty() && !b.items.back().trailer &&
        b.items.back().at + b.items.back().len == b.used)
        b.items.back().len += n;
    else
        b.items.push_back({.at = b.used, .len = n});
    b.used += n;
}

void Output::trailer(EntryKind kind, bool modes, unsigned mode, bool spoil)
{
    size_t n = kChecksumWidth + (hasModeField(kind, modes) ? kModeWidth : 0);
    room(n);
    Block &b = *cur_;
    b.items.push_back({.at = b.used,
        .len = n,
        .trailer = true,
        .kind = kind,
        .modes = modes,
        .mode = mode,
        .spoil = spoil});
    b.used += n;
}

int Output::finish()
{
    if (!finished_) {
        finished_ = true;
        if (cur_->used)
            ring_.submit();
        result_ = ring_.close();
        writer_.join();
    }
    return result_;
}

void Output::handOver()
{
    ring_.submit();
    cur_ = &ring_.acquire();
    cur_->used = 0;
    cur_->items.clear();
}

int Output::writeOut(const char *data, size_t len)
{
    if (!sink_.write)
        return writeAll(sink_.fd, data, len) == 0 ? 0 : errno;
    while (len) {
        ssize_t n = sink_.write(sink_.ctx, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno ? errno : EIO;
        if (n == 0)
            return ENOSPC;  // as the whole-buffer writer reports a write that takes nothing
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void Output::writeBlocks()
{
    uLong sum = 0;  // of the open record, which may run over many blocks
    while (Block *b = ring_.take()) {
        // After a failed write nothing more goes out, and nothing is summed for nothing.
        if (error()) {
            ring_.release(0);
            continue;
        }
        char *data = b->data.get();
        for (const Item &it : b->items) {
            if (!it.trailer) {
                sum = adler32(
                    sum, reinterpret_cast<const Bytef *>(data + it.at), static_cast<uInt>(it.len));
                continue;
            }
            formatTail(it.kind, it.modes, static_cast<uint32_t>(it.spoil ? sum ^ 1 : sum), it.mode,
                data + it.at);
            sum = 0;
        }
        ring_.release(writeOut(data, b->used));
    }
}

}  // namespace mivopack
