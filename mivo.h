#ifndef MX_MIVO_H
#define MX_MIVO_H
// The extractor's entry points, for the harnesses that run its record loop in their own
// process (the close test, the extract and list fuzzers) as for main itself: all link the
// one build of mivo.cpp in the extractor's library (mivo_extractor).

// The whole of a mivo run, as main runs it: parses the command line ac, av, applies the
// environment, runs the chosen mode and returns the exit status. Every call starts afresh
// (the option parser included) and frees what it allocated, so a harness may call it again.
int mivo_main(int ac, char **av);

// The record loop that mivo_main runs for -i and -p: reads standard input with the
// options mivo_main parsed; extract 1 creates the entries, 0 only verifies and lists
// them, judging each against what the earlier ones would have made in an empty directory
// (utils/mivo_model). Returns 0, 1, or e for an error record -e.
int mivo_in(int extract);

#endif
