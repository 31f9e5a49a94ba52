#!/usr/bin/env bash
# Runs the shipped programs under valgrind's memcheck on the benchmark's product-shaped tree:
# mivo-pack of the tree, mivo -iqm and mivo -pm of its archive, and one run of the installer
# (the demo product, into a temporary directory). Any invalid access, use of an undefined
# value or definitely lost block fails the check, as does a program's own failure.
#
#   bash scripts/valgrind-check.sh BUILD_DIR        (make check-valgrind)
#
# The build must be one without sanitizers, linked dynamically (MX_STATIC off): memcheck
# follows the heap only through the shared C library's malloc. Children of the installer
# (the extractor it unpacks, the product's own scripts) are not traced: mivo is checked on
# its own above.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
for p in mivo mivo-pack installer; do
    [ -x "$bin/$p" ] || { echo "valgrind-check: build $bin/$p first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind-check: valgrind is missing" >&2; exit 1; }
readelf -l "$bin/mivo" | grep -q 'program interpreter' ||
    { echo "valgrind-check: $build is linked statically; configure it with -DMX_STATIC=OFF" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/valgrind-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME DIR STDIN STDOUT COMMAND...: runs COMMAND under memcheck in DIR.
check() {
    local name=$1 dir=$2 in=$3 out=$4
    shift 4
    local log=$work/$name.log status=0
    (cd "$dir" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
        --log-file="$log" "$@" < "$in" > "$out" 2> "$work/$name.err") || status=$?
    local summary
    summary=$(grep -E 'ERROR SUMMARY|definitely lost' "$log" | sed 's/^==[0-9]*== *//' | paste -sd ';' -)
    if [ "$status" -ne 0 ]; then
        echo "FAIL $name (status $status): $summary"
        cat "$log" "$work/$name.err" | tail -40
        failed=1
    else
        echo "ok   $name: $summary"
    fi
}

python3 "$here/bench/mktree.py" "$work/src"
mkdir "$work/x" "$work/p"
check mivo-pack "$work/src" /dev/null "$work/tree.mivo" "$bin/mivo-pack" marrowdex
check "mivo-iqm" "$work/x" "$work/tree.mivo" /dev/null "$bin/mivo" -iqm
check "mivo-pm" "$work/p" "$work/tree.mivo" /dev/null "$bin/mivo" -pm
if [ "$failed" = 0 ] && ! diff -r "$work/src/marrowdex" "$work/x/marrowdex" > /dev/null; then
    echo "FAIL mivo-iqm: the extracted tree differs from the source"
    failed=1
fi
mkdir "$work/tmp"
TMPDIR=$work/tmp MX_NOLINKS=1 check installer "$work" /dev/null /dev/null \
    "$bin/installer" "$work/inst"
[ -x "$work/inst/mx" ] || { echo "FAIL installer: nothing was installed"; failed=1; }

exit "$failed"
