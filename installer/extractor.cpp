// The installer: a program whose image carries the archive extractor and an archive of
// the product tree. It unpacks both into a private temporary directory, extracts the tree,
// prepares it (links, the configuration of an existing installation, a scratch directory),
// hands over to the product's own "mx install" or "mx installtool", reports the installed
// version, removes the temporary directory and exits with the status of the hand-over.
//
// Every child is started through the shell-free pipeline runner, and every value that
// comes from outside goes into a command line through shellquote, so it arrives as
// exactly one argument whatever characters it holds.
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/auxv.h>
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
#include "libc/utils/lines.h"
#include "libc/utils/putenvf.h"
#include "libc/utils/rmtree.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/system.h"
#include "libc/utils/utils.h"
#include "libc/utils/which.h"
#include "libc/utils/writeall.h"

// The payload the build placed in the image: two members, each a 32-bit little-endian
// length word followed by one gzip member of that many bytes, each word 4-byte aligned.
// mx_payload_end is the address just past the last byte of member 2.
extern "C" const unsigned char mx_payload[];
extern "C" const unsigned char mx_payload_end[];

int unpack_member(const char *name, const unsigned char *data, int len, const char *dir);

namespace {

constexpr size_t kLine = 1024;  // file names and command lines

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

const char kUsage[] = "Installs Marrowdex on the system.\n\n"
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

// A signal that asks the run to end (SIGINT, SIGTERM, SIGHUP), once the temporary
// directory exists; 0 while none has come. The run checks it between its steps, while it
// unpacks, and after every child, and then ends as the signal would have ended it.
volatile sig_atomic_t caught = 0;
void checkSignal();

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

// Reads the first line a command prints, without its line ending. An empty line is no
// answer: the caller would otherwise hand an empty name on and get the working directory
// back for it. Returns 0 when the command could not be started or said nothing.
int firstLine(const char *cmd, char *buf)
{
    FILE *f = safe_popen(cmd, "r");
    if (!f)
        return 0;
    buf[0] = '\0';
    if (!fgets(buf, kLine, f))
        buf[0] = '\0';
    safe_pclose(f);
    chomp(buf);
    return buf[0] != '\0';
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
    if (!firstLine("mx bin", dir))
        return nullptr;
    Line cmd;
    cmd.add("mx pwd").word(dir);
    if (!cmd.fits)
        tooLong(cmd);
    if (!firstLine(cmd.buf, dir))
        return nullptr;
    return strdup(dir);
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
// from wherever the run stands, and its own name, "mxsetup" and the process id.
struct TempState {
    int parent = -1;
    char name[32] = "";
    bool armed = false;
};
TempState temp;

// Removes the temporary directory with everything in it, retrying up to ten times, unless
// the user asked to keep it. Runs at the end of every run, also when a failure or a
// signal ends the process early, so that no half-unpacked product is left below the base.
void removeTempDir()
{
    if (!temp.armed)
        return;
    temp.armed = false;
    if (fchdir(temp.parent) != 0) {
        my_perror("extractor", kChangeDir, "..");
        return;
    }
    if (getenv("MX_SAVE_INSTALL"))
        return;
    fprintf(stderr, "Cleaning up temp files in %s ...\n", temp.name);
    for (unsigned n = 1; n <= 10; n++) {
        rmtree(temp.name);
        if (!isdir(temp.name))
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

// Passes sig on to the children of the installer: a signal sent to the installer alone
// (by kill, not by the terminal to the whole foreground group) would otherwise leave the
// running child going on in a directory that is about to be removed. Only system calls:
// this runs in the signal handler.
void forwardToChildren(int sig)
{
    char buf[512];
    ssize_t n;
    {
        mxutil::Fd list{open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC)};
        if (list.fd < 0)
            return;
        n = read(list.fd, buf, sizeof buf - 1);
    }
    pid_t pid = 0;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
        } else {
            if (pid > 0)
                kill(pid, sig);
            pid = 0;
        }
    }
}

void onSignal(int sig, siginfo_t *info, void *)
{
    int e = errno;
    caught = sig;
    if (info->si_code != SI_KERNEL)
        forwardToChildren(sig);
    errno = e;
}

// The signals that end the run, and the set of them.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals)
        sigaddset(&set, sig);
    return set;
}

