// A program linked as the shipped ones are, for the test of the link check: it calls the
// function its build names (MX_PROBE_CALLS_...), or none.
#include <dlfcn.h>
#include <iconv.h>
#include <pwd.h>

int main(int, char **av)
{
#if defined(MX_PROBE_CALLS_getpwnam)
    return getpwnam(av[0]) != nullptr;
#elif defined(MX_PROBE_CALLS_dlopen)
    return dlopen(av[0], RTLD_NOW) != nullptr;
#elif defined(MX_PROBE_CALLS_iconv_open)
    return iconv_open("UTF-8", av[0]) != reinterpret_cast<iconv_t>(-1);
#else
    return av[0] == nullptr;
#endif
}
