#ifndef MX_TESTS_SUPPORT_MIVO_H
#define MX_TESTS_SUPPORT_MIVO_H
// Running the built extractor on an archive. Every archive case runs with standard input
// a pipe and a regular file, which the extractor reads differently.
#include <sys/types.h>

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
    std::string umask = "022";
    std::string before{};  // shell commands ahead of mivo, e.g. "ulimit -s 256 &&"
    std::string after{};   // more of the shell command after mivo, e.g. "; cat"
};

// Runs mivo with args in dir, the archive on standard input. Through sh, so that the umask
// and limits are set in the child only and a file can be redirected onto descriptor 0.
RunResult mivo(const std::vector<std::string> &args, const std::string &archive,
    const std::string &dir, const MivoOptions &options = {});

// Starts mivo -iqm in dir with descriptor in as its standard input and err as its standard
// error, no other descriptor open and the signals it handles at their defaults (whoever
// started the tests may have left them ignored, which mivo respects). Returns the pid, or
// -1 when it cannot fork; a child that cannot start exits 127.
pid_t startMivo(const std::string &dir, int in, int err);

// Whether the pipe whose write end is fd holds nothing and process pid sleeps, as a reader
// of an empty pipe does only in its wait for more input, or has ended.
bool drainedAndStill(int fd, pid_t pid);

}  // namespace mxtest

#endif