// From here on the ending signals end the run through endBySignal; a signal the
// installer was started with ignored stays ignored, as it does for its children.
void catchSignals()
{
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sa.sa_mask = endingSignals();
    for (int sig : kEndingSignals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

// The number of bytes the installer file needs: the file offset just past the payload,
// found from the loaded segment of the program that holds the payload's end.
int payloadNeeds(struct dl_phdr_info *info, size_t, void *data)
{
    auto *need = static_cast<off_t *>(data);
    const auto end = reinterpret_cast<uintptr_t>(mx_payload_end);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && end > lo && end <= lo + ph.p_filesz) {
            *need = static_cast<off_t>(ph.p_offset + (end - lo));
            return 1;
        }
    }
    return 0;
}

// A file cut short (an interrupted download) holds less than the payload: the first read
// past its end would kill the process. Compared before any byte of the payload is read.
void checkLength()
{
    off_t need = 0;
    dl_iterate_phdr(payloadNeeds, &need);
    struct stat st;
    const char *self = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (need == 0 || (stat("/proc/self/exe", &st) != 0 && (!self || stat(self, &st) != 0)))
        return;
    if (st.st_size < need)
        stop("installer: the installer file is cut short: it has %jd bytes and needs %jd; fetch it "
             "again\n",
            static_cast<intmax_t>(st.st_size), static_cast<intmax_t>(need));
}

// The two members of the payload, once their length words have been checked.
struct Member {
    const unsigned char *data;
    uint32_t len;
};

[[noreturn]] void damaged() { stop("installer: the installer file is damaged; fetch it again\n"); }

// Checks that each length word, and the word after it, lies inside the payload, that the
// members fill it exactly and each begins as the build writes a member; a damaged word
// would otherwise send the reader outside the image.
void checkPayload(Member (&m)[2])
{
    const size_t extent = static_cast<size_t>(mx_payload_end - mx_payload);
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
    Line tmpdir, handover, version, bin, config;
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
    stop(kUsage, "/usr/libexec/marrowdex");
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
        run.dest = strdup(run.existing);
    } else if (arg[0] == '\0') {
        usage(av[0]);
    } else if (arg[0] != '-') {
        const char *full = full_name(arg);
        if (!full[0])
            stop("installer: destination name too long: %s\n", arg);
        run.dest = strdup(full);
        run.links = !getenv("MX_NOLINKS");
    } else if (!has_display()) {
        usage(av[0]);
    }
}

// Every name and command line of the run is formed now, while nothing exists yet that a
// stop would leave behind. The temporary base is made absolute against the start
// directory here, once: the run later works from inside it. A ':' in it would split the
// PATH built from it into search entries of someone else's choosing.
void formNames(Run &run, int ac, char **av)
{
    snprintf(temp.name, sizeof temp.name, "mxsetup%u", static_cast<unsigned>(getpid()));
    const char *tmp = get_tmpdir();
    if (tmp[0] && tmp[0] != '/')
        run.tmpdir.add(run.start).add(strcmp(run.start, "/") ? "/" : "");
    run.tmpdir.add(tmp);
    if (strchr(run.tmpdir.buf, ':'))
        stop("installer: the name of the temporary directory may not contain ':': %s\n",
            run.tmpdir.buf);
    run.tmpdir.add("/").add(temp.name);

    if (run.dest) {
        run.handover.add("mx install");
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
        run.handover.add("mx installtool");
        for (int i = 1; i < ac; i++)
            run.handover.word(av[i]);
    }
    if (run.existing) {
        if (strlen(run.existing) + 8 <= kLine)
            concat_path(run.config.buf, run.existing, "config");
        else
            run.config.add(run.existing).fits = false;
    }
    for (const Line *l : {&run.tmpdir, &run.handover, &run.version, &run.bin, &run.config})
        if (!l->fits)
            tooLong(*l);
}

