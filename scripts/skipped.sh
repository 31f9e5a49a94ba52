#!/bin/sh
# Lists the cases of the last ctest run in the build folder $1 that skipped, each with the
# reason it gave, from the log in which ctest keeps the output of every case: ctest itself
# shows those reasons only with -V.
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
/^[0-9]+\/[0-9]+ Test: / { name = $3 }
/: Skipped$/ { grab = 1; reason = ""; next }
grab && /^\[  SKIPPED \]/ { grab = 0; list[++n] = "  " name ": " (reason == "" ? "(no reason given)" : reason); next }
grab && $0 != "" { reason = reason (reason == "" ? "" : " ") $0 }
END {
    if (!n) exit
    print n " skipped:"
    for (i = 1; i <= n; i++) print list[i]
}' "$log"
