/*
 * Turns the size the process maps now into a hard ceiling on its address space, and tells at
 * compile time whether AddressSanitizer is built in.
 */
#include "memlimit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace mxtest {

bool limitAddressSpace(size_t extra)
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return false;
    unsigned long pages = 0;
    int got = fscanf(f, "%lu", &pages);
    fclose(f);
    if (got != 1)
        return false;
    rlimit lim{};
    // Sets the hard limit too, so an unprivileged process cannot raise it again. 1000 pages of
    // 4096 bytes with extra 1048576 give 5144576.
    lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + extra;
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

bool addressSanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace mxtest