// Makes the temporary directory and enters it. The signals that end the run are held
// from before it exists until it is armed for removal, so none can leave it behind.
void enterTempDir(const Run &run)
{
    fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmpdir.buf);
    const sigset_t set = endingSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    catchSignals();
    if (mkdir(run.tmpdir.buf, 0700) != 0)
        stopPerror(kMakeTempDir, run.tmpdir.buf);
    if (chdir(run.tmpdir.buf) != 0) {
        int e = errno;
        rmdir(run.tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, run.tmpdir.buf);
    }
    temp.parent = open("..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (temp.parent < 0) {
        int e = errno;
        if (chdir(run.start) == 0)
            rmdir(run.tmpdir.buf);
        errno = e;
        stopPerror(kChangeDir, "..");
    }
    temp.armed = true;
    atexit(removeTempDir);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    checkSignal();
}

void setEnvironment(const Run &run)
{
    const char *path = getenv("PATH");
    if (!path)
        path = "";
    putenvf("_MX_ITOOL_OPATH=%s", path);
    putenvf("MX_OLDPATH=");
    putenvf("PATH=%s%c%s/marrowdex%c%s", run.tmpdir.buf, ':', run.tmpdir.buf, ':', path);
}

void unpack(const Run &run)
{
    unpack_member(
        "mivo.exe", run.member[0].data, static_cast<int>(run.member[0].len), run.tmpdir.buf);
    unpack_member(
        "mivoball", run.member[1].data, static_cast<int>(run.member[1].len), run.tmpdir.buf);
}

// safe_system, after which a signal that came while the child ran ends the run: the
// child has had its say, and its failure is no failure of the run. Without a signal
// checkSignal returns at once, leaving safe_system's errno for the caller.
int runChild(const char *cmd)
{
    int rc = safe_system(cmd);
    checkSignal();
    return rc;
}

void runExtractor(const Run &run)
{
    if (runChild("mivo.exe -iqm < mivoball") == 0)
        return;
    int e = errno;
    // On a file system mounted noexec the lookup already refuses mivo.exe, so the error
    // left behind tells nothing; asking the file itself does.
    if (exists("mivo.exe") && access("mivo.exe", X_OK) != 0 && (errno == EACCES || errno == EPERM))
        stop(kNoexec, run.tmpdir.buf);
    errno = e;
    stopPerror(kRunExtractor, "mivo");
}

void prepareTree(const Run &run)
{
    make_symlinks();
    // A copy cut short must not go on into the tree: mx install would put it over the
    // installation's own configuration. Without it the install goes on and the existing
    // file stays as it is; filecopy has reported why.
    if (run.existing && exists(run.config.buf)) {
        if (filecopy(run.config.buf, "marrowdex/config") == 0)
            chmod("marrowdex/config", 0666);
        else
            unlink("marrowdex/config");
    }
    smartMkdir("marrowdex/gnu/tmp", 0777);
    chdir_or_die(run.start);
}

int handOver(const Run &run)
{
    if (!run.dest)
        return handoverStatus(runChild(run.handover.buf), "mx installtool");
    putenvf("MX_NO_GUI_PROMPT=1");
    fprintf(stderr, "Installing Marrowdex in %s\n", run.dest);
    int rc = runChild(run.handover.buf);
    if (rc == 0) {
        fputs("\nInstalled version information:\n\n", stderr);
        runChild(run.version.buf);
        fputs("\nInstallation directory: ", stderr);
        runChild(run.bin.buf);
        fputs("\n", stderr);
    }
    return handoverStatus(rc, "mx install");
}

void cleanUp(const Run &run)
{
    chdir_or_die(run.tmpdir.buf);
    chdir_or_die("..");
    removeTempDir();
    checkSignal();
}

}  // namespace

// Writes the member at data (len compressed bytes) as dir/name.zz, inflates that into
// dir/name and removes the compressed file; returns smartUnlink's result for it. Any
// failure to create, write or read either file ends the process with status 1, so a
// file that exists on return is complete.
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
// before anything is made or started.
int main(int ac, char **av)
{
    // The installer's lines and those of its children interleave in the order written.
    setbuf(stderr, nullptr);
    setbuf(stdout, nullptr);

    Run run;
    checkLength();
    checkPayload(run.member);
    recordStart(run);
    parseArguments(run, ac, av);
    formNames(run, ac, av);
    enterTempDir(run);
    setEnvironment(run);
    unpack(run);
    runExtractor(run);
    prepareTree(run);
    checkSignal();
    int status = handOver(run);
    cleanUp(run);
    free(run.dest);
    free(run.existing);
    return status;
}
