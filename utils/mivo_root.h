#ifndef MX_UTILS_MIVO_ROOT_H
#define MX_UTILS_MIVO_ROOT_H
// Where the extractor makes its entries: a root directory (the current one) and, below
// it, the directories of an entry's path, each opened (O_PATH) in the one before it
// without following a symbolic link. The root keeps them open for the next entry, which in
// path order shares most of them: someone who swaps a directory for a link while the run
// goes on cannot send a later entry anywhere else.
//
// A kept directory that someone moves, even out of the tree, still receives the later
// entries of its path. That move needs write access to both places, and noticing it (a
// watch on each directory, or a check before each entry) slows extraction onto tmpfs by
// 5 % and more. When descriptors run short (EMFILE, ENFILE, or near the limit) the outer
// levels kept are closed and opened again from the start along the same names when they
// are needed.
//
// One walker serves every lookup, in both modes: it walks through its backend (the disk,
// or the model of list mode), whose descriptors it keeps. locate() opens what is there and
// says what it found; makeParents() makes what locate found missing; locateTarget() finds
// a hard link's target with the same rules, in a chain of its own so that the entry's
// stays open.
#include <fcntl.h>
#include <stddef.h>

#include "utils/mivo_backend.h"
#include "utils/mivo_place.h"

namespace mivo {

class Root {
  public:
    // A root at directory start (a descriptor of the disk, or AT_FDCWD), which the caller
    // keeps open.
    explicit Root(int start = AT_FDCWD) : start_(start) {}

    // What the walk goes through; a run puts its model here before the first lookup, and
    // starts from AT_FDCWD then.
    Backend fs;
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    // Splits name into *pl and opens the directories above its leaf that are there,
    // keeping those that the last located name shares with it. Returns (and leaves in
    // pl->result) found, missing, throughLink or cannotOpen.
    Found locate(const char *name, Place *pl);

    // Makes the directories that locate found missing (mode 0777 less the umask), none
    // through a link, and opens them. Returns found, throughLink, cannotMake or cannotOpen.
    // A place that is not missing is left as it is; so is one whose leaf ends in "/",
    // which could only be refused after its directories were made.
    Found makeParents(Place *pl);

    // locate for a hard link's target: the same walk and results, in a chain of its own,
    // so that the place of the entry being linked stays open.
    Found locateTarget(const char *target, Place *pl);

    // Closes every directory kept; the next lookup opens them again.
    void close();
    ~Root() { close(); }

  private:
    // Directories opened one in the other from the start. Each level keeps its name, so
    // that what is open can be compared with the next name, and so that a level may be
    // closed (fd -1, when descriptors ran short) and opened again from the start along the
    // same names. The deepest level is never closed that way: a place may lie in it.
    struct Chain {
        int fds[kMaxDepth];    // -1 when closed
        size_t at[kMaxDepth];  // each level's name in names, NUL-terminated
        char names[kMaxName + 1];
        size_t depth = 0, used = 0;
    };

    Found walk(Chain &c, Place *pl, bool create);
    int openDir(int dir, const char *name);
    mode_t kindAt(int dir, const char *name);
    void closeTo(Chain &c, size_t keep);
    int openLevel(int top, const char *name);
    bool shed();

    int start_;
    int open_ = 0;   // levels open in both chains
    int limit_ = 0;  // the descriptor limit, read at the first lookup of a run
    Chain entries_, targets_;
};

}  // namespace mivo

#endif
