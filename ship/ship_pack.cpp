// Packing through mivo-pack's writer (ship_pack.h). The writer writes to standard output
// in a directory of the caller's choice, so it runs on a thread of its own with a pipe on
// descriptor 1 and the tree as the working directory, while this thread compresses what
// comes out of the pipe: packing and compressing overlap, and the archive is never whole
// in memory or on disk.
#include "ship/ship_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "libc/utils/fd.h"

int mivo_pack_main(int ac, char **av);

namespace ship {

int packTree(const std::string &tree, GzipWriter &w)
{
    mxutil::Fd here{open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    mxutil::Fd out{fcntl(1, F_DUPFD_CLOEXEC, 3)};
    int p[2];
    if (here.fd < 0 || out.fd < 0 || pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "mivo-ship: cannot set up the packer: %s\n", strerror(errno));
        return 1;
    }
    mxutil::Fd from{p[0]};
    if (chdir(tree.c_str()) != 0) {
        fprintf(stderr, "mivo-ship: %s: %s\n", tree.c_str(), strerror(errno));
        close(p[1]);
        return 1;
    }
    dup2(p[1], 1);
    close(p[1]);
    int packed = 1;
    std::thread packer([&] {
        char arg0[] = "mivo-pack", arg1[] = "marrowdex";
        char *av[] = {arg0, arg1, nullptr};
        packed = mivo_pack_main(2, av);
        // the pipe's last writing end: the reader sees the end of the archive
        dup2(out.fd, 1);
    });
    constexpr size_t kChunk = 1 << 20;
    auto buf = std::make_unique<unsigned char[]>(kChunk);
    int err = 0;
    for (;;) {
        ssize_t n = read(from.fd, buf.get(), kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                err = errno;
            break;
        }
        if (!err)
            err = w.write(buf.get(), static_cast<size_t>(n));  // read on, so the packer ends
    }
    packer.join();
    if (fchdir(here.fd) != 0)
        err = err ? err : errno;
    if (err) {
        fprintf(stderr, "mivo-ship: compressing the archive: %s\n", strerror(err));
        return 1;
    }
    return packed ? 1 : 0;
}

}  // namespace ship
