#ifndef MX_INSTALLER_PROGRESS_H
#define MX_INSTALLER_PROGRESS_H
// The progress line. Unpacking and extracting a large product take long enough that a
// silent run looks hung, so on a terminal one line on standard error says how far the run
// is: a frame when a stage starts, then at most four a second, each ending in "\r" so that
// the next draws over it, and each shorter than the terminal is wide. Before anything else
// the installer prints, the line is erased. Without a terminal, or for a small product,
// nothing of it is ever written.
#include <stdint.h>

namespace installer {

// The inflated size of the archive above which the line is shown.
constexpr uint64_t kProgressFrom = 64000000;

// Shows the line from now on when standard error is a terminal and the archive inflates
// to more than kProgressFrom bytes.
void progressDecide(uint64_t archive);

// Whether progressDecide chose to show the line.
bool progressShown();

// Begins the stage named what, of total bytes, and draws its first frame.
void progressStage(const char *what, uint64_t total);

// done bytes of the stage are through (progressAdd: n more); a frame is drawn when a
// quarter of a second has passed since the last one.
void progressAt(uint64_t done);
void progressAdd(uint64_t n);

// The CLOCK_MONOTONIC time, in milliseconds, at which the next frame is due: what a wait
// for a child wakes at to draw it.
long long progressDue();

// Erases the line when a frame of it is on the screen, and draws none until the next
// stage.
void progressEnd();

}  // namespace installer

#endif
