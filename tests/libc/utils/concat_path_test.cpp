/*
 * Joins two path parts for a table of edge cases, first into a separate buffer, then with the
 * buffer itself as the first part.
 */
#include "libc/utils/concat_path.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(concat_path, Table)
{
    struct Case {
        const char *first, *second, *want;
    };
    // A slash is added only where neither side brings one. A final /. is dropped only when
    // something follows: a/. and b give a/b, while a/. with an empty second part stays.
    constexpr Case kCases[] = {
        {"a", "b", "a/b"},
        {"a/", "b", "a/b"},
        {"a/.", "b", "a/b"},
        {".", "b", "./b"},
        {"/", "/b", "/b"},
        {"a", "//b", "a//b"},
        {"", "b", "b"},
        {nullptr, "b", "b"},
        {nullptr, nullptr, ""},
        {"a", "", "a"},
        {"a", nullptr, "a"},
        {"a/.", "", "a/."},
        {"/.", "b", "/b"},
        {"a", "/", "a/"},
        {"a/b", "c/d", "a/b/c/d"},
    };
    for (auto [first, second, want] : kCases) {
        // The stale text makes a join that writes nothing fail, as with two null parts.
        char buf[64] = "garbage";
        concat_path(buf, first, second);
        EXPECT_STREQ(buf, want) << "'" << (first ? first : "(null)") << "' + '"
                                << (second ? second : "(null)") << "'";
        if (first) {
            // buf may be first itself.
            char same[64];
            strcpy(same, first);
            concat_path(same, same, second);
            EXPECT_STREQ(same, want) << "in place: '" << first << "'";
        }
    }
}
