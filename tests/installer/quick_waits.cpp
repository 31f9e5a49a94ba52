// The waits of the tests' quick installer (test-installer-quick): a query limit long
// enough for any stand-in mx on a loaded machine and short enough for a test that waits it
// out, and pauses between removals that reach the tenth attempt in about two seconds.
#include "installer/waits.h"

namespace installer {

const int kQueryLimitMs = 3000;
const int kRemovalPauseMs = 50;

}  // namespace installer
