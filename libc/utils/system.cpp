#include "libc/utils/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "libc/utils/aprintf.h"
#include "libc/utils/fd.h"
#include "libc/utils/lines.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/spawn.h"
#include "libc/utils/spawnvpio.h"
#include "libc/utils/utils.h"
#include "libc/utils/waitfor.h"
#include "libc/utils/which.h"

popen_child child[20];

namespace {

constexpr int kSlots = static_cast<int>(std::size(child));
// The assertion texts "j == 20" and "j != 20" name the table's size; they are output.
static_assert(kSlots == 20, "the popen table's assertion texts name its size");

// The words one stage may have. Its argument vector holds them and the closing null,
// with one entry to spare.
constexpr int kMaxWords = kSafeMaxWords;

}  // namespace

int safe_fclose(FILE *f)
{
    if (!f) {  // no caller passes one; refuse it rather than crash inside fclose
        errno = EBADF;
        return EOF;
    }
    int j;
    for (j = 0; j < kSlots; j++)
        if (child[j].pf == f)
            break;
    if (j != kSlots)
        my_assert_fail("utils/system", __LINE__, __func__, "j == 20");
    return fclose(f);
}

namespace {

bool isOperator(const char *token) { return token[strlen(token) + 1] == SHELL_OPERATOR; }

// What one operator token other than "|" asks for.
struct Redirect {
    enum Kind { In, Out, Append, Copy, Unknown } kind;
    int fd;    // the descriptor it changes
    int from;  // for Copy, the descriptor it becomes a copy of
};

Redirect parseRedirect(const char *t)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!strcmp(t, "<"))
        return {Redirect::In, 0, -1};
    if (!strcmp(t, ">"))
        return {Redirect::Out, 1, -1};
    if (!strcmp(t, ">>"))
        return {Redirect::Append, 1, -1};
    if (digit(t[0]) && t[2] == '\0' && (t[1] == '<' || t[1] == '>'))
        return {t[1] == '<' ? Redirect::In : Redirect::Out, t[0] - '0', -1};
    if (digit(t[0]) && t[1] == '>' && t[2] == '&' && digit(t[3]) && t[4] == '\0')
        return {Redirect::Copy, t[0] - '0', t[3] - '0'};
    return {Redirect::Unknown, -1, -1};
}

// Checks the whole command before anything runs, so that a command that cannot be run as
// written never starts half of its pipeline. Returns 1 when it can be run.
int runnable(char **tokens, const char *cmd)
{
    int n = nLines(tokens);
    int ac = 0;
    for (int i = 1; i <= n; i++) {
        const char *t = tokens[i];
        if (!isOperator(t)) {
            if (++ac > kMaxWords) {
                fprintf(stderr, "command line (%s) has a command of more than %d words.\n", cmd,
                    kMaxWords);
                return 0;
            }
            continue;
        }
        if (!strcmp(t, "|")) {
            if (ac == 0) {
                fprintf(stderr, "command line (%s) has a command without a program.\n", cmd);
                return 0;
            }
            ac = 0;
            continue;
        }
        Redirect r = parseRedirect(t);
        if (r.kind == Redirect::Unknown) {
            fprintf(stderr, "Unknown shell function (%s) in (%s)\n", t, cmd);
            return 0;
        }
        // Only 0 to 2 are saved and put back; touching any other descriptor would leave
        // the caller's own file of that number changed or closed.
        if (r.fd > 2 || r.from > 2) {
            fprintf(stderr,
                "command line (%s) names descriptor %c: only 0, 1 and 2 can be redirected.\n", cmd,
                r.fd > 2 ? '0' + r.fd : '0' + r.from);
            return 0;
        }
        if (r.kind != Redirect::Copy && i++ == n) {
            fprintf(stderr, "command line (%s) ends in %s without a file name.\n", cmd, t);
            return 0;
        }
    }
    if (ac == 0) {
        fprintf(stderr, "command line (%s) has a command without a program.\n", cmd);
        return 0;
    }
    return 1;
}

// A copy of descriptor n that the caller keeps while n is redirected, or -1 when n is
// closed. It never lands on 0, 1 or 2: with one of them closed the lowest free number is
// that very descriptor, and putting "n" back would later make it a copy of n.
int saveFd(int n) { return fcntl(n, F_DUPFD_CLOEXEC, 3); }

