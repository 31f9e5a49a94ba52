// mx-big-tree DIR MX: writes the marrowdex/ tree of a product of 80 MB into DIR: the
// stand-in MX as DIR/mx, and eight files of 10 MB below DIR/data. The data compresses to
// about a hundred and fiftieth, so the installer that carries it stays small, and always
// reads the same, so the installer is rebuilt only when this program changes.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libc/utils/writeall.h"

namespace {

constexpr int kParts = 8;
constexpr size_t kPartSize = 10000000;
constexpr size_t kBlock = 4000;  // noise, repeated with a counter after each copy

bool writeFile(const std::string &name, const std::string &data, mode_t mode)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    bool ok = fd >= 0 && writeAll(fd, data.data(), data.size()) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && chmod(name.c_str(), mode) != 0)
        ok = false;
    if (!ok)
        perror(name.c_str());
    return ok;
}

std::string readFile(const char *name)
{
    std::string data;
    FILE *f = fopen(name, "rb");
    if (!f)
        return data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

std::string part(int k)
{
    uint32_t seed = 2654435761u * static_cast<uint32_t>(k + 1);
    std::string noise(kBlock, '\0');
    for (char &c : noise)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    std::string data;
    data.reserve(kPartSize + kBlock + 128);
    for (unsigned i = 0; data.size() < kPartSize; i++) {
        data += noise;
        char counter[32];
        snprintf(counter, sizeof counter, "part %d block %08u\n", k, i);
        data += counter;
    }
    data.resize(kPartSize);
    return data;
}

}  // namespace

int main(int ac, char **av)
{
    if (ac != 3) {
        fprintf(stderr, "usage: mx-big-tree DIR MX\n");
        return 2;
    }
    const std::string dir = av[1];
    const std::string mx = readFile(av[2]);
    if (mx.empty()) {
        fprintf(stderr, "mx-big-tree: cannot read %s\n", av[2]);
        return 1;
    }
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/data").c_str(), 0755);
    if (!writeFile(dir + "/mx", mx, 0755))
        return 1;
    for (int k = 1; k <= kParts; k++)
        if (!writeFile(dir + "/data/part" + std::to_string(k), part(k), 0644))
            return 1;
    return 0;
}
