#ifndef MX_LIBC_UTILS_APRINTF_H
#define MX_LIBC_UTILS_APRINTF_H
// Formatting into a freshly allocated string.

// Formats like printf into a new heap string sized to fit; the caller frees it.
// Returns null with errno set when the format cannot be rendered (vsnprintf fails, e.g.
// EILSEQ for a wide character with no multibyte form). Memory that cannot be had ends the
// process ("out of memory", xalloc.h).
char *aprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
