// Looking for NUL finds the terminator itself.
extern "C" char *strrchr(const char *s, int c)
{
    char ch = static_cast<char>(c);
    const char *last = nullptr;
    for (;; s++) {
        if (*s == ch)
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}
