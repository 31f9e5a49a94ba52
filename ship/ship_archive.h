#ifndef MX_SHIP_SHIP_ARCHIVE_H
#define MX_SHIP_SHIP_ARCHIVE_H
// Reading an installer as data: its members, inflated as a stream, and the records of
// the archive in member 2, read with the format module's own parsers. Nothing of the file
// is ever run.
#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "utils/mivo_format.h"

namespace ship {

// A gzip member inflated as it is read. Each read inflates what the caller asks for;
// zlib checks the trailer's CRC-32 and size at the end.
class MemberReader {
  public:
    MemberReader(const unsigned char *data, size_t len);
    ~MemberReader();
    MemberReader(const MemberReader &) = delete;
    MemberReader &operator=(const MemberReader &) = delete;

    // Up to len inflated bytes into buf; 0 at the end of the member or after damage, which
    // error() then names ("" at a clean end).
    size_t read(unsigned char *buf, size_t len);
    const std::string &error() const { return err_; }
    uint64_t total() const { return total_; }  // bytes inflated so far
    bool ended() const { return ended_; }      // the trailer was read and holds

  private:
    z_stream z_{};
    bool ok_ = false, ended_ = false;
    uint64_t total_ = 0;
    std::string err_;
};

struct ArchiveEntry {
    EntryKind kind;
    std::string path;
    uint64_t size;       // a file's size; a link's target length
    std::string target;  // a link's target
    bool hasMode;
    unsigned mode;
    uint32_t sum;  // the checksum field
};

// What a walk over the archive reports to its caller: begin for each entry before its
// payload, data for each piece of a file's payload, end once its checksum is read (ok
// when the payload sums as the field says). Any of them may be empty.
struct ArchiveVisitor {
    std::function<void(const ArchiveEntry &)> begin;
    std::function<void(const unsigned char *, size_t)> data;
    std::function<void(const ArchiveEntry &, bool ok)> end;
};

// Reads the archive from src to its terminator. Returns true at the terminator; false at
// anything else, with why naming it: damage, an error record, a stream cut short.
// *modes says which variant the magic named.
bool readArchive(MemberReader &src, const ArchiveVisitor &v, bool *modes, std::string &why);

// A name as mivo shows it: control bytes escaped.
std::string shownName(const std::string &name);

}  // namespace ship

#endif
