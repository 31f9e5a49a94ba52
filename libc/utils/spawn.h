#ifndef MX_LIBC_UTILS_SPAWN_H
#define MX_LIBC_UTILS_SPAWN_H
// Starting one program without a shell: it is looked up on PATH with which, forked and
// executed directly with execv, so nothing in its arguments is ever interpreted.
//
// Process-wide state: beside env_strings (putenvf.h), the library's only globals are the
// hooks below. spawn_holdSignals and spawn_started are the two a program sets, once, to
// learn of every child in time to pass signals on to it (the installer's relay);
// spawn_preHook is the tests' window on each start. Every one is null until set, and
// every process runner of the library (system.h, spawnvpio.h) goes through them.
#include <signal.h>
#include <sys/types.h>

// Called, when set, in the caller's process just before every fork of mx_spawnvp, after
// the program has been found, with mx_spawnvp's flags and argument vector. Null at start.
extern void (*spawn_preHook)(int flags, char *const av[]);

// When set, the signals that mx_spawnvp holds blocked from just before each fork until the
// caller has been told the child's pid (spawn_started). The child sets each of them that
// has a handler back to its default before the caller's mask returns, so that one landing
// before the exec ends the child as it would end the program. Null at start.
extern const sigset_t *spawn_holdSignals;

// Called, when set, in the caller's process right after each successful fork of
// mx_spawnvp with the child's pid, while spawn_holdSignals is still blocked: a handler
// that runs once the mask is back can pass a signal on to the child. Null at start.
extern void (*spawn_started)(pid_t pid);

// The bits of mx_spawnvp's flags; 0 waits for the child.
enum { SPAWN_NOWAIT = 1, SPAWN_DETACH = 2 };

// Looks cmdname up, forks and executes the full name with av (av[0] stays as given) and
// the caller's environment. flags 0 waits and returns the wait status; SPAWN_NOWAIT
// returns the pid at once; SPAWN_DETACH does too, and detaches: the child starts a session
// of its own (unless _NO_SETSID is set) and closes descriptors 0 to 99. Otherwise the
// child closes 3 to 99, keeping exactly the caller's 0, 1 and 2. A child whose exec fails
// reports it and ends with exit code 19. Returns -1 when the name is not found (nothing is
// started), the fork fails, or (flags 0) the child cannot be waited for.
int mx_spawnvp(int flags, const char *cmdname, char *const av[]);

#endif
