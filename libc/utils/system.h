#ifndef MX_LIBC_UTILS_SYSTEM_H
#define MX_LIBC_UTILS_SYSTEM_H
// Running command lines without a shell, and the table that keeps pipeline streams apart
// from ordinary file streams.
#include <cstdio>

// The popen table: one slot per open pipeline stream. A slot is free exactly when its pids
// is null; a new stream takes the lowest free slot and safe_pclose clears both fields.
struct popen_child {
    FILE *pf;     // the stream handed to the caller
    char **pids;  // line array of the process ids behind it, in pipeline order
};
extern popen_child child[20];

// Closes an ordinary stream with fclose and returns its result. A stream of the popen
// table is a caller error (assertion "j == 20"): it must go to safe_pclose.
int safe_fclose(FILE *f);

#endif
