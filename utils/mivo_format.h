#ifndef MX_UTILS_MIVO_FORMAT_H
#define MX_UTILS_MIVO_FORMAT_H
// What the archive stream fixes, for its reader mivo and its writer mivo-pack alike: the
// magics, the widths of the fixed fields, the codes of the error record, and which names
// the reader must refuse.
#include <stddef.h>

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

// True for an absolute name or one with a ".." component: used as it stands, it could
// reach outside the directory the archive is extracted into.
inline bool outside_name(const char *name)
{
    if (name[0] == '/')
        return true;
    for (const char *c = name;;) {
        const char *slash = c;
        while (*slash && *slash != '/')
            slash++;
        if (slash - c == 2 && c[0] == '.' && c[1] == '.')
            return true;
        if (!*slash)
            return false;
        c = slash + 1;
    }
}

#endif
