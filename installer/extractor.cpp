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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "libc/utils/concat_path.h"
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

// The payload the build placed in the image: two members, each a 32-bit little-endian
// length word followed by one gzip member of that many bytes, each word 4-byte aligned.
extern "C" const unsigned char mx_payload[];

int unpack_member(const char *name, const unsigned char *data, int len, const char *dir);

namespace {

constexpr size_t kLine = 1024;  // file names and command lines

const char kUsage[] =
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

const char kUpgrade[] =
    "You requested an automatic upgrade, but you don't seem to have\n"
    "Marrowdex installed on your machine. Make sure that the directory\n"
    "where you installed Marrowdex is in your PATH environment variable\n"
    "and that you can run 'mx version'\n\n"
    "If you need help, ask whoever supports Marrowdex at your site, and\n"
    "include the output of 'mx version' and the directory where you\n"
    "expected to find Marrowdex.\n";

const char kNoexec[] =
    "mx install failed because it was unabled to execute mivo in %s.\n"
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
        if (n) add(" ");
        add(q);
        free(q);
        return *this;
    }
};

[[noreturn]] void tooLong(const Line &l)
{
    fprintf(stderr, "installer: a name or command line would exceed %zu bytes: %.60s...\n",
            kLine - 1, l.buf);
    exit(1);
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool writeAll(int fd, const void *data, size_t len)
{
    auto *p = static_cast<const char *>(data);
    while (len) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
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
        if (!writeAll(fd, data + off, n)) return false;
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
    if (!f) return 0;
    buf[0] = '\0';
    if (!fgets(buf, kLine, f)) buf[0] = '\0';
    safe_pclose(f);
    chomp(buf);
    return buf[0] != '\0';
}

// Turns the wait status of the hand-over into the installer's exit status, as shells do:
// the command's own exit code, 128 plus the number of a signal that ended it.
int handoverStatus(int status, const char *what)
{
    if (status == 0) return 0;
    if (status == -1) {
        fprintf(stderr, "installer: %s could not be started\n", what);
        return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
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

int has_display()
{
    return getenv("DISPLAY") != nullptr;
}

void chdir_or_die(const char *dir)
{
    if (chdir(dir) != 0) {
        my_perror("extractor", 406, dir);
        exit(1);
    }
}

// Asks the mx found on the caller's PATH where it is installed. Returns a heap copy of
// the installation's full name, or null when there is none to be found.
char *find_existing_install()
{
    char *mx = which("mx");
    if (!mx) return nullptr;
    free(mx);

    char dir[kLine];
    if (!firstLine("mx bin", dir)) return nullptr;
    Line cmd;
    cmd.add("mx pwd").word(dir);
    if (!cmd.fits) tooLong(cmd);
    if (!firstLine(cmd.buf, dir)) return nullptr;
    return strdup(dir);
}

// Creates the links listed in marrowdex/symlinks, one "target|name" per line, both
// relative to marrowdex/. The list ends at the first line without '|'.
void make_symlinks()
{
    if (size("marrowdex/symlinks") <= 0) return;
    chdir_or_die("marrowdex");
    if (FILE *f = fopen("symlinks", "r")) {
        char buf[2048];
        while (fgets(buf, sizeof buf, f)) {
            chomp(buf);
            char *bar = strchr(buf, '|');
            if (!bar) break;
            *bar = '\0';
            symlink(buf, bar + 1);  // a link that cannot be made does not stop the install
        }
        safe_fclose(f);
    }
    chdir_or_die("..");
}

// The temporary directory while it exists: its parent, open, so that it can be removed
// from wherever the run stands (the base may be a relative name), and its own name.
struct TempState {
    int parent = -1;
    unsigned pid = 0;
    bool armed = false;
};
TempState temp;

// Removes the temporary directory with everything in it, retrying up to ten times, unless
// the user asked to keep it. Runs at the end of every run, also when a failure ends the
// process early, so that no half-unpacked product is left below the base.
void remove_tmpdir()
{
    if (!temp.armed) return;
    temp.armed = false;
    if (fchdir(temp.parent) != 0) {
        my_perror("extractor", 406, "..");
        return;
    }
    if (getenv("MX_SAVE_INSTALL")) return;
    fprintf(stderr, "Cleaning up temp files in %s%u ...\n", "mxsetup", temp.pid);
    char rel[kLine];
    snprintf(rel, sizeof rel, "%s%u", "mxsetup", temp.pid);
    for (unsigned n = 1; n <= 10; n++) {
        rmtree(rel);
        if (!isdir(rel)) break;
        sleep(n);
    }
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
        snprintf(file, sizeof file, "%s/%s", dir, name) >= static_cast<int>(sizeof file)) {
        fprintf(stderr, "installer: name too long: %s/%s\n", dir, name);
        exit(1);
    }
    int fd = open(zz, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755);
    if (fd < 0) {
        my_perror("extractor", 421, zz);
        exit(1);
    }
    if (len < 0 || !writeFromImage(fd, data, static_cast<size_t>(len)) || close(fd) != 0) {
        my_perror("extractor", 426, zz);
        exit(1);
    }
    gzFile gz = gzopen(zz, "rb");
    if (!gz) {
        my_perror("extractor", 431, zz);
        exit(1);
    }
    gzbuffer(gz, 1 << 16);
    fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0755);
    if (fd < 0) {
        my_perror("extractor", 433, file);
        exit(1);
    }
    char buf[8192];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) {
        if (!writeAll(fd, buf, static_cast<size_t>(n))) {
            my_perror("extractor", 436, file);
            exit(1);
        }
    }
    int zerr = Z_OK;
    gzerror(gz, &zerr);
    // A member cut short reads as its end, with the error left in the stream's state; a
    // damaged header makes zlib pass the bytes through as they are (gzdirect).
    if (n < 0 || zerr != Z_OK || gzdirect(gz)) {
        if (zerr != Z_ERRNO) errno = EIO;
        my_perror("extractor", 439, file);
        exit(1);
    }
    if (close(fd) != 0) {
        my_perror("extractor", 436, file);
        exit(1);
    }
    gzclose(gz);
    return smartUnlink(zz);
}

