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
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "installer/extractor.h"
#include "installer/payload.h"
#include "installer/progress.h"
#include "installer/report.h"
#include "installer/run.h"
#include "installer/space.h"
#include "installer/tempdir.h"
#include "installer/waits.h"
#include "libc/utils/concat_path.h"
#include "libc/utils/fd.h"
#include "libc/utils/filecopy.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/fullname.h"
#include "libc/utils/putenvf.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/signals.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/spawn.h"
#include "libc/utils/stdfds.h"
#include "libc/utils/system.h"
#include "libc/utils/utils.h"
#include "libc/utils/waitfor.h"
#include "libc/utils/which.h"
#include "libc/utils/xalloc.h"

using namespace installer;

namespace {

// Starts mx with av, its input /dev/null and its output a pipe whose read end goes to
// *out, leading a process group of its own so that everything it starts can be ended with
// it. A query must not read the installer's input: an unrelated mx that does would hold
// the run for as long as the input stays open. Returns the pid, or -1.
pid_t startQuery(const char *mx, char *const av[], int *out)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    mxutil::Fd readEnd{p[0]}, writeEnd{p[1]};
    mxutil::Fd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    mxutil::Fd saved0{fcntl(0, F_DUPFD_CLOEXEC, 3)}, saved1{fcntl(1, F_DUPFD_CLOEXEC, 3)};
    if (null.fd < 0 || saved0.fd < 0 || saved1.fd < 0)
        return -1;
    pid_t pid = -1;
    if (dup2(null.fd, 0) == 0 && dup2(writeEnd.fd, 1) == 1)
        pid = mx_spawnvp(SPAWN_NOWAIT | SPAWN_GROUP, mx, av);
    dup2(saved0.fd, 0);
    dup2(saved1.fd, 1);
    if (pid >= 0)
        *out = readEnd.release();
    return pid;
}

// Reads from fd up to the end of the first line (at most kLine - 1 bytes) into buf,
// without its line ending. False when the deadline passed first.
bool readFirstLine(int fd, char *buf, long long deadline)
{
    size_t n = 0;
    for (;;) {
        const long long left = deadline - mxutil::monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0)
            continue;  // interrupted, or the time is up: the loop looks again
        const ssize_t got = read(fd, buf + n, kLine - 1 - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
        if (memchr(buf + n - static_cast<size_t>(got), '\n', static_cast<size_t>(got)) ||
            n == kLine - 1)
            break;
    }
    buf[n] = '\0';
    if (char *nl = strchr(buf, '\n'))
        *nl = '\0';
    chomp(buf);
    return true;
}

