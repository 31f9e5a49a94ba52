// The format's parsers and formatters, and the splitting of a name, on arbitrary bytes,
// without the record loop. A field that parses must be written back by its formatter and
// read again as the same value; a name must split into non-empty components other than
// ".", in order, with the leaf after them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/mivo_format.h"
#include "utils/mivo_root.h"

namespace {

void checkFields(const unsigned char *f)
{
    int len;
    if (parseLength(f, &len)) {
        char out[kLengthWidth];
        int again;
        if (len >= 1 && len <= kMaxName &&
            (!formatLength(len, out) ||
                !parseLength(reinterpret_cast<unsigned char *>(out), &again) || again != len))
            abort();
        if (len <= 0 && -len <= kMaxErrorCode &&
            (!formatEnd(-len, out) ||
                !parseLength(reinterpret_cast<unsigned char *>(out), &again) || again != len))
            abort();
    }
    TypeSize ts;
    if (parseTypeSize(f, &ts)) {
        char out[kTypeSizeWidth];
        TypeSize again;
        bool fits = ts.kind == EntryKind::file || (ts.size >= 1 && ts.size <= kMaxName);
        if (fits && (!formatTypeSize(ts.kind, static_cast<uint64_t>(ts.size), out) ||
                        !parseTypeSize(reinterpret_cast<unsigned char *>(out), &again) ||
                        again.kind != ts.kind || again.size != ts.size))
            abort();
    }
    uint32_t sum, sumAgain;
    if (parseChecksum(f, &sum)) {
        char out[kChecksumWidth];
        formatChecksum(sum, out);
        if (!parseChecksum(reinterpret_cast<unsigned char *>(out), &sumAgain) || sumAgain != sum)
            abort();
    }
    unsigned mode, modeAgain;
    if (parseMode(f, &mode)) {
        char out[kModeWidth];
        formatMode(mode, out);
        if (memcmp(out, f, kModeWidth) != 0 ||
            !parseMode(reinterpret_cast<unsigned char *>(out), &modeAgain) || modeAgain != mode)
            abort();
    }
}

void checkSplit(const std::string &name)
{
    static mivo::Split s;
    mivo::split(name.c_str(), &s);
    size_t at = 0;
    for (size_t i = 0; i < s.depth; i++) {
        const mivo::Part &p = s.parts[i];
        if (p.len == 0 || p.at < at || p.at + p.len > name.size() ||
            (p.len == 1 && name[p.at] == '.') || memchr(name.data() + p.at, '/', p.len))
            abort();
        at = p.at + p.len;
    }
    size_t leaf = static_cast<size_t>(s.leaf - name.c_str());
    if (leaf > name.size() || leaf < at)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char field[kTypeSizeWidth];
    if (size >= kTypeSizeWidth) {
        memcpy(field, data, kTypeSizeWidth);
        checkFields(field);
    }
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, std::min(name.find('\0'), static_cast<size_t>(kMaxName)));
    checkSplit(name);
    // What the reader refuses the writer can ask about first: a name that holds a NUL is
    // always refused.
    if (size && memchr(data, 0, size) && !unsafeName(reinterpret_cast<const char *>(data), size))
        abort();
    return 0;
}
