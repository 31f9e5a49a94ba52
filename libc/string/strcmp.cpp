// Orders strings by their first differing byte, taken as unsigned: 0x80 sorts above 0x7f.
extern "C" int strcmp(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    while (*p && *p == *q) {
        p++;
        q++;
    }
    return *p - *q;
}
