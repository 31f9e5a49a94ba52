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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "installer/extractor.h"
#include "installer/payload.h"
#include "installer/report.h"
#include "installer/tempdir.h"
#include "libc/utils/concat_path.h"
#include "libc/utils/filecopy.h"
#include "libc/utils/fileinfo.h"
#include "libc/utils/fullname.h"
#include "libc/utils/putenvf.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/system.h"
#include "libc/utils/utils.h"
#include "libc/utils/which.h"
#include "libc/utils/xalloc.h"

using namespace installer;

namespace {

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
    free(mx);

    char dir[kLine], home[kLine];
    if (!firstLine("mx bin", dir) || !installationOf(dir, home))
        return nullptr;
    Line cmd;
    cmd.add("mx pwd").word(home);
    if (!cmd.fits)
        tooLong(cmd);
    if (!firstLine(cmd.buf, dir) || !installationOf(dir, home))
        return nullptr;
    return xstrdup(home);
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
    findBase(run.start, run.base);
    formNames(run, ac, av, kLongestName);
    checkBase(run.base.buf);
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

int main(int ac, char **av) { return installer_main(ac, av); }
