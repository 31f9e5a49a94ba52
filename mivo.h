#ifndef MX_MIVO_H
#define MX_MIVO_H
// The extractor's entry points, for main (mivo_start.cpp), for the harnesses that run its
// record loop in their own process (the close and create tests, the extract and list
// fuzzers) and for a tool that lists, checks or extracts named paths of an archive. All
// link the one build of mivo.cpp in the extractor's library (mivo_extractor).
#include <stddef.h>
#include <stdint.h>

#include "utils/mivo_format.h"

// The whole of a mivo run, as main runs it: parses the command line ac, av, applies the
// environment, runs the chosen mode and returns the exit status. Every call starts afresh
// (the option parser included) and frees what it allocated, so a harness may call it again.
int mivo_main(int ac, char **av);

// An entry as the record loop hands it to an observer.
struct mivoEntry {
    const char *path;    // the archive path, NUL-terminated (it holds no NUL byte)
    EntryKind kind;      // file, symlink or hardlink
    uint64_t size;       // a file's payload bytes; a link's target length
    const char *target;  // a link's target, read and checked; null for a file
    int mode;            // the mode field; -1 where the record has none or it is not read yet
};

// Watches a run entry by entry. entry is called once an entry is known up to what it makes:
// a file after its record head (mode not read yet), a link once read and checked whole.
// It returns 0 to take the entry, or 1 to skip it: a skipped entry is read and checked in
// full but makes nothing and prints no progress line. done, when set, is called after an
// entry was taken and made (or, in list mode, judged), with a file's mode now read.
struct mivoObserver {
    int (*entry)(void *data, const mivoEntry *e);
    void (*done)(void *data, const mivoEntry *e);
    void *data;
};

// The disk's calls that a probe sees (utils/mivo_disk.h).
enum mivoCall {
    mivoOpenDir,  // a directory on the way, opened without following a link
    mivoMkdir,
    mivoOpen,  // the create of a file, or the open of an existing one for the comparison
    mivoWrite,
    mivoFchmod,
    mivoClose,  // of a file or of a directory on the way
    mivoLink,
    mivoSymlink,
    mivoUnlink,
    mivoRename,
};

// A test's hand on the disk of an extracting run. before is called ahead of each call,
// with the name it makes or opens (null for calls on a descriptor) or the descriptor (else
// -1); a non-zero result is an errno that fails the call without making it. after is called
// once the call returned rc; a non-zero result is an errno that fails the call although it
// was made, as a close that reports a lost write does. Either may raise a signal.
struct mivoProbe {
    int (*before)(void *data, mivoCall call, const char *name, int fd);
    int (*after)(void *data, mivoCall call, const char *name, int fd, int rc);
    void *data;
};

// One run of the record loop.
struct mivoRecords {
    int fd;       // the archive, read from where it stands; never read past its end record
    int extract;  // 1 makes the entries below the current directory; 0 only verifies and
                  // lists them against what the earlier ones would have made there
    const mivoObserver *observer;  // may be null
    const mivoProbe *probe;        // may be null; extract runs only
};

// Runs the record loop of r with the options of the mivo_main run in progress, or, called
// on its own, those of "mivo -qm" (mode variant, quiet). Returns 0, 1, or e for an error
// record -e; reports every failure on standard error as mivo does.
int runRecords(const mivoRecords *r);

#endif
