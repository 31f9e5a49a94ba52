#ifndef MX_UTILS_MIVO_PLACE_H
#define MX_UTILS_MIVO_PLACE_H
// Where an entry's name goes, as the root's walker (mivo_root) finds it: the name split
// into the directories above its leaf and the leaf, and what the walk found on the way.
// The walker and each backend it walks over (mivo_disk, mivo_model) share these records.
#include <fcntl.h>
#include <stddef.h>

#include "utils/mivo_format.h"

namespace mivo {

// The most directories above a leaf in a name of kMaxName bytes ("a/a/.../a/f").
constexpr size_t kMaxDepth = kMaxName / 2 + 1;

// The model's descriptors (mivo_model) start here, in a range that no process reaches, so
// that none can be mistaken for one of the disk's.
constexpr int kModelFdBase = 1 << 30;

// What a lookup found on the way to a name's leaf.
enum class Found {
    found,        // every directory above the leaf is open: Place::dir is the leaf's
    missing,      // one is not there (ENOENT), so neither is anything below it
    throughLink,  // one is a symbolic link, or the name ends in "l/" for a link l
    cannotMake,   // makeParents could not make a missing one (Place::err)
    cannotOpen,   // one is there but cannot be opened, or is no directory (Place::err)
};

// A component of a name: its offset in the name and its length.
struct Part {
    unsigned short at, len;
};

// A name split into the directories above its leaf and the leaf itself.
struct Split {
    const char *name = "";
    const char *leaf = "";  // points into name
    size_t depth = 0;       // directories in parts
    Part parts[kMaxDepth];
};

// Splits name (at most kMaxName bytes) into its directories and its leaf. "" and "."
// components name no directory and are left out; a name that ends in "/" or "/." keeps
// that end in its leaf, so that the kernel refuses to make it rather than a directory
// being made for it. A name of such components alone is its own leaf.
void split(const char *name, Split *s);

// Where a name goes, as a lookup found it. dir is a descriptor of the walk's backend,
// valid while result is found, until the next lookup of the same kind (locate or
// locateTarget) moves the chain it lies in.
struct Place {
    Split path;
    Found result = Found::missing;
    int err = 0;         // errno of the step that stopped the walk; 0 when found
    int dir = AT_FDCWD;  // the leaf's directory once found
};

}  // namespace mivo

#endif
