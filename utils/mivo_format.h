#ifndef MX_UTILS_MIVO_FORMAT_H
#define MX_UTILS_MIVO_FORMAT_H
// What the archive stream fixes, for its reader mivo and its writer mivo-pack alike: the
// magics, the fields and their widths, how each field is read and written, the texts of
// the error record, and which names the reader refuses. Both ends call these, so an error
// in one of them cannot hide behind the same error in the other.
//
// A field is its bytes exactly as the stream carries them: fixed width, no separator, no
// terminating NUL. Parsers take a pointer to the field's first byte and read exactly its
// width; formatters write exactly its width and no NUL.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

constexpr char kMagicModes[] = "MIVO vm1.4";  // regular files and hard links carry a mode
constexpr char kMagicPlain[] = "MIVO v 1.4";  // they do not
constexpr size_t kMagicWidth = 10;

constexpr size_t kLengthWidth = 4;     // "%04d" for an entry, "%4d" at the end
constexpr size_t kTypeSizeWidth = 10;  // "%010u", or a tag and "%04d"
constexpr size_t kLinkTagWidth = 6;
constexpr char kSymlinkTag[] = "SLNK00";
constexpr char kHardlinkTag[] = "HLNK00";
constexpr size_t kChecksumWidth = 10;  // "%010u"
constexpr size_t kModeWidth = 3;       // "%03o"
constexpr int kMaxName = 1023;         // paths and link targets: 1 to kMaxName bytes
constexpr uint64_t kMaxFileSize = 0xffffffffu;

// The fixed fields before and after a payload, at their longest.
constexpr size_t kHeadMax = kLengthWidth + kMaxName + kTypeSizeWidth;
constexpr size_t kTailMax = kChecksumWidth + kModeWidth;

// The codes e of the error record -e. kRestart is none: a new archive follows.
enum {
    kErrUnknown = 1,
    kErrLstat = 2,
    kErrReadlink = 3,
    kErrOpen = 4,
    kErrChanged = 5,
    kErrLookup = 6,
    kRestart = 7,
};
constexpr int kMaxErrorCode = 999;  // the most that "%4d" of -e holds

enum class EntryKind { file, symlink, hardlink };

// What a type/size field says: the kind of entry and its payload length. A link's length
// is whatever its four digits hold, negative included; the handler judges it.
struct TypeSize {
    EntryKind kind;
    int64_t size;
};

// --- Reading ---
// Every numeric field reads the same way: optional blanks, an optional sign ('-' only
// where a negative value is allowed), then digits up to the end of the field. Anything
// else is damage and gives false, with *value untouched: a damaged field must never pass
// for a number (a damaged length for the terminator, a damaged checksum for 0).

// The length field: a path length (1 to kMaxName, or more, which is malformed), 0 for
// the terminator ("   0" or "0000"), -e for the error record e (-kRestart: a new archive).
bool parseLength(const unsigned char *field, int *value);

// The type/size field: a link tag and its signed 4-digit length, or else a regular file's
// unsigned size of at most kMaxFileSize. False when its number is damaged or too large.
bool parseTypeSize(const unsigned char *field, TypeSize *value);

// The checksum field: an unsigned number of at most 32 bits.
bool parseChecksum(const unsigned char *field, uint32_t *value);

// The mode field: exactly three octal digits, nothing else ("644", never " 44").
bool parseMode(const unsigned char *field, unsigned *value);

// Whether a record of kind carries a mode field in the mode variant (modes true) or in the
// plain variant: symbolic links always do, files and hard links only in the mode variant.
inline bool hasModeField(EntryKind kind, bool modes) { return modes || kind == EntryKind::symlink; }

// The text after "Incomplete archive: " for the error record -e, without a line end:
// "open failed" for 4, or "unknown error 9" (written into buf, size bytes) for a code
// without a text of its own. Returns the text.
const char *errorRecordText(int e, char *buf, size_t size);

// True for a name that the reader refuses as unsafe: absolute, with a ".." component, or
// holding a NUL byte, so that what would be made differs from what was recorded. name is
// the len bytes of a path or a hard link's target.
bool unsafeName(const char *name, size_t len);

// --- Names shown in messages ---

// Writes name into out (size bytes, at least 1) as it is shown to a person: each control
// byte (below 0x20, 0x7f, and 0x80 to 0x9f outside a valid UTF-8 sequence) and each byte of
// a C1 control in UTF-8 (U+0080 to U+009F) as a backslash, 'x' and two lowercase hex digits
// ("\x0a"); valid UTF-8 and other bytes as they are. A character that does not fit is left
// out whole. Returns out.
char *escape_name(const char *name, char *out, size_t size);

// The same for the len bytes at bytes, which need not be a string: a NUL byte is a control
// byte like the others ("\x00") and ends nothing. Returns out.
char *escape_bytes(const void *bytes, size_t len, char *out, size_t size);

// The room every shown name is given, by both programs: a name of kMaxName bytes with
// each byte escaped, and the NUL. A longer name is cut at a whole character.
constexpr size_t kShownMax = 4 * kMaxName + 1;

// name as a message of either program shows it: itself when it holds no byte to escape and
// fits, else escape_name of it into buf (kShownMax bytes). Returns the text to print.
const char *shown_name(const char *name, char *buf);

// --- Writing ---

// A record's length field, "%04d" of len ("0012"); false unless len is 1 to kMaxName.
bool formatLength(int len, char *field);

// The length field that ends an archive, "%4d": "   0" for error 0, else -error ("  -4"
// for 4). False unless error is 0 to kMaxErrorCode.
bool formatEnd(int error, char *field);

// A type/size field: a regular file's size as "%010u", or a link's tag and its target
// length as "%04d" ("SLNK000012"). False for a link length outside 1 to kMaxName.
bool formatTypeSize(EntryKind kind, uint64_t size, char *field);

// The checksum field, "%010u" ("0038404390" for the payload "abc").
void formatChecksum(uint32_t sum, char *field);

// The mode field, "%03o" of mode & 0777.
void formatMode(unsigned mode, char *field);

// The bytes that stand before a payload: length field, path (len bytes) and type/size
// field, into out (kHeadMax bytes). Returns how many; 0 when a field cannot be written.
size_t formatHead(const char *path, size_t len, EntryKind kind, uint64_t size, char *out);

// The bytes that stand after a payload: the checksum field and, when the record carries
// one (hasModeField), the mode field, into out (kTailMax bytes). Returns how many.
size_t formatTail(EntryKind kind, bool modes, uint32_t sum, unsigned mode, char *out);

#endif
