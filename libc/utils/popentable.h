#ifndef MX_LIBC_UTILS_POPENTABLE_H
#define MX_LIBC_UTILS_POPENTABLE_H
// The table that keeps pipeline streams apart from ordinary file streams, and the close
// for the ordinary ones. safe_popen and safe_pclose (system.h) fill and clear the table;
// its code lives with them in system.cpp.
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
