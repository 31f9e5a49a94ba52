// How long the installer waits, alone in their unit: the tests' quick installer links
// shorter ones in its place. No user setting changes them.
#include "installer/extractor.h"
#include "installer/tempdir.h"

const int kQueryLimitMs = 30000;

namespace installer {
const int kRemovalPauseMs = 1000;
}
