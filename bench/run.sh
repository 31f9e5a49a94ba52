#!/usr/bin/env bash
# Times `mivo -iqm` against `tar -xf` on the same product-shaped tree, on tmpfs and on
# disk, at one and ten times the product's size, and measures the peak memory of both.
#
#   bash bench/run.sh BUILD_DIR        (make bench)
#
# Needs hyperfine, GNU tar, python3 and /usr/bin/time. Results are printed and the
# hyperfine tables are left in BUILD_DIR/bench/. Ends with bench/installer.sh when present.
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

peak_kib() {  # peak resident set of a command, in KiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

bench_one() {  # bench_one FS_NAME BASE SCALE
    local fs=$1 base=$2 scale=$3
    local work
    work=$(mktemp -d "$base/mivo-bench.XXXXXX")
    python3 "$here/mktree.py" "$work/src" --scale "$scale"
    (cd "$work/src" && "$bin/mivo-pack" marrowdex > "$work/tree.mivo")
    tar -cf "$work/tree.tar" -C "$work/src" marrowdex
    local files bytes
    files=$(find "$work/src" -type f | wc -l)
    bytes=$(du -sb "$work/src" | cut -f1)
    echo "== $fs, scale $scale: $files files, $bytes bytes"
    hyperfine --warmup 3 --runs "$runs" --style basic \
        --prepare "rm -rf '$work/out' && mkdir '$work/out'" \
        --export-markdown "$results/$fs-x$scale.md" \
        -n "mivo -iqm" "cd '$work/out' && '$bin/mivo' -iqm < '$work/tree.mivo'" \
        -n "tar -xf" "cd '$work/out' && tar -xf '$work/tree.tar'"
    rm -rf "$work/out" && mkdir "$work/out"
    local mivo_kib tar_kib
    mivo_kib=$(cd "$work/out" && peak_kib sh -c "exec '$bin/mivo' -iqm < '$work/tree.mivo'")
    rm -rf "$work/out" && mkdir "$work/out"
    tar_kib=$(cd "$work/out" && peak_kib tar -xf "$work/tree.tar")
    echo "peak memory: mivo -iqm $mivo_kib KiB, tar -xf $tar_kib KiB"
    rm -rf "$work"
}

mkdir -p "$disk"
for scale in 1 10; do
    bench_one tmpfs "$tmpfs" "$scale"
    bench_one disk "$disk" "$scale"
done
rmdir "$disk" 2>/dev/null || true

if [ -f "$here/installer.sh" ]; then
    bash "$here/installer.sh" "$build"
fi
