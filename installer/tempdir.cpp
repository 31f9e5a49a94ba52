// The installer's temporary directory and the relay of the signals that end a run while
// it exists.
#include "installer/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "libc/utils/fileinfo.h"
#include "libc/utils/rmtree.h"
#include "libc/utils/signals.h"
#include "libc/utils/spawn.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

using namespace installer;

namespace {

const char *get_tmpdir()
{
    const char *t = getenv("TMPDIR");
    return t ? t : "/tmp";
}

// The children of the command running now, as the process runner reports them while the
// ending signals are held, so that the handler can pass a signal on without asking /proc.
constexpr int kMaxChildren = 8;
volatile pid_t children[kMaxChildren];
volatile sig_atomic_t nChildren = 0;

// The temporary directory while it exists: its parent, open, so that it can be removed
// from wherever the run stands, and its own name, "mxsetup" and the process id, with a
// random suffix when that name was taken.
struct TempState {
    int parent = -1;
    char name[32] = "";
    bool armed = false;
};
TempState temp;

constexpr int kSuffixLength = 6;
static_assert(sizeof kLongestName <= sizeof temp.name);

// Only these failures of a removal can go away while the installer waits: a process
// still at work in the tree, or one that holds it or its base for a moment. Any other
// (a name too long, a file where a directory should be, no descriptors left) stays.
bool worthRetrying(int err)
{
    switch (err) {
    case EBUSY:
    case ENOTEMPTY:
    case EEXIST:
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case ENFILE:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

// Passes sig on to the running children: a signal sent to the installer alone (by kill,
// not by the terminal to the whole foreground group) would otherwise leave the child going
// on in a directory that is about to be removed. One the kernel sent to the whole group
// has reached them already.
void onSignal(int sig, siginfo_t *info, void *)
{
    int e = errno;
    caught = sig;
    if (info->si_code != SI_KERNEL)
        for (int i = 0; i < nChildren; i++)
            kill(children[i], sig);
    errno = e;
}

// The process runner's report of a child it has just forked, while the ending signals are
// held: a signal that came before the fork reaches the child now, one that comes later
// through onSignal.
void childStarted(pid_t pid)
{
    if (nChildren < kMaxChildren) {
        children[nChildren] = pid;
        nChildren = nChildren + 1;
    }
    if (caught)
        kill(pid, caught);
}

const sigset_t heldSignals = mxutil::endingSignalSet();

void onFileSizeLimit(int) {}

// From here on the ending signals end the run through endBySignal; a signal the
// installer was started with ignored stays ignored, as it does for its children. The
// handlers do not restart what they interrupt, so that every blocking call wakes on them.
void catchSignals()
{
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO;
    sa.sa_mask = heldSignals;
    for (int sig : mxutil::kEndingSignals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    spawn_holdSignals = &heldSignals;
    spawn_started = childStarted;
}

// The name of a directory to try when "mxsetup" and the process id is taken: another
// user may have made it, to make every run that comes with that pid fail.
void suffixedName(char *name, size_t size)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[kSuffixLength];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = static_cast<uint64_t>(ts.tv_nsec) * 6364136223846793005u + getpid();
        for (unsigned char &c : r)
            c = static_cast<unsigned char>(
                (x = x * 6364136223846793005u + 1442695040888963407u) >> 56);
    }
    char suffix[kSuffixLength + 1];
    for (int i = 0; i < kSuffixLength; i++)
        suffix[i] = kChars[r[i] % (sizeof kChars - 1)];
    suffix[kSuffixLength] = '\0';
    snprintf(name, size, "mxsetup%u-%s", static_cast<unsigned>(getpid()), suffix);
}

}  // namespace

namespace installer {

// Removes the temporary directory with everything in it, retrying up to ten times, unless
// the user asked to keep it. Runs at the end of every run, also when a failure or a
// signal ends the process early, so that no half-unpacked product is left below the base.
// A directory that is gone already (the product's install may remove it) is a clean end.
void removeTempDir()
{
    if (!temp.armed)
        return;
    temp.armed = false;
    xexiting();  // the process is ending: running out of memory here must not exit again
    if (fchdir(temp.parent) != 0) {
        my_perror("extractor", kChangeDir, "..");
        return;
    }
    if (getenv("MX_SAVE_INSTALL"))
        return;
    fprintf(stderr, "Cleaning up temp files in %s ...\n", temp.name);
    for (unsigned n = 1; n <= 10 && exists(temp.name); n++) {
        rmtree(temp.name);
        const int err = errno;
        if (!exists(temp.name) || !worthRetrying(err))
            break;
        sleep(n);
    }
}

// SIGXFSZ does nothing, so that a write past the file size limit only fails with EFBIG. A
// handler rather than SIG_IGN: an ignored signal stays ignored across exec, and the
// children must start with the default.
void ignoreFileSizeSignal()
{
    struct sigaction sa {};
    sa.sa_handler = onFileSizeLimit;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}

// The links are resolved once, so that no later use of the name can be sent elsewhere by
// a link that someone re-points. A base that cannot be found stops the run as the making
// of the directory in it would have.
void findBase(const char *start, Line &base)
{
    snprintf(temp.name, sizeof temp.name, "mxsetup%u", static_cast<unsigned>(getpid()));
    Line given;
    const char *tmp = get_tmpdir();
    // An empty TMPDIR names the root, as "" followed by "/mxsetup..." always has.
    if (!tmp[0])
        tmp = "/";
    else if (tmp[0] != '/')
        given.add(start).add(strcmp(start, "/") ? "/" : "");
    given.add(tmp);
    if (!given.fits)
        tooLong(given);
    char resolved[PATH_MAX];
    if (!realpath(given.buf, resolved)) {
        const int e = errno;
        Line dir;
        dir.add(given.buf).add(strcmp(given.buf, "/") ? "/" : "").add(temp.name);
        fprintf(stderr, "Please wait while we unpack in %s ...\n", dir.buf);
        errno = e;
        stopPerror(kMakeTempDir, dir.buf);
    }
    base.add(resolved);
    if (!base.fits)
        tooLong(base);
    if (strchr(base.buf, ':'))
        stop("installer: the name of the temporary directory may not contain ':': %s\n", base.buf);
}

void checkBase(const char *base)
{
    Line dir;
    const char *p = base;
    do {
        const char *slash = strchr(p + 1, '/');
        const size_t n = slash ? static_cast<size_t>(slash - base) : strlen(base);
        memcpy(dir.buf, base, n ? n : 1);
        dir.buf[n ? n : 1] = '\0';
        struct stat st;
        if (lstat(dir.buf, &st) != 0)
            stopPerror(kMakeTempDir, dir.buf);
        const char *why = nullptr;
        if (!S_ISDIR(st.st_mode))
            why = "is not a directory";
        else if (st.st_uid != geteuid() && st.st_uid != 0)
            why = "belongs to another user";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            why = "may be written by other users and is not sticky";
        if (why)
            stop("installer: the temporary base is not safe: %s %s, so another user could "
                 "replace the temporary directory; set TMPDIR to a directory of your own\n",
                dir.buf, why);
        p = slash;
    } while (p);
}

void enterTempDir(const char *base, Line &tmpdir)
{
    sigset_t old;
    sigprocmask(SIG_BLOCK, &heldSignals, &old);
    catchSignals();
    for (int attempt = 0;; attempt++) {
        if (attempt)
            suffixedName(temp.name, sizeof temp.name);
        tmpdir = Line();
        tmpdir.add(base).add(strcmp(base, "/") ? "/" : "").add(temp.name);
        if (!tmpdir.fits)
            tooLong(tmpdir);
        if (mkdir(tmpdir.buf, 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 16) {
            fprintf(stderr, "Please wait while we unpack in %s ...\n", tmpdir.buf);
            stopPerror(kMakeTempDir, tmpdir.buf);
        }
    }
    fprintf(stderr, "Please wait while we unpack in %s ...\n", tmpdir.buf);
    if (chdir(tmpdir.buf) != 0) {
        int e = errno;
        rmdir(tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, tmpdir.buf);
    }
    temp.parent = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (temp.parent < 0) {
        int e = errno;
        rmdir(tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, base);
    }
    temp.armed = true;
    beforeSignalEnd = removeTempDir;
    atexit(removeTempDir);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    checkSignal();
}

const char *tempName() { return temp.name; }

void forgetChildren() { nChildren = 0; }

}  // namespace installer
