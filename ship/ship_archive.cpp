// The member reader and the archive walk of ship_archive.h.
#include "ship/ship_archive.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "utils/mivo_utils.h"

namespace ship {

MemberReader::MemberReader(const unsigned char *data, size_t len)
{
    ok_ = inflateInit2(&z_, 16 + 15) == Z_OK;  // gzip only: no raw pass-through
    if (!ok_)
        err_ = "out of memory";
    z_.next_in = const_cast<unsigned char *>(data);
    z_.avail_in = static_cast<uInt>(len);
}

MemberReader::~MemberReader()
{
    if (ok_)
        inflateEnd(&z_);
}

size_t MemberReader::read(unsigned char *buf, size_t len)
{
    if (ended_ || !err_.empty())
        return 0;
    z_.next_out = buf;
    z_.avail_out = static_cast<uInt>(len);
    while (z_.avail_out) {
        int r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ended_ = true;
            if (z_.avail_in)
                err_ = "bytes follow the member's trailer";
            break;
        }
        if (r == Z_BUF_ERROR && z_.avail_in == 0) {
            err_ = "the member is cut short";
            break;
        }
        if (r != Z_OK) {
            err_ = z_.msg ? z_.msg : "the member does not inflate";
            break;
        }
    }
    size_t n = len - z_.avail_out;
    total_ += n;
    return n;
}

std::string shownName(const std::string &name)
{
    std::string out(4 * name.size() + 1, '\0');
    escape_bytes(name.data(), name.size(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

namespace {

// Reads exactly len bytes; false when the member ends first (why says how).
bool readFull(
    MemberReader &src, unsigned char *buf, size_t len, const char *field, std::string &why)
{
    size_t got = 0;
    while (got < len) {
        size_t n = src.read(buf + got, len - got);
        if (!n)
            break;
        got += n;
    }
    if (got == len)
        return true;
    why = src.error().empty() ? std::string("the archive is cut short in ") + field : src.error();
    return false;
}

}  // namespace

bool readArchive(MemberReader &src, const ArchiveVisitor &v, bool *modes, std::string &why)
{
    unsigned char magic[kMagicWidth];
    if (!readFull(src, magic, sizeof magic, "its magic", why))
        return false;
    if (memcmp(magic, kMagicModes, kMagicWidth) == 0)
        *modes = true;
    else if (memcmp(magic, kMagicPlain, kMagicWidth) == 0)
        *modes = false;
    else {
        why = "it is no mivo archive: its magic is " +
              shownName(std::string(reinterpret_cast<char *>(magic), sizeof magic));
        return false;
    }
    auto buf = std::make_unique<unsigned char[]>(64 << 10);
    for (;;) {
        unsigned char field[kTypeSizeWidth];
        size_t n = 0;
        while (n < kLengthWidth) {  // the end of the stream here ends the archive too
            size_t got = src.read(field + n, kLengthWidth - n);
            if (!got)
                break;
            n += got;
        }
        if (n == 0 && src.error().empty())
            return true;
        if (n < kLengthWidth) {
            why = src.error().empty() ? "the archive is cut short in a length field" : src.error();
            return false;
        }
        int len;
        if (!parseLength(field, &len) || len > kMaxName) {
            why = "a damaged length field";
            return false;
        }
        if (len == 0)
            return true;
        if (len < 0) {
            char text[64];
            why = len == -kRestart ? "a second archive follows (-7), which an installer never holds"
                                   : std::string("it ends with the error record: ") +
                                         errorRecordText(-len, text, sizeof text);
            return false;
        }
        ArchiveEntry e{};
        e.path.resize(static_cast<size_t>(len));
        if (!readFull(src, reinterpret_cast<unsigned char *>(e.path.data()), e.path.size(),
                "a path", why) ||
            !readFull(src, field, kTypeSizeWidth, "a type/size field", why))
            return false;
        if (unsafeName(e.path.data(), e.path.size())) {
            why = "an unsafe path: " + shownName(e.path);
            return false;
        }
        TypeSize ts;
        if (!parseTypeSize(field, &ts) ||
            (ts.kind != EntryKind::file && (ts.size < 1 || ts.size > kMaxName))) {
            why = "a damaged type/size field for " + shownName(e.path);
            return false;
        }
        e.kind = ts.kind;
        e.size = static_cast<uint64_t>(ts.size);
        e.hasMode = hasModeField(e.kind, *modes);
        uint32_t sum = 0;
        if (e.kind != EntryKind::file) {
            e.target.resize(e.size);
            if (!readFull(src, reinterpret_cast<unsigned char *>(e.target.data()), e.size,
                    "a link target", why))
                return false;
            sum = adler32(
                0, reinterpret_cast<const Bytef *>(e.target.data()), static_cast<uInt>(e.size));
        }
        if (v.begin)
            v.begin(e);
        for (uint64_t left = e.kind == EntryKind::file ? e.size : 0; left;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, 64 << 10));
            if (!readFull(src, buf.get(), want, "a file's contents", why))
                return false;
            sum = adler32_run(sum, buf.get(), want);
            if (v.data)
                v.data(buf.get(), want);
            left -= want;
        }
        unsigned char tail[kTailMax];
        const size_t tailLen = kChecksumWidth + (e.hasMode ? kModeWidth : 0);
        if (!readFull(src, tail, tailLen, "a checksum or mode field", why))
            return false;
        if (!parseChecksum(tail, &e.sum) ||
            (e.hasMode && !parseMode(tail + kChecksumWidth, &e.mode))) {
            why = "a damaged checksum or mode field for " + shownName(e.path);
            return false;
        }
        if (v.end)
            v.end(e, e.sum == sum);
    }
}

}  // namespace ship
