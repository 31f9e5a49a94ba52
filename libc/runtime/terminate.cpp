// The handler that ends a program on an uncaught exception. The C++ runtime's own one
// demangles the exception's type name, and its demangler is the largest piece of the
// runtime in a static program; this one names the exception by its what() text instead.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    static bool again;  // a what() that throws comes back here
    if (!again) {
        again = true;
        if (std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception &x) {
                fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n",
                    x.what());
            } catch (...) {
                fputs("terminate called after throwing an exception\n", stderr);
            }
        } else {
            fputs("terminate called without an active exception\n", stderr);
        }
    }
    abort();
}

}  // namespace __gnu_cxx
