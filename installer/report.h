#ifndef MX_INSTALLER_REPORT_H
#define MX_INSTALLER_REPORT_H
// What every part of the installer reports with, below all of them: the numbers and texts
// of its reports, the bounded line that names and command lines are built in, the ends of
// a failed run, and the check for a signal that asks the run to end. Nothing here knows
// the driver, the payload or the temporary directory.
#include <signal.h>
#include <stddef.h>

namespace installer {

constexpr size_t kLine = 1024;  // file names and command lines

// The numbers that the installer's reports carry ("extractor:421: name: error"). They are
// fixed parts of the output that users and tests read, not lines of any file: never
// replace them by __LINE__.
constexpr int kRecordStart = 148;  // the start directory cannot be recorded
constexpr int kMakeTempDir = 171;
constexpr int kRunExtractor = 202;
constexpr int kChangeDir = 406;
constexpr int kCreateCompressed = 421;
constexpr int kWriteCompressed = 426;
constexpr int kOpenCompressed = 431;
constexpr int kCreateInflated = 433;  // the final file of a member cannot be created
constexpr int kWriteInflated = 436;   // nor written or closed
constexpr int kReadCompressed = 439;  // the member reads as damaged, cut short or too big

constexpr char kUpgrade[] = "You requested an automatic upgrade, but you don't seem to have\n"
                            "Marrowdex installed on your machine. Make sure that the directory\n"
                            "where you installed Marrowdex is in your PATH environment variable\n"
                            "and that you can run 'mx version'\n\n"
                            "If you need help, ask whoever supports Marrowdex at your site, and\n"
                            "include the output of 'mx version' and the directory where you\n"
                            "expected to find Marrowdex.\n";

constexpr char kNoexec[] = "mx install failed because it was unabled to execute mivo in %s.\n"
                           "On some systems this might be /tmp does not have execute permissions.\n"
                           "In that case try rerunning with TMPDIR set to a new directory.\n";

// A command line or file name in a buffer of kLine bytes. A piece that does not fit
// marks the whole line as too long instead of cutting it: a shortened command line
// could name another file or directory than the one meant.
struct Line {
    char buf[kLine] = "";
    size_t n = 0;
    bool fits = true;

    Line &add(const char *s);
    // Adds s as one word of the command line (shellquote's), after a blank unless it is
    // the first.
    Line &word(const char *s);
};

// The end of every run that fails: the report, then exit status 1. What the run made goes
// with the exit (the temporary directory's removal runs at exit).
[[noreturn]] void stop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The same for a failed system call: my_perror's line, source extractor.
[[noreturn]] void stopPerror(int line, const char *object);

// The same for a line that would not fit in kLine bytes.
[[noreturn]] void tooLong(const Line &l);

// A signal that asks the run to end (one of mxutil::kEndingSignals), once the temporary
// directory exists; 0 while none has come. The relay's handler sets it.
extern volatile sig_atomic_t caught;

// Run by endBySignal before the signal's own action, when set: what must not outlive the
// run (the temporary directory sets its removal here).
extern void (*beforeSignalEnd)();

// Ends the run as sig would have: beforeSignalEnd first, then the signal's default action,
// so that the caller sees the status of a process killed by it.
[[noreturn]] void endBySignal(int sig);

// The run checks for a caught signal between its steps, while it unpacks, and after every
// child, and then ends as the signal would have ended it.
void checkSignal();

}  // namespace installer

#endif
