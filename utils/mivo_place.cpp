/*
 * Scans a path once and copies none of it: the results point into or index the caller's string,
 * which must outlive them.
 */
#include "utils/mivo_place.h"

#include <string.h>

#include "libc/utils/utils.h"
#include "utils/mivo_utils.h"

namespace mivo {

void split(const char *name, Split *s)
{
    MY_ASSERT(kMivoSource, strlen(name) <= static_cast<size_t>(kMaxName));
    s->name = s->leaf = name;
    s->depth = 0;
    const char *last = nullptr;  // start of the last real component
    for (const char *c = name; *c;) {
        const char *slash = strchrnul(c, '/');
        size_t n = slash - c;
        if (n && !(n == 1 && c[0] == '.')) {
            // Only a later real component proves last to be a directory: "a/./b/" records "a" and
            // leaves "b/" as the leaf.
            if (last) {
                s->parts[s->depth++] = {static_cast<unsigned short>(last - name),
                    static_cast<unsigned short>(strchrnul(last, '/') - last)};
            }
            last = c;
        }
        c = *slash ? slash + 1 : slash;
    }
    if (last)
        s->leaf = last;
}

}  // namespace mivo
