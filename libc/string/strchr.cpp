// Looking for NUL finds the terminator itself.
extern "C" char *strchr(const char *s, int c)
{
    char ch = static_cast<char>(c);
    for (;; s++) {
        if (*s == ch)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}
