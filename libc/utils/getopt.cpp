#include "libc/utils/getopt.h"

#include "libc/utils/utils.h"

#include <cstring>

int myoptind;
char *myoptarg;
int myoptopt;

// Position of the next letter inside av[myoptind]; 1 whenever a new element is begun.
static int n;

static void nextElement(void)
{
    myoptind++;
    n = 1;
}

int mygetopt(int ac, char **av, const char *opts)
{
    if (myoptind == 0) {
        myoptind = 1;
        n = 1;
    }
    if (myoptind >= ac)
        return -1;
    char *elem = av[myoptind];
    if (elem[0] != '-' || elem[1] == '\0')
        return -1;  // an operand, left where it is
    if (elem[1] == '-' && elem[2] == '\0') {
        nextElement();
        return -1;
    }

    MY_ASSERT_AT("utils/getopt", 57, av[myoptind][n]);
    // Unsigned, so that a byte above 127 can never come back as -1, "options over".
    int c = static_cast<unsigned char>(elem[n]);
    const char *entry = strchr(opts, c);

    if (!entry) {
        myoptopt = c;
        if (elem[n + 1])
            n++;
        else
            nextElement();
        return '?';
    }

    char marker = entry[1];
    if (marker == ':' || marker == ';' || marker == '|') {
        if (elem[n + 1]) {
            myoptarg = &elem[n + 1];
            nextElement();
            return c;
        }
        if (marker == '|') {
            myoptarg = nullptr;
            nextElement();
            return c;
        }
        if (marker == ':' && myoptind + 1 < ac && av[myoptind + 1][0] != '-') {
            myoptarg = av[myoptind + 1];
            myoptind += 2;
            n = 1;
            return c;
        }
        // Missing argument. Step past the element either way, so that a caller which
        // goes on after '?' does not see the same error again forever.
        myoptarg = nullptr;
        myoptopt = c;
        nextElement();
        return '?';
    }

    if (elem[n + 1])
        n++;
    else
        nextElement();
    return c;
}

void getoptReset(void)
{
    myoptind = 0;
    myoptopt = 0;
    myoptarg = nullptr;
}
