#ifndef MX_INSTALLER_WAITS_H
#define MX_INSTALLER_WAITS_H
// How long the installer waits, in milliseconds. Defined in waits.cpp, a unit of its own,
// so that the tests can link a quick variant of the installer with shorter waits; no user
// setting changes them.

namespace installer {

// How long each question to the mx found on PATH ("mx bin", "mx pwd") may take: 30 s.
extern const int kQueryLimitMs;

// The pause before the second removal of the temporary directory (1 s); the n-th retry
// waits n times as long.
extern const int kRemovalPauseMs;

}  // namespace installer

#endif
