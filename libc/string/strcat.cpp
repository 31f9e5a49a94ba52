// Appends src from dst's terminator onward; dst needs room for both.
extern "C" char *strcat(char *dst, const char *src)
{
    char *d = dst;
    while (*d)
        d++;
    while ((*d++ = *src++))
        ;
    return dst;
}
