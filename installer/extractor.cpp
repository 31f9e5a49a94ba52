// The installer: a program whose image carries the archive extractor and an archive of
// the product tree. It unpacks both into a private temporary directory, extracts the tree,
// prepares it (links, the configuration of an existing installation, a scratch directory),
// hands over to the product's own "mx install" or "mx installtool", reports the installed
// version, removes the temporary directory and exits with the status of the hand-over.
//
// Every child is started through the shell-free pipeline runner, and every value that
// comes from outside goes into a command line through shellquote, so it arrives as
// exactly one argument whatever characters it holds. The installer's own programs are
// named by their place in the temporary directory, never looked up, and that directory
// is made only in a base where no other user can rename or replace it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "libc/utils/concat_path.h"
#include "libc/utils/fd.h"
#include "libc/utils/filecopy.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/fullname.h"
#include "libc/utils/putenvf.h"
#include "libc/utils/rmtree.h"
#include "libc/utils/signals.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/spawn.h"
#include "libc/utils/system.h"
#include "libc/utils/utils.h"
#include "libc/utils/which.h"
#include "libc/utils/writeall.h"
#include "installer/extractor.h"
#include "installer/selfcheck.h"
#include "libc/utils/xalloc.h"

// The payload mivo-ship placed in the image: two members, each a 32-bit little-endian
// length word followed by one gzip member of that many bytes, each word 4-byte aligned.
// It fills the last loaded segment, whose program header says where it ends.
extern "C" const unsigned char mx_payload[];

namespace {

constexpr size_t kLine = 1024;               // file names and command lines
constexpr uint32_t kDeflateMaxRatio = 1032;  // the most one deflate byte inflates to

// The numbers that the installer's reports carry ("extractor:421: name: error"). They are
// fixed parts of the output that users and tests read, not lines of this file: never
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
constexpr int kReadCompressed = 439;  // the member reads as damaged or cut short

const char kUpgrade[] = "You requested an automatic upgrade, but you don't seem to have\n"
                        "Marrowdex installed on your machine. Make sure that the directory\n"
                        "where you installed Marrowdex is in your PATH environment variable\n"
                        "and that you can run 'mx version'\n\n"
                        "If you need help, ask whoever supports Marrowdex at your site, and\n"
                        "include the output of 'mx version' and the directory where you\n"
                        "expected to find Marrowdex.\n";

const char kNoexec[] = "mx install failed because it was unabled to execute mivo in %s.\n"
                       "On some systems this might be /tmp does not have execute permissions.\n"
                       "In that case try rerunning with TMPDIR set to a new directory.\n";

// A command line or file name in a buffer of kLine bytes. A piece that does not fit
// marks the whole line as too long instead of cutting it: a shortened command line
// could name another file or directory than the one meant.
struct Line {
    char buf[kLine] = "";
    size_t n = 0;
    bool fits = true;

