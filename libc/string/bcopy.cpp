// No file here includes <string.h>: C++ gets strchr and strrchr from it as overloads that
// these C definitions cannot match, and a fortified build (_FORTIFY_SOURCE) makes its
// routines inline wrappers that define bcopy or call the C library's checking versions
// instead of ours. Each file declares the few routines it calls itself.
#include <stddef.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n);

// memcpy with the historical argument order; it already copies overlapping areas right.
extern "C" void bcopy(const void *src, void *dst, size_t n) { memcpy(dst, src, n); }
