#ifndef MX_SHIP_SHIP_TREE_H
#define MX_SHIP_SHIP_TREE_H
// The checks of a product tree before it is packed. Errors are what the installer or the
// format cannot work with: no marrowdex/ directory, no executable marrowdex/mx, a file of
// 4 GiB or more, a link target outside 1 to 1023 bytes, a path longer than 1023 bytes, a
// file or directory that cannot be read. Warnings are what the format cannot carry and
// so leaves out or drops: an empty directory; a set-user-ID, set-group-ID or sticky bit
// of a file; a FIFO, socket or device. Directory modes, owners and times are never carried
// and never warned about.
#include <string>

namespace ship {

// Checks tree/marrowdex, printing each finding on standard error as
// "mivo-ship: error: PATH: what" or "mivo-ship: warning: PATH: what". Returns true when
// the tree may be packed: no error, and with strict no warning either.
bool checkTree(const std::string &tree, bool strict);

}  // namespace ship

#endif
