#include "libc/utils/cleanpath.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// The result grows from the end of a work buffer towards its start, as the name is read
// from its end: a ".." is met before the component it removes.
struct Backward {
    char buf[1024];
    size_t pos = sizeof buf - 1;
    bool overflow = false;
    Backward() { buf[pos] = '\0'; }
    void put(std::string_view s)
    {
        if (s.empty())
            return;  // an absent drive has no data pointer to copy from
        if (s.size() > pos) {
            overflow = true;
            return;
        }
        pos -= s.size();
        memmove(buf + pos, s.data(), s.size());
    }
    size_t length() const { return sizeof buf - 1 - pos; }
};

}  // namespace

void cleanPath(const char *path, char *out)
{
    std::string_view name(path);
    std::string_view drive;
    if (name.size() >= 2 && name[1] == ':') {
        drive = name.substr(0, 2);
        name.remove_prefix(2);
    }
    bool absolute = !name.empty() && name[0] == '/';
    Backward r;
    int dotCnt = 0;
    bool kept = false;
    size_t i = name.size();
    while (i > 0) {
        while (i > 0 && name[i - 1] == '/')
            i--;
        size_t e = i;
        while (i > 0 && name[i - 1] != '/')
            i--;
        std::string_view comp = name.substr(i, e - i);
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            dotCnt++;
            continue;
        }
        if (dotCnt > 0) {
            dotCnt--;
            continue;
        }
        if (kept)
            r.put("/");
        r.put(comp);
        kept = true;
    }
    if (kept && absolute) {
        r.put("/");  // nothing climbs above the root
    } else {
        for (; dotCnt > 0; dotCnt--) {
            if (kept)
                r.put("/");
            r.put("..");
            kept = true;
        }
        if (absolute)
            r.put("/");
    }
    r.put(drive);
    if (r.overflow) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return;
    }
    size_t n = r.length();
    memmove(out, r.buf + r.pos, n + 1);
    if (n == 0)
        strcpy(out, ".");
    else if (n == 2 && out[1] == ':')
        strcpy(out + 2, "/");
}

char *basenm(const char *s)
{
    const char *slash = strrchr(s, '/');
    return const_cast<char *>(slash ? slash + 1 : s);
}
