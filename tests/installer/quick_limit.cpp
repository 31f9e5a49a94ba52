// The query limit of the tests' quick installer (test-installer-quick): long enough for
// any stand-in mx on a loaded machine, short enough for a test that waits it out.
#include "installer/extractor.h"

const int kQueryLimitMs = 3000;
