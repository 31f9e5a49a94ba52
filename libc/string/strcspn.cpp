#include <stddef.h>

extern "C" size_t strcspn(const char *s, const char *set)
{
    bool in[256] = {};
    in[0] = true;  // the terminator ends the run too
    for (; *set; set++)
        in[static_cast<unsigned char>(*set)] = true;
    size_t n = 0;
    while (!in[static_cast<unsigned char>(s[n])])
        n++;
    return n;
}
