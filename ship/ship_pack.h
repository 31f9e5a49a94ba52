#ifndef MX_SHIP_SHIP_PACK_H
#define MX_SHIP_SHIP_PACK_H
// The archive of a product tree, written by mivo-pack's own core: the bytes that
// `cd TREE && mivo-pack marrowdex` writes, handed to a gzip writer as they come.
#include <string>

#include "ship/ship_gzip.h"

namespace ship {

// Packs tree/marrowdex into w, whose write runs on the packer's writer thread. Returns 0,
// or 1 after the writer or this function has said why on standard error.
int packTree(const std::string &tree, GzipWriter &w);

}  // namespace ship

#endif
