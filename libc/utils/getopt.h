#ifndef MX_LIBC_UTILS_GETOPT_H
#define MX_LIBC_UTILS_GETOPT_H
// The library's own option parser. One letter per call; letters may be grouped (-iqm).
// In the option string a letter stands alone (no argument) or is followed by a marker:
//   ':'  required argument, attached (-ofile) or the whole next element (-o file), which
//        must not begin with '-';
//   ';'  required argument, attached only (-Pdir/);
//   '|'  optional argument, attached only (-dx); without one myoptarg is null.
// Parsing stops at the first operand (an element not beginning with '-', or "-" alone)
// and after "--". The vector is never permuted and nothing is printed.

// Index in av of the element being parsed; 0 before parsing starts. After -1 it is the
// index of the first operand (or ac).
extern int myoptind;
// The argument of the letter just returned, or null. Changed only by letters that take an
// argument and by getoptReset.
extern char *myoptarg;
// The offending letter when mygetopt returns '?'.
extern int myoptopt;

// Returns the next option letter, '?' for a letter not in opts or lacking its required
// argument (the letter is then in myoptopt), or -1 when the options are over. After a '?'
// the parser has moved past the offending element's letter or argument-taking element.
int mygetopt(int ac, char **av, const char *opts);

// Starts the parser afresh: myoptind and myoptopt become 0 and myoptarg null, so the next
// call begins at element 1 of whatever vector it is given.
void getoptReset(void);

#endif