int main(int ac, char **av)
{
    const unsigned pid = static_cast<unsigned>(getpid());
    const char *tmp = get_tmpdir();
    const char *deflt = "/usr/libexec/marrowdex";

    // The installer's lines and those of its children interleave in the order written.
    setbuf(stderr, nullptr);
    setbuf(stdout, nullptr);

    char start[kLine];
    if (!getcwd(start, sizeof start)) {
        my_perror("extractor", 148, "cannot record the current directory");
        return 1;
    }

    // Freed on every return, the early stops included.
    std::unique_ptr<char, decltype(&free)> existing_owner(find_existing_install(), free);
    std::unique_ptr<char, decltype(&free)> dest_owner(nullptr, free);
    char *existing = existing_owner.get();
    char *dest = nullptr;
    bool upgrade = false, links = false;
    if (ac > 1) {
        const char *arg = av[1];
        if (!strcmp(arg, "-u") || !strcmp(arg, "--upgrade")) {
            upgrade = true;
            if (!existing) {
                fputs(kUpgrade, stderr);
                return 1;
            }
            dest_owner.reset(strdup(existing));
            dest = dest_owner.get();
        } else if (arg[0] != '-') {
            const char *full = full_name(arg);
            if (!full[0]) {
                fprintf(stderr, "installer: destination name too long: %s\n", arg);
                return 1;
            }
            dest_owner.reset(strdup(full));
            dest = dest_owner.get();
            links = !getenv("MX_NOLINKS");
        } else if (!has_display()) {
            fprintf(stderr, "usage: %s [-u || <directory>]\n", av[0]);
            fprintf(stderr, kUsage, deflt);
            return 1;
        }
    }

    // Every name and command line of the run is formed now, while nothing exists yet
    // that a stop would leave behind.
    Line tmpdir, handover, version, bin, config;
    tmpdir.add(tmp).add("/mxsetup").add(std::to_string(pid).c_str());
    if (dest) {
        handover.add("mx install");
        if (links) handover.add(" -S");
        if (upgrade) handover.add(" -u");
        handover.word(dest);
        Line mx;
        if (strlen(dest) + 4 <= kLine)
            concat_path(mx.buf, dest, "mx");
        else
            mx.add(dest).fits = false;
        version.word(mx.buf).add(" version").fits &= mx.fits;
        bin.word(mx.buf).add(" bin").fits &= mx.fits;
    } else {
        handover.add("mx installtool");
        for (int i = 1; i < ac; i++) handover.word(av[i]);
    }
    if (existing) {
        if (strlen(existing) + 8 <= kLine)
            concat_path(config.buf, existing, "config");
        else
            config.add(existing).fits = false;
    }
    for (const Line *l : {&tmpdir, &handover, &version, &bin, &config})
        if (!l->fits) tooLong(*l);

    fprintf(stderr, "Please wait while we unpack in %s ...\n", tmpdir.buf);
    if (mkdir(tmpdir.buf, 0700) != 0) {
        my_perror("extractor", 171, tmpdir.buf);
        return 1;
    }
    chdir_or_die(tmpdir.buf);
    temp.parent = open("..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (temp.parent < 0) {
        my_perror("extractor", 406, "..");
        if (chdir(start) == 0) rmdir(tmpdir.buf);
        return 1;
    }
    temp.pid = pid;
    temp.armed = true;
    atexit(remove_tmpdir);

    const char *path = getenv("PATH");
    if (!path) path = "";
    putenvf("_MX_ITOOL_OPATH=%s", path);
    putenvf("MX_OLDPATH=");
    putenvf("PATH=%s%c%s/marrowdex%c%s", tmpdir.buf, ':', tmpdir.buf, ':', path);

    const unsigned char *member1 = mx_payload;
    const uint32_t len1 = le32(member1);
    const unsigned char *member2 = member1 + ((4 + len1 + 3) & ~3u);
    const uint32_t len2 = le32(member2);
    unpack_member("mivo.exe", member1 + 4, static_cast<int>(len1), tmpdir.buf);
    unpack_member("mivoball", member2 + 4, static_cast<int>(len2), tmpdir.buf);

    if (safe_system("mivo.exe -iqm < mivoball") != 0) {
        int e = errno;
        // On a file system mounted noexec the lookup already refuses mivo.exe, so the
        // error left behind tells nothing; asking the file itself does.
        if (exists("mivo.exe") && access("mivo.exe", X_OK) != 0 && (errno == EACCES || errno == EPERM)) {
            fprintf(stderr, kNoexec, tmpdir.buf);
        } else {
            errno = e;
            my_perror("extractor", 202, "mivo");
        }
        return 1;
    }

    make_symlinks();
    if (existing && exists(config.buf)) {
        filecopy(config.buf, "marrowdex/config");
        chmod("marrowdex/config", 0666);
    }
    smartMkdir("marrowdex/gnu/tmp", 0777);
    chdir_or_die(start);

    int status;
    if (dest) {
        putenvf("MX_NO_GUI_PROMPT=1");
        fprintf(stderr, "Installing Marrowdex in %s\n", dest);
        int rc = safe_system(handover.buf);
        if (rc == 0) {
            fputs("\nInstalled version information:\n\n", stderr);
            safe_system(version.buf);
            fputs("\nInstallation directory: ", stderr);
            safe_system(bin.buf);
            fputs("\n", stderr);
        }
        status = handoverStatus(rc, "mx install");
    } else {
        status = handoverStatus(safe_system(handover.buf), "mx installtool");
    }

    chdir_or_die(tmpdir.buf);
    chdir_or_die("..");
    remove_tmpdir();
    return status;
}
