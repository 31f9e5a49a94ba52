// Names the build in every shipped program's image, whether or not the program prints it:
// `strings installer | grep Marrowdex` says which version and architecture a file is.
// The section is kept through the link's garbage collection.
#include "mx_version.h"

extern const char mx_ident[];
[[gnu::used, gnu::retain]] const char mx_ident[] = MX_IDENT;
