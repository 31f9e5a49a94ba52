#include "utils/mivo_format.h"

#include <stdio.h>

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at p (at most len bytes):
// no overlong form, no surrogate, nothing above U+10FFFF. 0 when there is none there.
size_t utf8Length(const unsigned char *p, size_t len)
{
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
    if (p[0] >= 0xc2 && p[0] <= 0xdf)
        need = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        need = 3;
        lo = p[0] == 0xe0 ? 0xa0 : 0x80;
        hi = p[0] == 0xed ? 0x9f : 0xbf;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        need = 4;
        lo = p[0] == 0xf0 ? 0x90 : 0x80;
        hi = p[0] == 0xf4 ? 0x8f : 0xbf;
    } else
        return 0;
    if (len < need || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < need; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return need;
}

// The one rule of every numeric field (see the header). Rejects a field without a digit.
bool parseNumber(const unsigned char *f, size_t width, bool negativeOk, int64_t *value)
{
    size_t i = 0;
    while (i < width && (f[i] == ' ' || f[i] == '\t'))
        i++;
    bool negative = false;
    if (i < width && (f[i] == '+' || (negativeOk && f[i] == '-')))
        negative = f[i++] == '-';
    // A field of blanks only, or one that ends right after its sign, has no digit and must not
    // read as 0.
    if (i == width)
        return false;
    int64_t v = 0;
    for (; i < width; i++) {
        if (f[i] < '0' || f[i] > '9')
            return false;
        // No overflow check is needed: the widest field passed in is ten digits, far below the
        // limit of int64_t.
        v = v * 10 + (f[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// Writes value right-aligned in width bytes, padded with pad; a negative value's sign
// stands before its digits, zero-padded or not, as printf puts it. The caller has made
// sure that it fits.
void putNumber(int64_t value, size_t width, char pad, char *field)
{
    bool negative = value < 0;
    // Negating after the cast keeps even the smallest int64_t defined.
    uint64_t v = negative ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    size_t i = width;
    // The body runs at least once, so that 0 still gets a digit.
    do {
        field[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i);
    // With blanks the sign goes in before the padding, so -4 in width 4 becomes "  -4"; with zeros
    // it replaces the first pad byte at the end.
    if (negative && pad != '0')
        field[--i] = '-';
    while (i > 0)
        field[--i] = pad;
    if (negative && pad == '0')
        field[0] = '-';
}

}  // namespace

bool parseLength(const unsigned char *field, int *value)
{
    int64_t v;
    if (!parseNumber(field, kLengthWidth, true, &v))
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool parseTypeSize(const unsigned char *field, TypeSize *value)
{
    int64_t v;
    bool sym = memcmp(field, kSymlinkTag, kLinkTagWidth) == 0;
    // For "SLNK000012" the six tag bytes are skipped and "0012" gives 12.
    if (sym || memcmp(field, kHardlinkTag, kLinkTagWidth) == 0) {
        if (!parseNumber(field + kLinkTagWidth, kTypeSizeWidth - kLinkTagWidth, true, &v))
            return false;
        *value = {sym ? EntryKind::symlink : EntryKind::hardlink, v};
        return true;
    }
    // Ten digits reach 9999999999, so a well-formed number can still exceed the limit.
    if (!parseNumber(field, kTypeSizeWidth, false, &v) || v > static_cast<int64_t>(kMaxFileSize))
        return false;
    *value = {EntryKind::file, v};
    return true;
}

bool parseChecksum(const unsigned char *field, uint32_t *value)
{
    int64_t v;
    // Without the bound, the cast below would turn 4294967296 into checksum 0.
    if (!parseNumber(field, kChecksumWidth, false, &v) || v > 0xffffffffLL)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parseMode(const unsigned char *field, unsigned *value)
{
    unsigned mode = 0;
    for (size_t i = 0; i < kModeWidth; i++) {
        // A damaged digit must not choose a file's permission bits.
        if (field[i] < '0' || field[i] > '7')
            return false;
        mode = mode * 8 + (field[i] - '0');
    }
    *value = mode;
    return true;
}

const char *errorRecordText(int e, char *buf, size_t size)
{
    static const char *const kTexts[] = {
        nullptr,
        nullptr,
        "lstat failed",
        "readlink failed",
        "open failed",
        "file changed size",
        "ZAV lookup failed",
    };
    // The bound keeps the index inside the table; codes 0 and 1 have null entries and take the
    // numbered text.
    if (e >= 0 && e < kRestart && kTexts[e])
        return kTexts[e];
    snprintf(buf, size, "unknown error %d", e);
    return buf;
}

bool unsafeName(const char *name, size_t len)
{
    if (memchr(name, 0, len))
        return true;
    if (len && name[0] == '/')
        return true;
    // Checks whole components, so "a/../b" is refused but "..a" passes. The last component ends at
    // len, which moves at past len and stops the loop.
    for (size_t at = 0; at <= len;) {
        const void *slash = memchr(name + at, '/', len - at);
        size_t end = slash ? static_cast<size_t>(static_cast<const char *>(slash) - name) : len;
        if (end - at == 2 && name[at] == '.' && name[at + 1] == '.')
            return true;
        at = end + 1;
    }
    return false;
}

char *escape_name(const char *name, char *out, size_t size)
{
    return escape_bytes(name, strlen(name), out, size);
}

char *escape_bytes(const void *bytes, size_t len, char *out, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    const unsigned char *c = static_cast<const unsigned char *>(bytes);
    for (const unsigned char *end = c + len; c < end;) {
        // A character is copied or escaped whole: a valid UTF-8 sequence is copied as it
        // stands unless it encodes a C1 control, which a terminal obeys as readily as ESC.
        size_t take = utf8Length(c, end - c);
        bool control;
        if (take)
            control = take == 2 && c[0] == 0xc2 && c[1] < 0xa0;
        else {
            take = 1;
            control = *c < 0x20 || *c == 0x7f || (*c >= 0x80 && *c < 0xa0);
        }
        if (n + (control ? 4 * take : take) >= size)
            break;
        for (const unsigned char *stop = c + take; c < stop; c++) {
            if (control) {
                out[n++] = '\\';
                out[n++] = 'x';
                out[n++] = kHex[*c >> 4];
                out[n++] = kHex[*c & 15];
            } else {
                out[n++] = static_cast<char>(*c);
            }
        }
    }
    out[n] = 0;
    return out;
}

const char *shown_name(const char *name, char *buf)
{
    // A byte from 0x80 to 0x9f is a raw C1 control, the second byte of one in UTF-8, or a
    // continuation byte of other text, which escape_name leaves as it is.
    size_t len = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++, len++)
        if (*c < 0x20 || (*c >= 0x7f && *c < 0xa0))
            return escape_name(name, buf, kShownMax);
    return len < kShownMax ? name : escape_name(name, buf, kShownMax);
}

bool formatLength(int len, char *field)
{
    if (len < 1 || len > kMaxName)
        return false;
    putNumber(len, kLengthWidth, '0', field);
    return true;
}

bool formatEnd(int error, char *field)
{
    if (error < 0 || error > kMaxErrorCode)
        return false;
    putNumber(-error, kLengthWidth, ' ', field);
    return true;
}

bool formatTypeSize(EntryKind kind, uint64_t size, char *field)
{
    if (kind == EntryKind::file) {
        if (size > kMaxFileSize)
            return false;
        putNumber(static_cast<int64_t>(size), kTypeSizeWidth, '0', field);
        return true;
    }
    if (size < 1 || size > static_cast<uint64_t>(kMaxName))
        return false;
    memcpy(field, kind == EntryKind::symlink ? kSymlinkTag : kHardlinkTag, kLinkTagWidth);
    putNumber(
        static_cast<int64_t>(size), kTypeSizeWidth - kLinkTagWidth, '0', field + kLinkTagWidth);
    return true;
}

void formatChecksum(uint32_t sum, char *field) { putNumber(sum, kChecksumWidth, '0', field); }

void formatMode(unsigned mode, char *field)
{
    // Drops file type and setuid bits, so 0100644 gives "644" and three digits always suffice.
    mode &= 0777;
    for (size_t i = kModeWidth; i > 0; i--, mode >>= 3)
        field[i - 1] = static_cast<char>('0' + (mode & 7));
}

size_t formatHead(const char *path, size_t len, EntryKind kind, uint64_t size, char *out)
{
    // The length is compared before the cast to int, which could otherwise narrow a huge value
    // into the valid range. On failure out may already be partly written.
    if (len > static_cast<size_t>(kMaxName) || !formatLength(static_cast<int>(len), out) ||
        !formatTypeSize(kind, size, out + kLengthWidth + len))
        return 0;
    memcpy(out + kLengthWidth, path, len);
    return kLengthWidth + len + kTypeSizeWidth;
}

size_t formatTail(EntryKind kind, bool modes, uint32_t sum, unsigned mode, char *out)
{
    formatChecksum(sum, out);
    if (!hasModeField(kind, modes))
        return kChecksumWidth;
    formatMode(mode, out + kChecksumWidth);
    return kTailMax;
}
