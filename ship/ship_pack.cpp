// Packing through mivo-pack's core (ship_pack.h): its writer thread hands each piece of
// the archive to the gzip writer, so that packing and compressing overlap and the archive
// is never whole in memory or on disk.
#include "ship/ship_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "libc/utils/fd.h"
#include "pack/pack.h"

namespace ship {

namespace {

// Called from the packer's writer thread, the only one that writes to w.
ssize_t toGzip(void *ctx, const void *data, size_t len)
{
    int e = static_cast<GzipWriter *>(ctx)->write(data, len);
    if (e) {
        errno = e;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

}  // namespace

int packTree(const std::string &tree, GzipWriter &w)
{
    mxutil::Fd dir{open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        fprintf(stderr, "mivo-ship: %s: %s\n", tree.c_str(), strerror(errno));
        return 1;
    }
    const std::vector<std::string> names = {"marrowdex"};
    mivopack::VectorReader reader{&names};
    mivopack::Job job;
    job.names = {mivopack::nextName, &reader, "the tree"};
    job.dir = dir.fd;
    job.sink.fd = -1;
    job.sink.write = toGzip;
    job.sink.ctx = &w;
    return mivopack::packArchive(job) ? 1 : 0;
}

}  // namespace ship
