// mx-unpack-probe DIR NAME FILE [NAME FILE]...: runs the installer's own unpack_member
// on each FILE (one gzip member) as DIR/NAME, in the order given, and prints each result.
// The installer's tests use it for the cases its real run cannot reach from outside.
#define main installer_main
#include "installer/extractor.cpp"
#undef main

#include <fstream>
#include <iterator>
#include <vector>

int main(int ac, char **av)
{
    if (ac < 4 || ac % 2) {
        fprintf(stderr, "usage: mx-unpack-probe DIR NAME FILE [NAME FILE]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < ac; i += 2) {
        std::ifstream in(av[i + 1], std::ios::binary);
        std::vector<unsigned char> member((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
        int rc = unpack_member(av[i], member.data(), static_cast<int>(member.size()), av[1]);
        printf("%s: %d\n", av[i], rc);
    }
    return 0;
}
