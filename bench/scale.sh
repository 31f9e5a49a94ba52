#!/usr/bin/env bash
# How the extractor scales: the product-shaped tree of mktree.py at one and ten times its
# size, and one file of 200 MiB and one of 2 GiB, each extracted with `mivo -iqm` from the
# archive as a regular file and through a pipe. For each: the best wall time of BENCH_RUNS
# runs (default 3, the target emptied before each) and the peak resident set. Time should
# grow tenfold with ten times the entries and bytes; peak memory should not grow at all.
#
#   bash bench/scale.sh BUILD_DIR
#
# Works in BENCH_SCALE_DIR (default /dev/shm), which needs about 5 GiB free. Not part of
# CI; the figures are in bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
runs=${BENCH_RUNS:-3}
for tool in python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "scale: $tool is missing" >&2; exit 1; }
done
[ -x "$bin/mivo" ] && [ -x "$bin/mivo-pack" ] || { echo "scale: build $build first" >&2; exit 1; }

work=$(mktemp -d "${BENCH_SCALE_DIR:-/dev/shm}/mivo-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# measure NAME ARCHIVE ENTRIES BYTES: prints one row per feed, best time and peak memory.
measure() {
    local name=$1 archive=$2 entries=$3 bytes=$4 feed
    for feed in file pipe; do
        local best= peak=0 i t0 t1 kib
        for ((i = 0; i < runs; i++)); do
            rm -rf "$work/out" && mkdir "$work/out"
            t0=$(now_ms)
            if [ "$feed" = file ]; then
                (cd "$work/out" && /usr/bin/time -f %M -o "$work/kib" "$bin/mivo" -iqm < "$archive")
            else
                (cd "$work/out" && cat "$archive" | /usr/bin/time -f %M -o "$work/kib" "$bin/mivo" -iqm)
            fi
            t1=$(now_ms)
            kib=$(tail -1 "$work/kib")
            if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
            if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
        done
        printf '%-10s %8d entries %12d bytes  %-4s %8d ms %8d KiB\n' \
            "$name" "$entries" "$bytes" "$feed" "$best" "$peak"
    done
    rm -rf "$work/out"
}

# A file of N MiB of incompressible data, made of one random MiB repeated.
big_file() {
    local dir=$1 mib=$2
    mkdir -p "$dir/marrowdex"
    head -c 1048576 /dev/urandom > "$work/block"
    for ((i = 0; i < mib; i++)); do cat "$work/block"; done > "$dir/marrowdex/big"
}

for scale in 1 10; do
    python3 "$here/mktree.py" "$work/src-tree-x$scale" --scale "$scale"
done
big_file "$work/src-200MiB" 200
big_file "$work/src-2GiB" 2048

for name in tree-x1 tree-x10 200MiB 2GiB; do
    src=$work/src-$name
    entries=$(find "$src" -type f | wc -l)
    bytes=$(du -sb "$src" | cut -f1)
    (cd "$src" && "$bin/mivo-pack" marrowdex > "$work/$name.mivo")
    rm -rf "$src"  # keeps the file system's use at two copies of the data
    measure "$name" "$work/$name.mivo" "$entries" "$bytes"
    rm -f "$work/$name.mivo"
done
