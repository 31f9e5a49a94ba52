#ifndef MX_LIBC_UTILS_SYSTEM_H
#define MX_LIBC_UTILS_SYSTEM_H
// Running command lines without a shell.
//
// A command line is split by shellSplit (shellsplit.h): words, "|" between the programs of a
// pipeline, and redirections of descriptors 0 to 2 ("<", ">", ">>", "N<", "N>", "N>&M"),
// applied in the order written and in force for every later stage. Each program is found
// with which and executed directly; nothing is ever expanded. Results are raw wait statuses:
// for a pipeline the status of the last stage, in pipeline order, whose status is non-zero.
// A command that cannot be run as a whole (a stage without a program, one of more than 98
// words, a redirection without a file name or of descriptor 3 to 9, an operator of no known
// form) is refused with a message before anything is started; a stage that cannot be
// started (program not found, no pipe or file) kills and reaps the stages already running.
// The caller's descriptors 0, 1 and 2 are the same after every call, failing ones included.
#include <cstdio>

#include "libc/utils/popentable.h"

// The words that one program of a command line may have.
constexpr int kSafeMaxWords = 98;

// Runs the pipeline cmd and waits for all of its stages. Returns 0 when every stage ended
// with status 0, else the wait status described above; -1 when it cannot be started.
int safe_system(const char *cmd);

// Runs the pipeline cmd with its standard output (type "r...") or input ("w...") on a pipe
// and returns the caller's end as a stream opened "r" or "w"; null on failure. Up to 20
// such streams are open at once. Close it with safe_pclose only.
FILE *safe_popen(const char *cmd, const char *type);

// Like safe_popen for one program given as a ready argument vector; the stream is opened
// with type unchanged.
FILE *popenvp(char *const av[], const char *type);

// Closes a stream of safe_popen or popenvp first, so that its processes see end of input
// or a broken pipe, then waits for them; the result is as for safe_system. A null f gives
// -1 with errno EBADF; a stream not in the table is a caller error (assertion "j != 20").
int safe_pclose(FILE *f);

// Names a shell: MX_SHELL when set, even empty (owned by the environment), else a heap
// copy of the full name of the first of bash, ksh and sh found on PATH (the caller frees
// it), else null.
char *shell(void);

// The library's self-test of pipelines, statuses and reaping, run with the shell that
// shell names; av[1], when given and not empty, must be a command that exits with code 7.
// Returns 0 when every check passes, else 1 after a message on standard error.
int popensystem_main(int ac, char **av);

#endif
