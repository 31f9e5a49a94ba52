#ifndef MX_UTILS_MIVO_STREAM_H
#define MX_UTILS_MIVO_STREAM_H
// The archive stream as the extractor reads it from a descriptor (standard input).
//
// The stream is never read past the record being handled, so that whoever shares the
// descriptor finds it exactly at the next record. A pipe is therefore read field group by
// field group, exactly as asked; a regular file may be read ahead with pread, and its
// offset is put back (inputSync) before each record and at the end.
//
// A non-blocking descriptor without data is waited for (poll), inside a record and between
// two records alike: a writer may pause anywhere, and only a read of 0 bytes is the end.
#include <stddef.h>
#include <sys/types.h>

#include "utils/mivo_format.h"

namespace mivo {

// Payloads move through one fixed block, so memory stays the same whatever the archive
// holds; the slack lets a record's fixed fields ride along with its last block.
constexpr size_t kBlock = 256 << 10;
constexpr size_t kCapacity = kBlock + 2048;

struct Input {
    int fd = 0;
    bool seekable = false;  // a regular file: read ahead with pread, offset put back later
    off_t pos = 0;          // offset of the next byte not yet handed out
    off_t kernel = 0;       // where the descriptor's own offset stands
    size_t start = 0;       // buffered bytes not yet handed out: buf[start, start + len)
    size_t len = 0;
    int err = 0;  // errno of the read that came up short, 0 at end of input
    unsigned char buf[kCapacity];
};

// Starts reading descriptor fd: finds out whether it can be read ahead, and forgets any
// bytes buffered from an earlier run.
void inputStart(Input &in, int fd);

// Puts the descriptor's offset where the reader stands, so that nothing read ahead is
// missing for whoever reads the descriptor next. Does nothing for a pipe.
void inputSync(Input &in);

// Hands out up to want (at most kCapacity) bytes through *p, valid until the next call,
// and counts them as consumed, exactly as a read of that many bytes from a pipe would.
// Fewer only at the end of input or after a read error, whose errno stays in in.err
// (0 at the end of input).
size_t take(Input &in, size_t want, const unsigned char **p);

// Reports a field cut short as "../mivo:line: msg: " and the error of the read that ended
// it, or "unexpected end of input" when the input merely ended (whose errno, 0, would
// read "Success").
void shortField(const Input &in, int line, const char *msg);

// --- Record heads ---
//
// The record loop (mivo.cpp) reads each record's head here and hands the entry on. A head
// that is cut short or damaged is reported on standard error, under the source name and
// the line numbers of mivo's own reports ("../mivo:533: read: ..."), which are part of the
// output.

// What the record loop found at the start of a record.
enum class Kind { entry, end, next, error, broken };

struct Record {
    char path[kMaxName + 1];
    size_t len;  // of path, which may hold a NUL byte
    unsigned char typesize[kTypeSizeWidth];
    int code;  // Kind::error: the error number e
};

// Reads and checks an archive's magic, of the mode variant when modes is set. False after
// reporting why it is not the one expected.
bool readMagic(Input &in, bool modes);

// Reads one record's length field and, for an entry, its path and type/size field into
// *r. An error record or the terminator first ends a progress line left open when cr is
// set (lines that end in a carriage return).
Kind readRecord(Input &in, bool cr, Record *r);

// The fields after a payload or a link's target, of the entry name. checksumMatches checks
// the checksum field against sum (a damaged field is never a sum; allowBad accepts a
// mismatch); modeField reads a mode field. Each returns false after reporting what is
// wrong, with the name as show makes it fit to print (called only then: it costs a scan).
using Show = const char *(*)(const char *name);
bool checksumMatches(
    const unsigned char *field, unsigned sum, const char *name, Show show, bool allowBad);
bool modeField(const unsigned char *field, const char *name, Show show, unsigned *mode);

}  // namespace mivo

#endif
