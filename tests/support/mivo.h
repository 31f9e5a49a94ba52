#ifndef MX_TESTS_SUPPORT_MIVO_H
#define MX_TESTS_SUPPORT_MIVO_H
// Running the built extractor on an archive. Every archive case runs with standard input
// a pipe and a regular file, which the extractor reads differently.
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testutil.h"

namespace mxtest {

enum class Feed { pipe, file };
constexpr Feed kFeeds[] = {Feed::pipe, Feed::file};
std::ostream &operator<<(std::ostream &os, Feed f);  // "pipe" or "file"

struct MivoOptions {
    Feed feed = Feed::pipe;
    std::vector<std::string> env{};  // as for run(): "NAME=value" sets, "NAME" removes
    std::string umask = "022";       // in octal
    // Run in the child just before mivo starts (in dir, and with mivo's pid), as
    // ChildOptions::prep is: for a limit (see limit()). A message it returns skips the run.
    std::function<std::string()> prep{};
    std::string out{};  // when not empty, the file that takes standard output instead of out
    std::vector<int> closed{};  // standard descriptors closed before mivo starts, e.g. {1}
};

// What a run of mivo left: as run() reports it, and rest, what mivo left unread of its
// input, read by the test from the shared input after mivo ended.
struct MivoRun : RunResult {
    std::string rest;
};

// Runs mivo with args in dir, the archive on standard input: a pipe that the test writes
// while mivo reads it, or an open file. mivo has no descriptor but 0, 1 and 2 (less those
// closed), whatever the test holds open. No shell comes between.
MivoRun mivo(const std::vector<std::string> &args, const std::string &archive,
    const std::string &dir, const MivoOptions &options = {});

// A prep that sets both limits of resource to value (for RLIMIT_STACK and the other sizes,
// in bytes), as ulimit does in a shell.
std::function<std::string()> limit(int resource, unsigned long value);

// Starts mivo -iqm in dir with descriptor in as its standard input and err as its standard
// error, no other descriptor open and every signal at its default (whoever started the
// tests may have left some ignored, which mivo respects). Returns the pid; a child that
// cannot start exits 127, or 126 when it cannot enter dir.
pid_t startMivo(const std::string &dir, int in, int err);

// Whether the pipe whose write end is fd holds nothing and process pid sleeps, as a reader
// of an empty pipe does only in its wait for more input, or has ended.
bool drainedAndStill(int fd, pid_t pid);

}  // namespace mxtest

#endif
