#ifndef MX_PACK_PACK_H
#define MX_PACK_PACK_H
// The archive writer's core: the steps that mivo-pack's main runs one after another, and
// packArchive, which runs them all for a program of its own (one that packs a tree into a
// stream it compresses itself, say). Every report goes to standard error as mivo-pack
// prints it ("mivo-pack: a/b: reason").
//
// Directories are walked, and every path below a name comes out in the byte order of the
// whole path, so the same tree always gives the same bytes. Everything below a name is
// reached through descriptors of its directories, and every entry is opened without
// following a link and checked against what lstat saw, so that nothing another process
// swaps in while the writer runs is ever read. The walk holds at most kMaxDescriptors
// descriptors of its own at any depth: below kKeptLevels levels it keeps only the level
// it is in, and goes back up through ".." checked by device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pack/output.h"

namespace mivopack {

constexpr size_t kKeptLevels = 8;
// The kept levels, the level below them, the one being opened and a file.
constexpr size_t kMaxDescriptors = kKeptLevels + 3;

// Gives the next name of a list in *name: 1, 0 at its end, -1 with errno set when the
// list cannot be read. ctx is the reader's own.
using ReadName = int (*)(void *ctx, std::string *name);

// A list of names and what to call it in a report ("standard input").
struct NameSource {
    ReadName read;
    void *ctx;
    const char *what;
};

// Reads lines from a descriptor, one name each: the line end, a CR before it and empty
// lines are dropped. A non-blocking descriptor is waited on; a failed read is the list's
// error. Give &reader as the ctx of readLine.
struct LineReader {
    int fd = 0;
    std::vector<char> buf = std::vector<char>(64 << 10);
    size_t at = 0, end = 0;
    bool eof = false;
};
int readLine(void *ctx, std::string *name);

// Hands out the names of a vector, one by one. Give &reader as the ctx of nextName.
struct VectorReader {
    const std::vector<std::string> *names;
    size_t next = 0;
};
int nextName(void *ctx, std::string *name);

// What packing a list of names needs: its names cleaned and each once, and whether the
// paths of two names can meet (one name lies below another, or "." with others), so that
// what the reader will have made must be tracked.
struct Plan {
    std::vector<std::string> names;
    bool track = false;
    int readError = 0;  // the errno that stopped reading the list, 0 when it was read whole
};

// Reads every name of source into plan->names. Returns true, or false after reporting a
// read error, which plan->readError keeps.
bool readNames(const NameSource &source, Plan *plan);

// Refuses names that cannot be recorded (empty, with a NUL byte, absolute, with a ".."
// component), reporting the first; else cleans each name (no "." or empty components)
// and keeps each once, in the order given. Returns false when a name was refused.
bool refuseNames(Plan *plan);

// Sets plan->track: whether paths of two of its names can meet.
void planTracking(Plan *plan);

// The packing of one archive into out.
struct Packer {
    Output &out;
    bool plain;  // the plain variant, without modes
    int dir;     // the names are below it (AT_FDCWD: the current directory)
    bool track = false;

    using Id = std::pair<dev_t, ino_t>;
    // The first archive path of every file or link with further names, by device and
    // inode, so that a further name of it becomes a hard-link record.
    std::map<Id, std::string> written;
    // What the reader will have made when it comes to a record: the paths recorded as
    // files and links (with what they were), and the directories above them. A path below
    // one of the first, a directory where a file was or a name recorded twice, it refuses;
    // so does the writer. Kept only when the plan says that paths can meet.
    std::unordered_map<std::string, Id> leaves;
    std::unordered_set<std::string> dirs;
    // The file the archive goes to, when it is one: it is never packed.
    bool haveSelf = false;
    Id self{};

    // A packer of the archive written to out; the sink's descriptor, when it is a regular
    // file, is left out of the archive.
    Packer(Output &o, const Sink &sink, bool plainVariant, int namesDir);
};

// Writes the magic, then every name of plan below p.dir, and stops at the first name
// that cannot be read or recorded, after its report. Returns 0, or the error code of the
// record that must end the archive.
int packAll(Packer &p, const Plan &plan);

// Ends the archive in out: the terminator for error 0, else the error record -error.
// Waits until it is written and returns 0, or the errno of the write that failed (not
// reported: the caller names its output).
int send_eof(Output &out, int error);

// What packArchive is given: the names, the directory they are below, the variant, and
// where the archive goes.
struct Job {
    NameSource names;
    int dir = AT_FDCWD;
    bool plain = false;
    Sink sink;
};

// Packs job's names into one archive through job's sink: reads them, refuses, plans,
// packs and ends the archive, with mivo-pack's reports. Returns 0 for a complete archive;
// 1 when a name was refused (nothing written), the list could not be read or a name could
// not be packed (the archive then ends with an error record), or the archive could not be
// written ("mivo-pack: output: reason").
int packArchive(const Job &job);

}  // namespace mivopack

#endif
