// How long the installer waits, alone in their unit: the tests' quick installer links
// shorter ones in its place. No user setting changes them.
#include "installer/waits.h"

namespace installer {

const int kQueryLimitMs = 30000;
const int kRemovalPauseMs = 1000;

}  // namespace installer
