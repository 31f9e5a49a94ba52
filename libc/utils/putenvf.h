#ifndef MX_LIBC_UTILS_PUTENVF_H
#define MX_LIBC_UTILS_PUTENVF_H
// Setting environment variables from a format. putenv keeps the very string it is
// given, so the strings set here stay allocated while the environment holds them.

// Every NAME=value string putenvf has put into the environment and still in use, at
// most one per NAME; a line array of heap strings owned by putenvf, null at start.
extern char **env_strings;

// Formats its arguments into NAME=value (value may be empty) and sets the variable,
// freeing the string it set earlier for NAME. Does nothing when NAME already has that
// value. A result without '=' is reported and ends the process with status 1.
void putenvf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
