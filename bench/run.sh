#!/usr/bin/env bash
# Times `mivo -iqm` against `tar -xf` on the same tree, on tmpfs and on disk, for the
# product-shaped tree at one and ten times the product's size, a tree of many small files
# and one of a few large ones, and measures the peak memory of both. Where the floor tool
# ../shared/bench/limits.c is there (relative to the project), its `writetree --mkdir`,
# which only makes the same directories and files from data already in memory, runs in
# the same hyperfine run.
#
#   bash bench/run.sh BUILD_DIR        (make bench)
#
# Needs hyperfine, GNU tar, python3 and /usr/bin/time. Results are printed and the
# hyperfine tables are left in BUILD_DIR/bench/. Ends with bench/installer.sh when present.
# BENCH_TREES chooses the trees (default "product:1 product:10 small:1 large:1");
# BENCH_NO_INSTALLER=1 leaves out installer.sh. Then bench/pack.sh times the writer against
# tar -c, unless BENCH_NO_PACK=1. BENCH_BASELINE=PROGRAM adds another build's mivo to each
# hyperfine run, on the same archive, so that a change is measured side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
for tool in hyperfine tar python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$bin/mivo" ] && [ -x "$bin/mivo-pack" ] || { echo "bench: build $build first" >&2; exit 1; }

results=$build/bench
mkdir -p "$results"
tmpfs=${BENCH_TMPFS:-/dev/shm}
disk=${BENCH_DISK:-$build/bench-disk}
runs=${BENCH_RUNS:-10}
trees=${BENCH_TREES:-product:1 product:10 small:1 large:1}

limits=
if [ -f "$here/../../shared/bench/limits.c" ]; then
    limits=$results/limits
    cc -O2 -o "$limits" "$here/../../shared/bench/limits.c" -lz
else
    echo "bench: ../shared/bench/limits.c is not there: no comparison with writetree"
fi

peak_kib() {  # peak resident set of a command, in KiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

bench_one() {  # bench_one FS_NAME BASE SHAPE SCALE
    local fs=$1 base=$2 shape=$3 scale=$4
    local work
    work=$(mktemp -d "$base/mivo-bench.XXXXXX")
    python3 "$here/mktree.py" "$work/src" --shape "$shape" --scale "$scale"
    (cd "$work/src" && "$bin/mivo-pack" marrowdex > "$work/tree.mivo")
    tar -cf "$work/tree.tar" -C "$work/src" marrowdex
    local files bytes
    files=$(find "$work/src" -type f | wc -l)
    bytes=$(du -sb "$work/src" | cut -f1)
    echo "== $fs, $shape x$scale: $files files, $bytes bytes"
    local floor=()
    if [ -n "$limits" ]; then
        # The floor's input: "mode size path" in byte order of the paths, and the contents
        # joined in that order.
        (cd "$work/src" && find marrowdex -type f -printf '%m %s %p\n' | LC_ALL=C sort -k3) \
            > "$work/manifest"
        (cd "$work/src" && cut -d' ' -f3 "$work/manifest" | xargs cat) > "$work/data"
        floor=(-n "writetree --mkdir"
               "cd '$work/out' && umask 0 && '$limits' writetree '$work/manifest' '$work/data' . --mkdir 2>/dev/null")
    fi
    local baseline=()
    if [ -n "${BENCH_BASELINE:-}" ]; then
        baseline=(-n "baseline mivo -iqm" "cd '$work/out' && '$BENCH_BASELINE' -iqm < '$work/tree.mivo'")
    fi
    hyperfine --warmup 3 --runs "$runs" --style basic \
        --prepare "rm -rf '$work/out' && mkdir '$work/out'" \
        --export-markdown "$results/$fs-$shape-x$scale.md" \
        -n "mivo -iqm" "cd '$work/out' && '$bin/mivo' -iqm < '$work/tree.mivo'" \
        -n "tar -xf" "cd '$work/out' && tar -xf '$work/tree.tar'" "${baseline[@]}" "${floor[@]}"
    rm -rf "$work/out" && mkdir "$work/out"
    local mivo_kib tar_kib
    mivo_kib=$(cd "$work/out" && peak_kib sh -c "exec '$bin/mivo' -iqm < '$work/tree.mivo'")
    rm -rf "$work/out" && mkdir "$work/out"
    tar_kib=$(cd "$work/out" && peak_kib tar -xf "$work/tree.tar")
    echo "peak memory: mivo -iqm $mivo_kib KiB, tar -xf $tar_kib KiB"
    rm -rf "$work"
}

mkdir -p "$disk"
for tree in $trees; do
    bench_one tmpfs "$tmpfs" "${tree%%:*}" "${tree#*:}"
    bench_one disk "$disk" "${tree%%:*}" "${tree#*:}"
done
rmdir "$disk" 2>/dev/null || true

if [ -f "$here/installer.sh" ] && [ -z "${BENCH_NO_INSTALLER:-}" ]; then
    bash "$here/installer.sh" "$build"
fi

if [ -z "${BENCH_NO_PACK:-}" ]; then
    bash "$here/pack.sh" "$build"
fi
