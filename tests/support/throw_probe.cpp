// A program linked as the shipped ones are, with their terminate handler: it throws an
// exception that nothing catches, with the text given as its argument; or, given "heap"
// or "thread", it runs out of memory for an allocation or for a thread's stack.
#include <cstring>
#include <stdexcept>
#include <thread>

#include "memlimit.h"

int main(int ac, char **av)
{
    if (ac > 1 && strcmp(av[1], "heap") == 0) {
        if (!mxtest::limitAddressSpace(4 << 20))
            return 2;
        char *volatile kept = new char[64 << 20];  // volatile: the allocation stays
        return kept != nullptr ? 0 : 3;
    }
    if (ac > 1 && strcmp(av[1], "thread") == 0) {
        if (!mxtest::limitAddressSpace(1 << 20))
            return 2;
        std::thread t([] {});
        t.join();
        return 0;
    }
    if (ac > 1)
        throw std::runtime_error(av[1]);
    throw 7;
}
