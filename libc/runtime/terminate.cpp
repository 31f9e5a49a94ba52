// The handler that ends a program on an uncaught exception. The C++ runtime's own one
// demangles the exception's type name, and its demangler is the largest piece of the
// runtime in a static program; this one names the exception by its what() text instead.
//
// An exhausted heap ends every shipped program alike, wherever the program learns of it:
// through xalloc, through the C++ runtime's std::bad_alloc, or as a thread that cannot be
// started (std::thread's std::system_error with EAGAIN, which is how pthread_create fails
// when there is no memory for the thread's stack). Each gives xalloc's one line and status
// 1, not an abort and a core.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "libc/utils/xalloc.h"

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    static bool again;  // a what() that throws comes back here
    if (!again) {
        again = true;
        if (std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::bad_alloc &) {
                xnewFailed();
            } catch (const std::system_error &x) {
                if (x.code() == std::errc::resource_unavailable_try_again)
                    xthreadFailed();
                fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n",
                    x.what());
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
