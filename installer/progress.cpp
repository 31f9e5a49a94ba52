#include "installer/progress.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "installer/space.h"
#include "libc/utils/waitfor.h"
#include "libc/utils/writeall.h"

namespace installer {

namespace {

constexpr long long kFrameMs = 250;
constexpr unsigned kNoWidth = 80;  // a terminal that reports no width

// The line's state. One process, one thread: the stages follow each other.
struct Progress {
    bool shown = false;     // chosen by progressDecide
    bool drawing = false;   // within a stage
    bool onScreen = false;  // a frame stands on the terminal
    const char *what = "";
    uint64_t total = 0, done = 0;
    long long last = 0;  // when the last frame was drawn
};
Progress line;

unsigned width()
{
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return kNoWidth;
    return ws.ws_col;
}

void draw(long long now)
{
    char done[32], total[32], text[128];
    const uint64_t at = std::min(line.done, line.total);
    const unsigned percent = line.total ? static_cast<unsigned>(at * 100 / line.total) : 100;
    int n = snprintf(text, sizeof text, "%s: %3u%% (%s of %s)", line.what, percent,
        formatSize(at, false, done, sizeof done),
        formatSize(line.total, true, total, sizeof total));
    // A frame as wide as the terminal would wrap, and the next "\r" would go back to
    // the start of the wrapped part only.
    const unsigned room = width() - 1;
    if (n < 0 || room == 0)
        return;
    size_t len = std::min(static_cast<size_t>(n), static_cast<size_t>(room));
    char frame[sizeof text + 8];
    std::copy(text, text + len, frame);
    // Erased to the end, so that a shorter frame leaves nothing of a longer one.
    std::copy_n("\033[K\r", 4, frame + len);
    writeAll(STDERR_FILENO, frame, len + 4);
    line.onScreen = true;
    line.last = now;
}

}  // namespace

void progressDecide(uint64_t archive)
{
    line.shown = archive > kProgressFrom && isatty(STDERR_FILENO);
}

bool progressShown() { return line.shown; }

void progressStage(const char *what, uint64_t total)
{
    if (!line.shown)
        return;
    line.drawing = true;
    line.what = what;
    line.total = total;
    line.done = 0;
    draw(mxutil::monotonicMs());
}

void progressAt(uint64_t done)
{
    if (!line.drawing)
        return;
    line.done = done;
    const long long now = mxutil::monotonicMs();
    if (now - line.last >= kFrameMs)
        draw(now);
}

void progressAdd(uint64_t n)
{
    if (line.drawing)
        progressAt(line.done + n);
}

long long progressDue() { return line.last + kFrameMs; }

void progressEnd()
{
    line.drawing = false;
    if (!line.onScreen)
        return;
    line.onScreen = false;
    writeAll(STDERR_FILENO, "\r\033[K", 4);
}

}  // namespace installer
