#ifndef MX_UTILS_MIVO_UTILS_H
#define MX_UTILS_MIVO_UTILS_H
// The extractor's small helpers: whole transfers over a descriptor, the archive checksum
// of an existing file and the message catalogue hook. Names made fit to print are the
// format's (utils/mivo_format.h), shared with the writer.
#include <stddef.h>
#include <stdio.h>

#include "utils/mivo_format.h"

// The source name that the extractor's reports carry, wherever they are printed from:
// "../mivo:802: a/b: File exists".
constexpr char kMivoSource[] = "../mivo";

// Reads from descriptor from until size bytes have arrived or a read returns 0 or less
// (end of input or any error; an interrupted read is not retried). Returns the total, so a
// short count means end of input or failure. A size of 0 or less reads nothing.
int readn(int from, void *buf, int size);

// Writes size bytes of buf to descriptor to, looping like readn; returns the number of
// bytes written, short when a write returned 0 or less.
int writen(int to, const void *buf, int size);

// Adler-32 (both sums starting at 0) of the whole of file, read through a mapping. Gives 0
// for an empty file, for anything but a regular file, and when the file cannot be mapped
// (the mapper has then reported why).
unsigned adler32_file(const char *file);

// Advances the running Adler-32 sum over len bytes of buf: the same value as zlib's
// adler32(sum, buf, len), computed several bytes at a time where the processor allows.
unsigned adler32_run(unsigned sum, const void *buf, size_t len);

// Prints the catalogue message named key with arg substituted, the catalogue's fields
// being split at delim. There is no catalogue: prints nothing and returns 0.
int getMsg(const char *key, const char *arg, char delim, FILE *out);

#endif