// Asks mx (av[1] names the question) and reads the first line of its answer. It counts
// only when mx exits 0 and the line is not empty: a command that failed may have printed
// its usage, and an empty name would stand for the working directory. Returns 0 otherwise.
// One that has not answered and ended within kQueryLimitMs is ended with everything it
// started, after a line that names it: the run goes on as when no installation answers.
int firstLine(const char *mx, char *const av[], char *buf)
{
    buf[0] = '\0';
    int out = -1;
    const pid_t pid = startQuery(mx, av, &out);
    if (pid < 0)
        return 0;
    const long long deadline = mxutil::monotonicMs() + kQueryLimitMs;
    const bool read = readFirstLine(out, buf, deadline);
    close(out);
    int status = -1;
    const int ended = read ? mxutil::waitForUntil(pid, &status, deadline) : 0;
    if (ended == 0) {
        fprintf(stderr,
            "installer: %s %s did not answer within %d seconds; it was stopped, and no "
            "existing installation is used\n",
            mx, av[1], kQueryLimitMs / 1000);
        kill(-pid, SIGKILL);
        mxutil::waitFor(pid);
        buf[0] = '\0';
        return 0;
    }
    return ended == 1 && status == 0 && buf[0] != '\0';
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
// A hand-over that could not be started (status -1) has left its reason in err.
int handoverStatus(int status, int err, const char *what)
{
    if (status == 0)
        return 0;
    if (status == -1) {
        fprintf(stderr, "installer: %s could not be started: %s\n", what, strerror(err));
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

int has_display() { return getenv("DISPLAY") != nullptr; }

void chdir_or_die(const char *dir)
{
    if (chdir(dir) != 0)
        stopPerror(kChangeDir, dir);
}

// The installation that an answer of mx names: the directory of its mx with every link
// followed, into home, when that is an installation. An mx reached through a link in a
// bin folder may answer the folder of the link; the upgrade must go to the installation
// the link leads to, never into that folder.
bool installationOf(const char *answer, char *home)
{
    if (answer[0] != '/')
        return false;
    Line mx;
    mx.add(answer).add("/mx");
    char real[PATH_MAX];
    if (!mx.fits || !realpath(mx.buf, real))
        return false;
    char *slash = strrchr(real, '/');
    slash[slash == real ? 1 : 0] = '\0';
    if (strlen(real) >= kLine)
        return false;
    strcpy(home, real);
    return isInstallation(home);
}

// Asks the mx found on the caller's PATH where it is installed. Returns a heap copy of
// the installation's full name, or null when there is none to be found.
char *find_existing_install()
{
    char *mx = which("mx");
    if (!mx)
        return nullptr;
    char name[] = "mx", bin[] = "bin", pwd[] = "pwd";
    char dir[kLine], home[kLine];
    char *askBin[] = {name, bin, nullptr};
    char *askPwd[] = {name, pwd, home, nullptr};
    char *found = nullptr;
    if (firstLine(mx, askBin, dir) && installationOf(dir, home) && firstLine(mx, askPwd, dir) &&
        installationOf(dir, home))
        found = xstrdup(home);
    free(mx);
    return found;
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

// The payload's sizes, once checkPayload has found them sound.
void measurePayload(Run &run)
{
    uint64_t len[2];
    uint32_t isize[2];
    for (int i = 0; i < 2; i++) {
        len[i] = run.member[i].len;
        isize[i] = trailerSize(run.member[i].data, run.member[i].len);
    }
    spaceNeed(len, isize, &run.need);
}

// Stops a run that cannot be unpacked in the base before anything is made there, and
// warns of one whose tree will probably not fit as well.
void checkRoom(const Run &run)
{
    SpaceRoom room;
    if (!roomOf(run.base.buf, &room))
        return;
    const SpaceVerdict v = judgeSpace(run.need, room);
    if (v == SPACE_FITS)
        return;
    char line[2 * kLine];
    spaceLine(v, run.need, room, run.base.buf, line, sizeof line);
    if (v == SPACE_STOP)
        stop("%s", line);
    fputs(line, stderr);
}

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
    progressDecide(run.need.inflated[1]);
    progressStage("Unpacking", run.need.inflated[0] + run.need.inflated[1]);
    unpack_member(
        "mivo.exe", run.member[0].data, static_cast<int>(run.member[0].len), run.tmpdir.buf);
    unpack_member(
        "mivoball", run.member[1].data, static_cast<int>(run.member[1].len), run.tmpdir.buf);
    progressEnd();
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
    forgetChildren();
    return rc;
}

// The same for a command of the destination's mx, after which a signal that came while it
// ran ends the run: the child has had its say, and its failure is no failure of the run.
int runChild(const char *cmd)
{
    int rc = safe_system(cmd);
    forgetChildren();
    checkSignal();
    return rc;
}

// Waits for the extractor pid, redrawing the progress line from how far it has read its
// input ball whenever a frame is due. Returns its wait status, -1 when it cannot be waited
// for.
int waitWatching(pid_t pid, int ball, uint64_t total)
{
    if (!progressShown())
        return mxutil::waitFor(pid);
    progressStage("Extracting", total);
    int status = -1;
    for (;;) {
        const int r = mxutil::waitForUntil(pid, &status, progressDue());
        if (r == 1 || (r < 0 && errno != EINTR))
            break;
        const off_t at = lseek(ball, 0, SEEK_CUR);
        if (at >= 0)
            progressAt(static_cast<uint64_t>(at));
    }
    progressEnd();
    return status;
}

// Runs the extractor as runOwn would, on the archive as a descriptor of the installer's
// own: how far it has read stays visible, to the progress line while it runs and, when it
// fails, to the question whether the base ran out of space. consumed receives that offset.
int extract(const Run &run, uint64_t *consumed)
{
    if (access(run.mivo.buf, X_OK) != 0)
        return -1;
    mxutil::Fd ball{open("mivoball", O_RDONLY | O_CLOEXEC)};
    if (ball.fd < 0)
        return -1;
    // The installer's own input comes back afterwards; without a descriptor to keep it
    // in (and it open), nothing is started.
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 && fcntl(0, F_GETFD) >= 0)
        return -1;
    dup2(ball.fd, 0);
    char opts[] = "-iqm";
    char *const av[] = {const_cast<char *>(run.mivo.buf), opts, nullptr};
    const pid_t pid = mx_spawnvp(SPAWN_NOWAIT, run.mivo.buf, av);
    int e = errno;
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
    int rc = -1;
    if (pid > 0) {
        rc = waitWatching(pid, ball.fd, run.need.inflated[1]);
        e = errno;
    }
    forgetChildren();
    const off_t at = lseek(ball.fd, 0, SEEK_CUR);
    *consumed = at > 0 ? static_cast<uint64_t>(at) : 0;
    errno = e;
    return rc;
}

// After the extractor's own report: says so when the base has less room left than the
// part of the archive not yet extracted still needed.
void reportRoomLeft(const Run &run, uint64_t consumed)
{
    SpaceRoom room;
    const uint64_t archive = run.need.inflated[1];
    const uint64_t remaining = archive > consumed ? archive - consumed : 0;
    if (!roomOf(run.base.buf, &room) || !ranOutOfSpace(room, remaining))
        return;
    char line[2 * kLine];
    fputs(ranOutLine(room, remaining, run.base.buf, line, sizeof line), stderr);
}

// A child that ran and failed is reported by its status: the errno left behind belongs to
// some earlier call. One that could not be started has its own errno.
void runExtractor(const Run &run)
{
    uint64_t consumed = 0;
    int rc = extract(run, &consumed);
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
        fprintf(stderr, "extractor:%d: mivo: ended by signal %d\n", kRunExtractor, WTERMSIG(rc));
    else
        fprintf(stderr, "extractor:%d: mivo: exited with status %d\n", kRunExtractor,
            WIFEXITED(rc) ? WEXITSTATUS(rc) : 1);
    reportRoomLeft(run, consumed);
    exit(1);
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
        const int err = errno;
        checkSignal();
        return handoverStatus(rc, err, "mx installtool");
    }
    putenvf("MX_NO_GUI_PROMPT=1");
    fprintf(stderr, "Installing Marrowdex in %s\n", run.dest);
    int rc = runOwn(run.mx.buf, run.handover.buf);
    const int err = errno;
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
    return handoverStatus(rc, err, "mx install");
}

void cleanUp()
{
    removeTempDir();
    checkSignal();
}

}  // namespace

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
    mxutil::keepFileSizeSignal();
    umask(umask(0) | S_IWOTH);

    Run run;
    checkImage();
    checkPayload(run.member);
    measurePayload(run);
    recordStart(run);
    parseArguments(run, ac, av);
    findBase(run.start, run.base);
    formNames(run, ac, av, kLongestName);
    checkBase(run.base.buf);
    checkRoom(run);
    enterTempDir(run.base.buf, run.tmpdir);
    formNames(run, ac, av, tempName());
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

int main(int ac, char **av)
{
    // Before anything is opened: a closed 0, 1 or 2 would be the number of the first file
    // the run opens, and that file would receive what a child writes there. Where there is
    // no /dev/null (an empty root) the run goes on as it always did.
    mxutil::openStandardDescriptors();
    return installer_main(ac, av);
}
