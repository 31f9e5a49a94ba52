#ifndef MX_LIBC_UTILS_CLEANPATH_H
#define MX_LIBC_UTILS_CLEANPATH_H
// Lexical clean-up of path names, without asking the file system.

// Writes the cleaned form of path into out, a 1024-byte buffer that may be path itself:
// runs of slashes become one, "." components and trailing slashes go, each ".." removes
// the component before it, and a relative name keeps the ".." that climb above its start
// ('a/../../b' gives '../b', '/a/../../b' gives '/b', but '/..' stays). A second
// character ':' marks a drive prefix that stays in front ('C:x/../y' gives 'C:y', 'C:'
// gives 'C:/'). An empty result is ".". A result longer than 1023 bytes is refused: out
// becomes the empty string, which names no file, and errno is ENAMETOOLONG.
void cleanPath(const char *path, char *out);

// The last component of s: the part after its last '/', all of s when it has none, the
// empty string at its end when s ends in '/'. Points into s.
char *basenm(const char *s);

#endif
