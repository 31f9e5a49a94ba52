#ifndef MX_INSTALLER_TEMPDIR_H
#define MX_INSTALLER_TEMPDIR_H
// The installer's temporary directory: the base it is made in, checked so that no other
// user can rename or replace it, its making, and its removal at the end of every run, a
// failed one or one that a signal ends included. While it exists, the relay of the ending
// signals passes each on to the running children and lets the run end by it.
#include "installer/report.h"

namespace installer {

// The longest name the temporary directory can have. Command lines are checked with it
// before anything is made, so none can turn out too long once the name is chosen.
constexpr char kLongestName[] = "mxsetup4294967295-xxxxxx";

// Finds the temporary base: TMPDIR made absolute against start, with its symbolic links
// resolved once, into base. Stops the run as the making of the directory would have when
// it cannot be found, and refuses a name with ':' (it would split PATH).
void findBase(const char *start, Line &base);

// Refuses a base where another user could rename the temporary directory or put something
// else in its place: the base and every directory above it must belong to the user or to
// root, and only a sticky one may be writable by its group or by others.
void checkBase(const char *base);

// Makes the temporary directory in base, says so, enters it and arms its removal; tmpdir
// receives its full name. The ending signals are held from before it exists until it is
// armed, and are relayed from then on.
void enterTempDir(const char *base, Line &tmpdir);

// The temporary directory's own name (its last component), once findBase has run.
const char *tempName();

// Removes the temporary directory with everything in it, unless MX_SAVE_INSTALL is set;
// runs at exit too. A directory that is gone already is a clean end.
void removeTempDir();

// SIGXFSZ does nothing, so that a write past the file size limit only fails with EFBIG.
void ignoreFileSizeSignal();

// Forgets the children the relay knows of, once they are reaped, so that no signal is
// passed to a pid that may be reused.
void forgetChildren();

}  // namespace installer

#endif
