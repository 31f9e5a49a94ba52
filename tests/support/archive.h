#ifndef MX_TESTS_SUPPORT_ARCHIVE_H
#define MX_TESTS_SUPPORT_ARCHIVE_H
// Builds archive streams for the extractor field by field, right or deliberately wrong, so
// that a test case reads as one row:
//     Archive().file("a/b", "abc").badChecksum().end()
// Records are kept as their fields until bytes() joins them, so the modifiers (which act
// on the last record added) can damage any one field.
#include <stdint.h>

#include <string>
#include <vector>

namespace mxtest {

// Adler-32 with both sums starting at 0, as the archive carries it.
uint32_t archiveSum(const std::string &data);

struct Archive {
    // Starts with the magic of the mode variant ("MIVO vm1.4"), or of the plain variant
    // ("MIVO v 1.4") when modes is false; the variant decides which records carry a mode.
    explicit Archive(bool modes = true);

    // Entry records with correct fields.
    Archive &file(const std::string &path, const std::string &data, unsigned mode = 0644);
    Archive &symlink(const std::string &path, const std::string &target, unsigned mode = 0777);
    Archive &hardlink(const std::string &path, const std::string &target, unsigned mode = 0644);

    Archive &end();                          // the terminator "   0"
    Archive &error(int e);                   // the error record -e, "%4d"
    Archive &restart(bool modes = true);     // "  -7" and a fresh magic
    Archive &raw(const std::string &bytes);  // any bytes, as they stand

    // Replace one field of the last record (the mode field is added when it had none).
    Archive &length(const std::string &field);
    Archive &typeSize(const std::string &field);
    Archive &checksum(const std::string &field);
    Archive &mode(const std::string &field);
    Archive &badChecksum();  // a checksum one off the right one
    Archive &noMode();       // drops the last record's mode field

    // Ends the stream inside the named field of the last record, one byte short of its
    // end, or right after it: "length", "path", "type/size", "payload", "checksum" or
    // "mode" (or "magic" for an archive that holds nothing else). Call it last.
    Archive &cutInside(const std::string &field);
    Archive &cutAfter(const std::string &field);

    std::string bytes() const;
    operator std::string() const { return bytes(); }

  private:
    bool modes_;
    // Each item is a list of fields; an entry record's are length, path, type/size,
    // payload, checksum and, when present, mode.
    std::vector<std::vector<std::string>> items_;
    size_t cut_ = std::string::npos;  // the stream's length when it is cut short
    Archive &entry(const std::string &path, const std::string &typesize, const std::string &payload,
        bool withMode, unsigned mode);
    std::vector<std::string> &last();
    Archive &cutAt(const std::string &field, bool inside);
};

}  // namespace mxtest

#endif
