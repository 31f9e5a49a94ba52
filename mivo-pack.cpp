// mivo-pack: writes an archive stream of the names it is given (on the command line, or
// one per line on standard input) to standard output, for mivo to read back.
//
//   mivo-pack [-p] [name ...]
//
// Regular files, symbolic links and further names of a file already written (as
// hard-link records) are carried; -p writes the plain variant, which carries no file
// modes. When a name cannot be read the stream ends with the error record of the reason
// and the exit status is 1. The walk, the checks against swapped entries and the writer
// thread are the core's (pack/pack.h).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libc/utils/getopt.h"
#include "mx_version.h"
#include "pack/pack.h"

namespace {

constexpr char kUsage[] = "usage: mivo-pack [-p] [name ...]\n";
constexpr char kHelp[] =
    "usage: mivo-pack [-p] [name ...]\n"
    "       mivo-pack --help | --version\n"
    "Writes a mivo archive of the names given, or of the lines of standard input, to\n"
    "standard output; directories are walked.\n"
    "  -p         write the plain variant, which carries no file modes\n"
    "  --help     print this text and exit\n"
    "  --version  print the version of the build and exit\n";

struct Arguments {
    bool plain = false;
    std::vector<std::string> names;
};

// Reads the command line into *args. Returns -1 to go on, or the exit status of a run
// that ends here: --help and --version, which stand alone, and a usage error.
int parseArguments(int ac, char **av, Arguments *args)
{
    if (ac == 2 && strcmp(av[1], "--version") == 0) {
        puts("mivo-pack " MX_VERSION " for Linux " MX_ARCH);
        return 0;
    }
    if (ac == 2 && strcmp(av[1], "--help") == 0) {
        fputs(kHelp, stdout);
        return 0;
    }
    for (int c; (c = mygetopt(ac, av, "p")) != -1;) {
        if (c != 'p') {
            fputs(kUsage, stderr);
            return 2;
        }
        args->plain = true;
    }
    args->names.assign(av + myoptind, av + ac);
    return -1;
}

}  // namespace

int main(int ac, char **av)
{
    Arguments args;
    if (int status = parseArguments(ac, av, &args); status >= 0)
        return status;
    if (isatty(1)) {
        fprintf(stderr, "mivo-pack: refusing to write an archive to a terminal\n");
        return 1;
    }

    mivopack::Plan plan;
    mivopack::VectorReader given{&args.names};
    mivopack::LineReader lines;
    if (args.names.empty() && isatty(0))
        fprintf(stderr, "mivo-pack: reading names from standard input, one per line\n");
    mivopack::readNames(args.names.empty()
                            ? mivopack::NameSource{mivopack::readLine, &lines, "standard input"}
                            : mivopack::NameSource{mivopack::nextName, &given, "arguments"},
        &plan);
    if (!mivopack::refuseNames(&plan))
        return 1;
    mivopack::planTracking(&plan);

    const mivopack::Sink out{.fd = 1};
    mivopack::Output output(out);
    mivopack::Packer packer(output, out, args.plain, AT_FDCWD);
    int rc = mivopack::packAll(packer, plan);
    if (int err = mivopack::send_eof(output, rc)) {
        fprintf(stderr, "mivo-pack: standard output: %s\n", strerror(err));
        return 1;
    }
    return rc ? 1 : 0;
}
