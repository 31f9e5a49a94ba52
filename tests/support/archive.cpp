/*
 * Turns a chain of calls into one byte string. Each adding call appends an item, a list of text
 * fields, and returns the archive for chaining. The modifiers then overwrite fields of the newest
 * item, which must be an entry record. Nothing is joined until bytes(), which concatenates the
 * fields in order and applies the cut, if one was set.
 */
#include "archive.h"

#include <stdio.h>
#include <zlib.h>

#include <iterator>
#include <stdexcept>

namespace mxtest {

namespace {
std::string format(const char *fmt, long value)
{
    char buf[32];
    snprintf(buf, sizeof buf, fmt, value);
    return buf;
}
const char *magic(bool modes) { return modes ? "MIVO vm1.4" : "MIVO v 1.4"; }
}  // namespace

uint32_t archiveSum(const std::string &data)
{
    // zlib's usual seed is 1; seeding with 0 makes empty data sum to 0. "abc" gives the sums 294
    // and 586, so 586 * 65536 + 294 = 38404390.
    return adler32(0, reinterpret_cast<const Bytef *>(data.data()), data.size());
}

Archive::Archive(bool modes) : modes_(modes) { items_.push_back({magic(modes)}); }

Archive &Archive::entry(const std::string &path, const std::string &typesize,
    const std::string &payload, bool withMode, unsigned mode)
{
    std::vector<std::string> r = {format("%04ld", path.size()), path, typesize, payload,
        format("%010lu", archiveSum(payload))};
    // Masking keeps the field at three octal digits: 0100644 becomes "644".
    if (withMode)
        r.push_back(format("%03lo", mode & 0777));
    items_.push_back(std::move(r));
    return *this;
}

Archive &Archive::file(const std::string &path, const std::string &data, unsigned mode)
{
    return entry(path, format("%010lu", data.size()), data, modes_, mode);
}

Archive &Archive::symlink(const std::string &path, const std::string &target, unsigned mode)
{
    // A symlink carries its mode even in the plain variant, unlike files and hard links. The tag
    // and four digits fill the same ten characters as a file's size.
    return entry(path, "SLNK00" + format("%04ld", target.size()), target, true, mode);
}

Archive &Archive::hardlink(const std::string &path, const std::string &target, unsigned mode)
{
    return entry(path, "HLNK00" + format("%04ld", target.size()), target, modes_, mode);
}

Archive &Archive::end() { return raw("   0"); }
Archive &Archive::error(int e) { return raw(format("%4ld", -e)); }
Archive &Archive::restart(bool modes)
{
    // Only records added from here on follow the new variant; earlier ones keep their fields.
    modes_ = modes;
    return raw(std::string("  -7") + magic(modes));
}
Archive &Archive::raw(const std::string &bytes)
{
    items_.push_back({bytes});
    return *this;
}

std::vector<std::string> &Archive::last()
{
    // The constructor's magic keeps items_ from being empty. Magic, terminators and other raw
    // items have one field, so modifying them throws.
    if (items_.back().size() < 5)
        throw std::logic_error("the last item is no entry record");
    return items_.back();
}

Archive &Archive::length(const std::string &field)
{
    last()[0] = field;
    return *this;
}
Archive &Archive::typeSize(const std::string &field)
{
    last()[2] = field;
    return *this;
}
Archive &Archive::checksum(const std::string &field)
{
    last()[4] = field;
    return *this;
}
Archive &Archive::mode(const std::string &field)
{
    auto &r = last();
    r.resize(6);
    r[5] = field;
    return *this;
}
Archive &Archive::badChecksum()
{
    auto &r = last();
    // Computed from the payload, so an earlier checksum() override is lost.
    r[4] = format("%010lu", archiveSum(r[3]) + 1);
    return *this;
}
Archive &Archive::noMode()
{
    last().resize(5);
    return *this;
}
Archive &Archive::cutAt(const std::string &field, bool inside)
{
    static const char *const kFields[] = {
        "length", "path", "type/size", "payload", "checksum", "mode"};
    const auto &item = items_.back();
    size_t index = 0;
    if (field != "magic" || item.size() != 1 || items_.size() != 1) {
        auto &r = last();
        while (index < std::size(kFields) && field != kFields[index])
            index++;
        // An unknown name leaves index at 6, so it fails here just like "mode" on a record without
        // one.
        if (index >= r.size())
            throw std::logic_error("the last record has no field " + field);
    }
    size_t at = 0;
    for (size_t i = 0; i + 1 < items_.size(); i++)
        for (auto &f : items_[i])
            at += f.size();
    // For file("a/b", "abc") cut inside "path": magic 10 + length 4 + path 3 = 17, less one is 16.
    for (size_t i = 0; i <= index; i++)
        at += item[i].size();
    if (inside && item[index].empty())
        throw std::logic_error("the field " + field + " is empty: nothing to cut inside");
    cut_ = inside ? at - 1 : at;
    return *this;
}
Archive &Archive::cutInside(const std::string &field) { return cutAt(field, true); }
Archive &Archive::cutAfter(const std::string &field) { return cutAt(field, false); }

std::string Archive::bytes() const
{
    std::string s;
    for (auto &item : items_)
        for (auto &field : item)
            s += field;
    if (cut_ != std::string::npos)
        s.resize(cut_);
    return s;
}

}  // namespace mxtest