    Line &add(const char *s)
    {
        size_t len = strlen(s);
        if (!fits || n + len >= sizeof buf) {
            fits = false;
            return *this;
        }
        memcpy(buf + n, s, len + 1);
        n += len;
        return *this;
    }
    // Adds s as one word of the command line, after a blank unless it is the first.
    Line &word(const char *s)
    {
        char *q = shellquote(s);
        if (!q) {
            fits = false;
            return *this;
        }
        if (n)
            add(" ");
        add(q);
        free(q);
        return *this;
    }
};

// The end of every run that fails: the report, then exit status 1. The temporary
// directory, once made, goes with the exit (removeTempDir runs at exit).
[[noreturn]] void stop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void stop(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// The same for a failed system call: my_perror's line, source extractor.
[[noreturn]] void stopPerror(int line, const char *object)
{
    my_perror("extractor", line, object);
    exit(1);
}

[[noreturn]] void tooLong(const Line &l)
{
    stop("installer: a name or command line would exceed %zu bytes: %.60s...\n", kLine - 1, l.buf);
}

// A signal that asks the run to end (one of mxutil::kEndingSignals), once the temporary
// directory exists; 0 while none has come. The run checks it between its steps, while it
// unpacks, and after every child, and then ends as the signal would have ended it.
volatile sig_atomic_t caught = 0;
void checkSignal();

// The children of the command running now, as the process runner reports them while the
// ending signals are held, so that the handler can pass a signal on without asking /proc.
constexpr int kMaxChildren = 8;
volatile pid_t children[kMaxChildren];
volatile sig_atomic_t nChildren = 0;

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes len bytes of the image from data to fd, a window at a time, and gives the pages
// of each written window back to the system: once touched they would stay resident, and
// the installer's footprint would grow with its payload. Only whole pages inside the
// range are dropped; they hold nothing but payload, which the program never changes, so
// a later touch reads them back from the file.
bool writeFromImage(int fd, const unsigned char *data, size_t len)
{
    constexpr size_t kWindow = 1 << 20;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    uintptr_t dropped = (base + page - 1) & ~(page - 1);
    for (size_t off = 0; off < len;) {
        size_t n = std::min(kWindow, len - off);
        if (writeAll(fd, data + off, n) != 0)
            return false;
        checkSignal();
        off += n;
        uintptr_t end = (base + off) & ~(page - 1);
        if (end > dropped) {
            madvise(reinterpret_cast<void *>(dropped), end - dropped, MADV_DONTNEED);
            dropped = end;
        }
    }
    return true;
}

// Reads the first line a command prints, without its line ending. It counts only when the
// command exits 0 and the line is not empty: a command that failed may have printed its
// usage, and an empty name would stand for the working directory. Returns 0 otherwise.
int firstLine(const char *cmd, char *buf)
{
    FILE *f = safe_popen(cmd, "r");
    if (!f)
        return 0;
    buf[0] = '\0';
    if (!fgets(buf, kLine, f))
        buf[0] = '\0';
    int status = safe_pclose(f);
    chomp(buf);
    return status == 0 && buf[0] != '\0';
}

// An answer of mx names an installation only when it is an absolute directory that holds
// an executable mx.
bool isInstallation(const char *dir)
{
    if (dir[0] != '/' || !isdir_follow(dir))
        return false;
    char mx[kLine];
    if (snprintf(mx, sizeof mx, "%s/mx", dir) >= static_cast<int>(sizeof mx))
        return false;
    struct stat st;
    return stat(mx, &st) == 0 && S_ISREG(st.st_mode) && access(mx, X_OK) == 0;
}

// Turns the wait status of the hand-over into the installer's exit status, as shells do:
// the command's own exit code, 128 plus the number of a signal that ended it.
int handoverStatus(int status, const char *what)
{
    if (status == 0)
        return 0;
    if (status == -1) {
        fprintf(stderr, "installer: %s could not be started\n", what);
        return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "installer: %s was ended by signal %d\n", what, WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

const char *get_tmpdir()
{
    const char *t = getenv("TMPDIR");
    return t ? t : "/tmp";
}

int has_display() { return getenv("DISPLAY") != nullptr; }

void chdir_or_die(const char *dir)
{
    if (chdir(dir) != 0)
        stopPerror(kChangeDir, dir);
}

// Asks the mx found on the caller's PATH where it is installed. Returns a heap copy of
// the installation's full name, or null when there is none to be found.
char *find_existing_install()
{
    char *mx = which("mx");
    if (!mx)
        return nullptr;
    free(mx);

    char dir[kLine];
    if (!firstLine("mx bin", dir) || !isInstallation(dir))
        return nullptr;
    Line cmd;
    cmd.add("mx pwd").word(dir);
    if (!cmd.fits)
        tooLong(cmd);
    if (!firstLine(cmd.buf, dir) || !isInstallation(dir))
        return nullptr;
    return xstrdup(dir);
}

// Creates the links listed in marrowdex/symlinks, one "target|name" per line, both
// relative to marrowdex/. The list ends at the first line without '|'.
void make_symlinks()
{
    if (size("marrowdex/symlinks") <= 0)
        return;
    chdir_or_die("marrowdex");
    if (FILE *f = fopen("symlinks", "r")) {
        char buf[2048];
        while (fgets(buf, sizeof buf, f)) {
            chomp(buf);
            char *bar = strchr(buf, '|');
            if (!bar)
                break;
            *bar = '\0';
            if (symlink(buf, bar + 1) != 0)
                continue;  // the install goes on without the link
        }
        safe_fclose(f);
    }
    chdir_or_die("..");
}

// The temporary directory while it exists: its parent, open, so that it can be removed
// from wherever the run stands, and its own name, "mxsetup" and the process id, with a
// random suffix when that name was taken.
struct TempState {
    int parent = -1;
    char name[32] = "";
    bool armed = false;
};
TempState temp;

// The longest name the temporary directory can have. Command lines are checked with it
// before anything is made, so none can turn out too long once the name is chosen.
constexpr char kLongestName[] = "mxsetup4294967295-xxxxxx";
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

// Ends the run as sig would have: the temporary directory goes first, then the signal's
// own default action, so that the caller sees the status of a process killed by it.
[[noreturn]] void endBySignal(int sig)
{
    removeTempDir();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void checkSignal()
{
    if (caught)
        endBySignal(caught);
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

// The payload's segment, found through the program headers before anything is read.
PayloadSegment payload;

// Reads a line of /proc/self/maps, "lo-hi perms offset major:minor inode   name": the
// mapping's bounds, the inode and where the name starts (at the line end when it has
// none). False for a line of another shape. No scanf: its engine would be the largest
// part of a static installer.
bool parseMapsLine(
    char *line, unsigned long *lo, unsigned long *hi, unsigned long *inode, char **name)
{
    char *p;
    *lo = strtoul(line, &p, 16);
    if (p == line || *p != '-')
        return false;
    char *q = p + 1;
    *hi = strtoul(q, &p, 16);
    if (p == q || *p != ' ')
        return false;
    for (int field = 0; field < 3; field++) {  // perms, offset, device
        while (*p == ' ')
            p++;
        if (!*p || *p == '\n')
            return false;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    while (*p == ' ')
        p++;
    q = p;
    *inode = strtoul(q, &p, 10);
    if (p == q)
        return false;
    while (*p == ' ')
        p++;
    *name = p;
    return true;
}

// Opens the file that backs the payload's mapping, as /proc/self/maps names it: the
// installer's own file however it was started, through the dynamic loader as well. -1
// when there is no such file, or another one now has its name.
int openMappedFile(struct stat &st)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return -1;
    const auto at = reinterpret_cast<uintptr_t>(mx_payload);
    char line[PATH_MAX + 128];
    int fd = -1;
    while (fgets(line, sizeof line, maps)) {
        unsigned long lo, hi, inode;
        char *name;
        if (!parseMapsLine(line, &lo, &hi, &inode, &name) || at < lo || at >= hi)
            continue;
        chomp(name);
        if (name[0] == '/' && (fd = open(name, O_RDONLY | O_CLOEXEC)) >= 0 &&
            (fstat(fd, &st) != 0 || st.st_ino != inode)) {
            close(fd);
            fd = -1;
        }
        break;
    }
    fclose(maps);
    return fd;
}

[[noreturn]] void damaged() { stop("installer: the installer file is damaged; fetch it again\n"); }

// The installer's own file, checked before anything is made or started. A file cut short
// (an interrupted download) holds less than the payload: the first read past its end
// would kill the process, so its length is compared first. Then the self-check, read from
// the file: the memory image is not what was shipped, since the C library changes it
// before main. Without /proc the name the program was started by serves, unless a loader
// started it; without either the check is skipped, and says so.
void checkImage()
{
    if (!findPayloadSegment(mx_payload, payload))
        damaged();
    struct stat st;
    mxutil::Fd self{openMappedFile(st)};
    if (self.fd < 0) {
        const char *name = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        const bool direct = reinterpret_cast<const void *>(getauxval(AT_PHDR)) == payload.phdr;
        if (direct && name && (self.fd = open(name, O_RDONLY | O_CLOEXEC)) >= 0 &&
            fstat(self.fd, &st) != 0)
            self.close();
    }
    if (self.fd < 0) {
        fputs("installer: cannot find the installer file: its self-check is skipped\n", stderr);
        return;
    }
    const auto need = static_cast<off_t>(payload.segOffset + payload.segSize);
    if (st.st_size < need)
        stop("installer: the installer file is cut short: it has %jd bytes and needs %jd; fetch it "
             "again\n",
            static_cast<intmax_t>(st.st_size), static_cast<intmax_t>(need));
    const char *why;
    int rc = checkImageFile(self.fd, payload.segOffset, payload.segSize, &why);
    if (rc == kImageDamaged)
        damaged();
    if (rc == kImageUnread)
        fprintf(stderr,
            "installer: cannot read the installer file (%s): its self-check is skipped\n",
            strerror(errno));
}

// The two members of the payload, once their length words have been checked.
struct Member {
    const unsigned char *data;
    uint32_t len;
};

// Checks that each length word, and the word after it, lies inside the payload, that the
// members fill it exactly and each begins as the build writes a member; a damaged word
// would otherwise send the reader outside the image.
void checkPayload(Member (&m)[2])
{
    const size_t extent = payload.size;
    size_t end = 0;
    for (Member &member : m) {
        const size_t at = (end + 3) & ~size_t{3};
        if (at > extent || extent - at < 4)
            damaged();
        const uint32_t len = le32(mx_payload + at);
        // a gzip header and trailer alone take 18 bytes
        if (len < 18 || len > extent - at - 4 ||
            memcmp(mx_payload + at + 4, "\x1f\x8b\x08\x00", 4) != 0)
            damaged();
        // a size in the trailer beyond what deflate can make of the bytes is damage too
        if (le32(mx_payload + at + len) / kDeflateMaxRatio > len)
            damaged();
        member = {mx_payload + at + 4, len};
        end = at + 4 + len;
    }
    if (end != extent)
        damaged();
}

// Everything main works with, formed before anything is made.
struct Run {
    char start[kLine];
    char *existing = nullptr;  // heap copy, kept for the whole run
    char *dest = nullptr;      // heap copy; none in graphical mode
    bool upgrade = false, links = false;
    Line base;  // the temporary base, absolute and without symbolic links
    Line tmpdir, mivo, mx, extract, handover, version, bin, config;
    Member member[2];
};

void recordStart(Run &run)
{
    if (!getcwd(run.start, sizeof run.start))
        stopPerror(kRecordStart, "cannot record the current directory");
}

[[noreturn]] void usage(const char *self)
{
    fprintf(stderr, "usage: %s [-u || <directory>]\n", self);
    stop(kInstallerUsage, kDefaultDestination);
}

// Takes the mode and the destination from the first argument. An empty one is refused:
// it is what an unset variable turns into, and it would name the start directory.
void parseArguments(Run &run, int ac, char **av)
{
    run.existing = find_existing_install();
    if (ac < 2)
        return;
    const char *arg = av[1];
    if (!strcmp(arg, "-u") || !strcmp(arg, "--upgrade")) {
        run.upgrade = true;
        if (!run.existing)
            stop("%s", kUpgrade);
        run.dest = xstrdup(run.existing);
    } else if (arg[0] == '\0') {
        usage(av[0]);
    } else if (arg[0] != '-') {
        const char *full = full_name(arg);
        if (!full[0])
            stop("installer: destination name too long: %s\n", arg);
        run.dest = xstrdup(full);
        run.links = !getenv("MX_NOLINKS");
    } else if (!has_display()) {
        usage(av[0]);
    }
}

// Finds the temporary base: TMPDIR made absolute against the start directory, with its
// symbolic links resolved once, so that no later use of the name can be sent elsewhere
// by a link that someone re-points. A ':' in it would split the PATH built from it into
// search entries of someone else's choosing. A base that cannot be found stops the run
// as the making of the directory in it would have.
void findBase(Run &run)
{
    Line given;
    const char *tmp = get_tmpdir();
    // An empty TMPDIR names the root, as "" followed by "/mxsetup..." always has.
    if (!tmp[0])
        tmp = "/";
    else if (tmp[0] != '/')
        given.add(run.start).add(strcmp(run.start, "/") ? "/" : "");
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
    run.base.add(resolved);
    if (!run.base.fits)
        tooLong(run.base);
    if (strchr(run.base.buf, ':'))
        stop("installer: the name of the temporary directory may not contain ':': %s\n",
            run.base.buf);
}

// Refuses a base where another user could rename the temporary directory or put something
// else in its place: the base and every directory above it must belong to the user or to
// root, and only a sticky one may be writable by its group or by others.
void checkBase(const Run &run)
{
    Line dir;
    const char *p = run.base.buf;
    do {
        const char *slash = strchr(p + 1, '/');
        const size_t n = slash ? static_cast<size_t>(slash - run.base.buf) : strlen(run.base.buf);
        memcpy(dir.buf, run.base.buf, n ? n : 1);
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

// Forms every name and command line of the run for the temporary directory name. The
// installer's own programs are named by their place in it.
void formNames(Run &run, int ac, char **av, const char *name)
{
    for (Line *l :
        {&run.tmpdir, &run.mivo, &run.mx, &run.extract, &run.handover, &run.version, &run.bin})
        *l = Line();
    run.tmpdir.add(run.base.buf).add(strcmp(run.base.buf, "/") ? "/" : "").add(name);
    run.mivo.add(run.tmpdir.buf).add("/mivo.exe");
    run.mx.add(run.tmpdir.buf).add("/marrowdex/mx");
    Line ball;
    ball.add(run.tmpdir.buf).add("/mivoball");
    run.extract.word(run.mivo.buf).add(" -iqm <").word(ball.buf);
    run.extract.fits &= run.mivo.fits && ball.fits;
    run.handover.word(run.mx.buf).fits &= run.mx.fits;

    if (run.dest) {
        run.handover.add(" install");
        if (run.links)
            run.handover.add(" -S");
        if (run.upgrade)
            run.handover.add(" -u");
        run.handover.word(run.dest);
        Line mx;
        if (strlen(run.dest) + 4 <= kLine)
            concat_path(mx.buf, run.dest, "mx");
        else
            mx.add(run.dest).fits = false;
        run.version.word(mx.buf).add(" version").fits &= mx.fits;
        run.bin.word(mx.buf).add(" bin").fits &= mx.fits;
    } else {
        // The program and its subcommand are two of the words a command may have.
        if (ac - 1 > kSafeMaxWords - 2)
            stop("installer: mx installtool takes at most %d arguments, not %d\n",
                kSafeMaxWords - 2, ac - 1);
        run.handover.add(" installtool");
        for (int i = 1; i < ac; i++)
            run.handover.word(av[i]);
    }
    if (run.existing && !run.config.n) {
        if (strlen(run.existing) + 8 <= kLine)
            concat_path(run.config.buf, run.existing, "config");
        else
            run.config.add(run.existing).fits = false;
        run.config.n = strlen(run.config.buf);
    }
    for (const Line *l : {&run.tmpdir, &run.mivo, &run.mx, &run.extract, &run.handover,
             &run.version, &run.bin, &run.config})
        if (!l->fits)
            tooLong(*l);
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

// Makes the temporary directory and enters it. The signals that end the run are held
// from before it exists until it is armed for removal, so none can leave it behind.
void enterTempDir(Run &run, int ac, char **av)
{
    sigset_t old;
    sigprocmask(SIG_BLOCK, &heldSignals, &old);
    catchSignals();
    for (int attempt = 0;; attempt++) {
        if (attempt)
            suffixedName(temp.name, sizeof temp.name);
        formNames(run, ac, av, temp.name);
        if (mkdir(run.tmpdir.buf, 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 16) {
            fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmpdir.buf);
            stopPerror(kMakeTempDir, run.tmpdir.buf);
        }
    }
    fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmpdir.buf);
    if (chdir(run.tmpdir.buf) != 0) {
        int e = errno;
        rmdir(run.tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, run.tmpdir.buf);
    }
    temp.parent = open(run.base.buf, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (temp.parent < 0) {
        int e = errno;
        rmdir(run.tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, run.base.buf);
    }
    temp.armed = true;
    atexit(removeTempDir);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    checkSignal();
}

// The children search the temporary directory first, then the caller's PATH; an unset
// or empty one stands for the system's default path, never for the current directory.
void setEnvironment(const Run &run)
{
    const char *path = getenv("PATH");
    putenvf("_MX_ITOOL_OPATH=%s", path ? path : "");
    putenvf("MX_OLDPATH=");
    char fallback[kLine] = "/usr/bin:/bin";
    if (!path || !path[0]) {
        size_t n = confstr(_CS_PATH, fallback, sizeof fallback);
        if (n == 0 || n > sizeof fallback || !fallback[0])
            strcpy(fallback, "/usr/bin:/bin");
        path = fallback;
    }
    putenvf("PATH=%s%c%s/marrowdex%c%s", run.tmpdir.buf, ':', run.tmpdir.buf, ':', path);
}

void unpack(const Run &run)
{
    unpack_member(
        "mivo.exe", run.member[0].data, static_cast<int>(run.member[0].len), run.tmpdir.buf);
    unpack_member(
        "mivoball", run.member[1].data, static_cast<int>(run.member[1].len), run.tmpdir.buf);
}

// Runs one of the installer's own programs, named by its place in the temporary
// directory: when it is not executable there (a base mounted noexec) nothing is started,
// rather than anything of that name that a search might find. The children are forgotten
// once reaped, so that no signal is passed to a pid that may be reused; the handler sees
// the single store of the count whole, so no signal need be held for it.
int runOwn(const char *program, const char *cmd)
{
    if (access(program, X_OK) != 0)
        return -1;
    int rc = safe_system(cmd);
    nChildren = 0;
    return rc;
}

// The same for a command of the destination's mx, after which a signal that came while it
// ran ends the run: the child has had its say, and its failure is no failure of the run.
int runChild(const char *cmd)
{
    int rc = safe_system(cmd);
    nChildren = 0;
    checkSignal();
    return rc;
}

// A child that ran and failed is reported by its status: the errno left behind belongs to
// some earlier call. One that could not be started has its own errno.
void runExtractor(const Run &run)
{
    int rc = runOwn(run.mivo.buf, run.extract.buf);
    int e = errno;
    checkSignal();
    if (rc == 0)
        return;
    if (access(run.mivo.buf, X_OK) != 0 && (errno == EACCES || errno == EPERM))
        stop(kNoexec, run.tmpdir.buf);
    if (rc == -1) {
        errno = e;
        stopPerror(kRunExtractor, "mivo");
    }
    if (WIFSIGNALED(rc))
        stop("extractor:%d: mivo: ended by signal %d\n", kRunExtractor, WTERMSIG(rc));
    stop("extractor:%d: mivo: exited with status %d\n", kRunExtractor,
        WIFEXITED(rc) ? WEXITSTATUS(rc) : 1);
}

void prepareTree(const Run &run)
{
    make_symlinks();
    // A copy cut short must not go on into the tree: mx install would put it over the
    // installation's own configuration. Without it the install goes on and the existing
    // file stays as it is; filecopy has reported why. The copy is no more open than the
    // file it came from, which may hold keys or server names.
    struct stat src;
    if (run.existing && stat(run.config.buf, &src) == 0) {
        if (filecopy(run.config.buf, "marrowdex/config") == 0)
            chmod("marrowdex/config", src.st_mode & 0777);
        else
            unlink("marrowdex/config");
    }
    smartMkdir("marrowdex/gnu/tmp", 0777);
    chdir_or_die(run.start);
}

int handOver(const Run &run)
{
    if (!run.dest) {
        int rc = runOwn(run.mx.buf, run.handover.buf);
        checkSignal();
        return handoverStatus(rc, "mx installtool");
    }
    putenvf("MX_NO_GUI_PROMPT=1");
    fprintf(stderr, "Installing Marrowdex in %s\n", run.dest);
    int rc = runOwn(run.mx.buf, run.handover.buf);
    if (rc != 0 && (caught || (rc != -1 && WIFSIGNALED(rc))))
        fprintf(stderr, "installer: the installation in %s may be incomplete\n", run.dest);
    checkSignal();
    if (rc == 0) {
        fputs("\nInstalled version information:\n\n", stderr);
        runChild(run.version.buf);
        fputs("\nInstallation directory: ", stderr);
        runChild(run.bin.buf);
        fputs("\n", stderr);
    }
    return handoverStatus(rc, "mx install");
}

void cleanUp()
{
    removeTempDir();
    checkSignal();
}

}  // namespace

int unpack_member(const char *name, const unsigned char *data, int len, const char *dir)
{
    char zz[kLine], file[kLine];
    if (snprintf(zz, sizeof zz, "%s/%s.zz", dir, name) >= static_cast<int>(sizeof zz) ||
        snprintf(file, sizeof file, "%s/%s", dir, name) >= static_cast<int>(sizeof file))
        stop("installer: name too long: %s/%s\n", dir, name);
    mxutil::Fd compressed{open(zz, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755)};
    if (compressed.fd < 0)
        stopPerror(kCreateCompressed, zz);
    if (len < 0 || !writeFromImage(compressed.fd, data, static_cast<size_t>(len)) ||
        compressed.close() != 0)
        stopPerror(kWriteCompressed, zz);
    gzFile gz = gzopen(zz, "rb");
    if (!gz)
        stopPerror(kOpenCompressed, zz);
    gzbuffer(gz, 1 << 16);
    mxutil::Fd inflated{open(file, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755)};
    if (inflated.fd < 0)
        stopPerror(kCreateInflated, file);
    char buf[8192];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) {
        if (writeAll(inflated.fd, buf, static_cast<size_t>(n)) != 0)
            stopPerror(kWriteInflated, file);
        checkSignal();
    }
    int zerr = Z_OK;
    gzerror(gz, &zerr);
    // A member cut short reads as its end, with the error left in the stream's state; a
    // damaged header makes zlib pass the bytes through as they are (gzdirect).
    if (n < 0 || zerr != Z_OK || gzdirect(gz)) {
        if (zerr != Z_ERRNO)
            errno = EIO;
        stopPerror(kReadCompressed, file);
    }
    if (inflated.close() != 0)
        stopPerror(kWriteInflated, file);
    gzclose_r(gz);  // gzclose would link zlib's compressor too
    return smartUnlink(zz);
}

// The steps of a run, in their order. A damaged or cut-short installer file stops first,
// before anything is made or started, and so does everything that a check at the start
// can find: an unsafe temporary base, a name or command line too long.
int installer_main(int ac, char **av)
{
    // The installer's lines and those of its children interleave in the order written.
    setbuf(stderr, nullptr);
    setbuf(stdout, nullptr);
    // Children must be waited for, whatever the caller left; a write past the file size
    // limit fails with EFBIG and takes the ordinary failure path. Others may not write in
    // what the run makes, whatever the umask; group write stays the user's choice.
    signal(SIGCHLD, SIG_DFL);
    ignoreFileSizeSignal();
    umask(umask(0) | S_IWOTH);

    Run run;
    checkImage();
    checkPayload(run.member);
    recordStart(run);
    parseArguments(run, ac, av);
    snprintf(temp.name, sizeof temp.name, "mxsetup%u", static_cast<unsigned>(getpid()));
    findBase(run);
    formNames(run, ac, av, kLongestName);
    checkBase(run);
    enterTempDir(run, ac, av);
    setEnvironment(run);
    unpack(run);
    runExtractor(run);
    prepareTree(run);
    checkSignal();
    int status = handOver(run);
    cleanUp();
    free(run.dest);
    free(run.existing);
    return status;
}

#ifndef INSTALLER_NO_MAIN
int main(int ac, char **av) { return installer_main(ac, av); }
#endif
