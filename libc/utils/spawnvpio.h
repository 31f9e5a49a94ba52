#ifndef MX_LIBC_UTILS_SPAWNVPIO_H
#define MX_LIBC_UTILS_SPAWNVPIO_H
// Starting a program with pipes to any of its standard streams.

// Starts av[0] (looked up on PATH) with av and does not wait for it. For each of fd0, fd1,
// fd2 that is not null the child's standard input, output or error is a pipe, and the
// caller's end (close-on-exec, owned by the caller) is stored there. Returns the child's
// pid, or -1 with -1 stored through every pointer given. The caller's descriptors 0, 1
// and 2 are the same afterwards; they must be open when it is called.
int spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[]);

#endif