// A close-on-exec pipe whose ends lie above 2, so that moving an end onto 0, 1 or 2 and
// closing it never closes the descriptor it was moved onto. Returns -1 when none can be
// made.
int pipeAbove2(int p[2])
{
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    for (int k = 0; k < 2; k++) {
        if (p[k] > 2)
            continue;
        int moved = fcntl(p[k], F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(p[k]);
        if (moved < 0) {
            close(p[1 - k]);
            errno = err;
            return -1;
        }
        p[k] = moved;
    }
    return 0;
}

// Puts descriptor n back from its saved copy (closing the copy), or closes it when the
// caller had it closed.
void restore(int n, int saved)
{
    if (saved >= 0) {
        dup2(saved, n);
        close(saved);
    } else {
        close(n);
    }
}

int redirect(const Redirect &r, const char *file)
{
    if (r.kind == Redirect::Copy)
        return dup2(r.from, r.fd) < 0 ? -1 : 0;
    mxutil::Fd opened;
    if (r.kind == Redirect::In) {
        opened.fd = open(file, O_RDONLY | O_CLOEXEC);
        if (opened.fd < 0) {
            my_perror("utils/system", 61, file);
            return -1;
        }
    } else {
        int how = r.kind == Redirect::Append ? O_APPEND : O_TRUNC;
        opened.fd = open(file, O_WRONLY | O_CREAT | how | O_CLOEXEC, 0664);
        if (opened.fd < 0) {
            my_perror("utils/system", 83, file);
            return -1;
        }
    }
    if (opened.fd != r.fd) {
        dup2(opened.fd, r.fd);
    } else {
        fcntl(opened.release(), F_SETFD, 0);  // it is the stage's own descriptor now
    }
    if (r.kind != Redirect::In)
        lseek(r.fd, 0, SEEK_END);
    return 0;
}

void *asEntry(int pid) { return reinterpret_cast<void *>(static_cast<intptr_t>(pid)); }
pid_t asPid(char *entry) { return static_cast<pid_t>(reinterpret_cast<intptr_t>(entry)); }

// Ends the stages of a pipeline that could not be started completely and releases the
// list. They are reaped here, since no caller will ever learn their pids.
void killAndReap(char **pids)
{
    int count = nLines(pids);
    for (int k = 1; k <= count; k++)
        kill(asPid(pids[k]), SIGKILL);
    for (int k = 1; k <= count; k++)
        mxutil::waitFor(asPid(pids[k]));
    freeLines(pids, nullptr);
}

// Waits for every pid of the list in order and releases it. The result is the status of
// the last stage whose status is non-zero, so a failing first stage is reported only when
// every later one succeeded.
int waitAll(char **pids)
{
    int result = 0;
    int n = nLines(pids);
    for (int i = 1; i <= n; i++) {
        int status = mxutil::waitFor(asPid(pids[i]));
        if (status != 0)
            result = status;
    }
    freeLines(pids, nullptr);
    return result;
}

// Starts every stage of cmd without waiting and returns the pid list, or null when the
// command cannot be started completely; the stages started by then are killed and reaped.
char **spawn_pipeline(const char *cmd)
{
    char **tokens = shellSplit(cmd);
    if (!runnable(tokens, cmd)) {
        freeLines(tokens, free);
        return nullptr;
    }

    int savefd[3];
    for (int n = 0; n < 3; n++)
        savefd[n] = saveFd(n);

    char *av[kMaxWords + 2];
    int ac = 0;
    char **pids = nullptr;
    bool started = false;  // every stage, the last included
    int n = nLines(tokens);
    int i;
    for (i = 1; i <= n; i++) {
        char *t = tokens[i];
        if (!isOperator(t)) {
            av[ac++] = t;
            continue;
        }
        if (!strcmp(t, "|")) {
            int p[2];
            if (pipeAbove2(p) < 0) {
                my_perror("utils/system", 37, "pipe");
                break;
            }
            dup2(p[1], 1);
            close(p[1]);
            av[ac] = nullptr;
            int pid = mx_spawnvp(SPAWN_NOWAIT, av[0], av);
            if (pid < 0) {
                close(p[0]);
                break;
            }
            pids = addLine(pids, asEntry(pid));
            ac = 0;
            dup2(p[0], 0);
            close(p[0]);
            // Only the output goes back: the next stage reads the pipe, and an earlier
            // redirection of descriptor 2 carries on.
            if (savefd[1] >= 0)
                dup2(savefd[1], 1);
            else
                close(1);
            continue;
        }
        Redirect r = parseRedirect(t);
        const char *file = r.kind == Redirect::Copy ? nullptr : tokens[++i];
        if (redirect(r, file) < 0)
            break;
    }
    // A step that fails breaks off the loop; only a command applied to its end has a
    // last stage to start.
    const bool allApplied = i > n;
    if (allApplied) {
        av[ac] = nullptr;
        int pid = mx_spawnvp(SPAWN_NOWAIT, av[0], av);
        if (pid >= 0) {
            pids = addLine(pids, asEntry(pid));
            started = true;
        }
    }

    // The caller learns from errno why the command failed; cleaning up must not change it.
    int err = errno;
    freeLines(tokens, free);
    for (int k = 0; k < 3; k++)
        restore(k, savefd[k]);
    if (!started) {
        killAndReap(pids);
        pids = nullptr;
    }
    errno = err;
    return pids;
}

int freeSlot()
{
    int j;
    for (j = 0; j < kSlots; j++)
        if (!child[j].pids)
            break;
    return j;
}

// The checks that safe_popen and popenvp make before creating anything. Returns the slot
// to use, or -1 after a message.
int popenSlot(const char *type)
{
    if (type[0] != 'r' && type[0] != 'w') {
        fprintf(stderr, "popen: unknown type %s\n", type);
        return -1;
    }
    int j = freeSlot();
    if (j == kSlots) {
        fprintf(stderr, "Too many popen()s.\n");
        return -1;
    }
    return j;
}

bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace

int safe_system(const char *cmd)
{
    char **pids = spawn_pipeline(cmd);
    if (!pids)
        return -1;
    return waitAll(pids);
}

FILE *safe_popen(const char *cmd, const char *type)
{
    int j = popenSlot(type);
    if (j < 0)
        return nullptr;
    int p[2];
    if (pipeAbove2(p) < 0) {
        my_perror("utils/system", 201, "pipe");
        return nullptr;
    }
    bool reading = type[0] == 'r';
    int n = reading ? 1 : 0;  // the descriptor the pipeline's end of the pipe goes on
    int theirs = reading ? p[1] : p[0];
    mxutil::Fd mine{reading ? p[0] : p[1]};  // becomes the caller's stream

    int saved = saveFd(n);
    dup2(theirs, n);
    close(theirs);
    char **pids = spawn_pipeline(cmd);
    int err = errno;
    restore(n, saved);
    if (!pids) {
        fprintf(stderr, "popen: can not spawn cmd \"%s\"\n", cmd);
        mine.close();
        errno = err;
        return nullptr;
    }
    FILE *f = fdopen(mine.release(), reading ? "r" : "w");
    MY_ASSERT("utils/system", f);
    child[j].pf = f;
    child[j].pids = pids;
    return f;
}

FILE *popenvp(char *const av[], const char *type)
{
    int j = popenSlot(type);
    if (j < 0)
        return nullptr;
    int fd = -1;
    int pid = type[0] == 'r' ? spawnvpio(nullptr, &fd, nullptr, av)
                             : spawnvpio(&fd, nullptr, nullptr, av);
    if (pid <= 0) {
        fprintf(stderr, "popenvp: spawn failed\n");
        return nullptr;
    }
    MY_ASSERT("utils/system", fd >= 0);
    FILE *ret = fdopen(fd, type);
    MY_ASSERT("utils/system", ret);
    child[j].pf = ret;
    child[j].pids = addLine(nullptr, asEntry(pid));
    return ret;
}

int safe_pclose(FILE *f)
{
    if (!f) {
        errno = EBADF;
        return -1;
    }
    int j;
    for (j = 0; j < kSlots; j++)
        if (child[j].pids && child[j].pf == f)
            break;
    if (j == kSlots)
        my_assert_fail("utils/system", __LINE__, __func__, "j != 20");
    // Closed before waiting: a stage still writing into an unread stream gets a broken
    // pipe instead of blocking forever.
    fclose(f);
    char **pids = child[j].pids;
    child[j].pids = nullptr;
    child[j].pf = nullptr;
    return waitAll(pids);
}

char *shell(void)
{
    if (char *s = getenv("MX_SHELL"))
        return s;
    for (const char *name : {"bash", "ksh", "sh"})
        if (char *full = which(name))
            return full;
    return nullptr;
}

namespace {

// The checks of popensystem_main with the shell's name already quoted; f is the stream
// that the first check opens, closed here on every path.
int selfTest(const char *sh, int ac, char **av)
{
    char *cmd = aprintf("%s -c 'exit 5' | %s -c 'exit 6'", sh, sh);
    FILE *f = safe_popen(cmd, "r");
    free(cmd);
    if (!f)
        return 1;

    cmd = aprintf("%s -c 'exit 2' | %s -c 'exit 3'", sh, sh);
    int status = safe_system(cmd);
    free(cmd);
    if (!exitedWith(status, 3)) {
        fprintf(stderr, "Failed to get correct status from system()\n");
        safe_pclose(f);
        return 1;
    }
    if (!exitedWith(safe_pclose(f), 6)) {
        fprintf(stderr, "Failed to get correct status from pclose()\n");
        return 1;
    }
    if (wait(nullptr) != -1) {
        fprintf(stderr, "Failed to clean up all processes.\n");
        return 1;
    }
    if (ac > 1 && av[1] && *av[1]) {
        if (!exitedWith(safe_system(av[1]), 7)) {
            fprintf(stderr, "Incorrect status from system(%s)\n", av[1]);
            return 1;
        }
        if (!exitedWith(safe_pclose(safe_popen(av[1], "r")), 7)) {
            fprintf(stderr, "Incorrect status from pclose(%s)\n", av[1]);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int popensystem_main(int ac, char **av)
{
    char *sh = shell();
    if (!sh) {
        fprintf(stderr, "popensystem: cannot run: no MX_SHELL, and no bash, ksh or sh on PATH\n");
        return 1;
    }
    // Quoted so that any shell name, however long or odd, stays one word.
    char *quoted = shellquote(sh);
    int rc = quoted ? selfTest(quoted, ac, av) : 1;
    free(quoted);
    if (sh != getenv("MX_SHELL"))
        free(sh);
    return rc;
}
