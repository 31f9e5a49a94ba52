#ifndef MX_INSTALLER_EXTRACTOR_H
#define MX_INSTALLER_EXTRACTOR_H
// The installer's driver, extractor.cpp: its whole run, and its usage text, which the
// tests read from here rather than restating it.

// The whole installer run, as main runs it: returns the hand-over's exit status, or ends
// the process with status 1 when a step fails.
int installer_main(int ac, char **av);

// Where -u installs when no earlier installation is found; the usage text names it at %s.
constexpr char kDefaultDestination[] = "/usr/libexec/marrowdex";

// What follows the line "usage: PROGRAM [-u || <directory>]" on standard error.
constexpr char kInstallerUsage[] =
    "Installs Marrowdex on the system.\n\n"
    "With no arguments this installer will unpack itself in a temp\n"
    "directory and then start a graphical installer to walk through the\n"
    "installation.\n\n"
    "If a directory is provided on the command line then a default\n"
    "installation is written to that directory.\n\n"
    "The -u option is for batch upgrades.  The existing Marrowdex is\n"
    "found on your PATH and then this version is installed over the top\n"
    "of it.  If no existing version of Marrowdex can be found, then a\n"
    "new installation is written to %s\n\n"
    "Normally symlinks are created in /usr/bin for 'mx' and common SCCS\n"
    "tools.  If the user doesn't have permissions to write in /usr/bin\n"
    "or MX_NOLINKS is set then this step will be skipped.\n\n"
    "If DISPLAY is not set in the environment, then the destination must\n"
    "be set on the command line.\n";

#endif
