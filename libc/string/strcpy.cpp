// Copies src including its NUL, whose zero value ends the loop.
extern "C" char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}
