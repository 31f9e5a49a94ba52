// The time limit of the installer's questions to an existing mx, alone in its unit: the
// tests' quick installer links a shorter one in its place.
#include "installer/extractor.h"

const int kQueryLimitMs = 30000;
