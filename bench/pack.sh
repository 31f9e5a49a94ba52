#!/usr/bin/env bash
# Times the writer `mivo-pack` against `tar -c`, both piped into cat, since GNU tar skips
# reading the files when its output is /dev/null itself: /usr/include, the product-shaped
# tree at ten times the product's size and the tree of 20,000 small files, page cache
# warm. Prints the median of each and their ratio, and the peak memory of both.
#
#   bash bench/pack.sh BUILD_DIR       (run by run.sh)
#
# Needs hyperfine, GNU tar, python3 and /usr/bin/time. BENCH_PACK_RUNS sets the runs
# (default 15); the trees are made below BENCH_TMPFS (default /dev/shm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
pack=$build/bin/mivo-pack
runs=${BENCH_PACK_RUNS:-15}
for tool in hyperfine tar python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "pack: $tool is missing" >&2; exit 1; }
done
[ -x "$pack" ] || { echo "pack: build $build first" >&2; exit 1; }
results=$build/bench
mkdir -p "$results"
work=$(mktemp -d "${BENCH_TMPFS:-/dev/shm}/mivo-pack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$here/mktree.py" "$work/product" --scale 10
python3 "$here/mktree.py" "$work/small" --shape small

peak_kib() {  # peak resident set of a command, in KiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

bench_tree() {  # bench_tree LABEL DIR NAME: packs NAME from DIR
    local label=$1 dir=$2 name=$3
    local files bytes
    files=$(find "$dir/$name" -type f | wc -l)
    bytes=$(du -sb "$dir/$name" | cut -f1)
    echo "== $label: $files files, $bytes bytes"
    (cd "$dir" && hyperfine --warmup 3 --runs "$runs" --style basic \
        --export-json "$results/pack-$label.json" \
        -n "mivo-pack" "'$pack' '$name' | cat > /dev/null" \
        -n "tar -c" "tar -cf - '$name' | cat > /dev/null")
    python3 - "$results/pack-$label.json" <<'PY'
import json, statistics, sys
runs = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
pack, tar = runs["mivo-pack"], runs["tar -c"]
print("median: mivo-pack %.1f ms, tar -c %.1f ms, mivo-pack / tar %.2f" % (pack * 1e3, tar * 1e3, pack / tar))
PY
    local pack_kib tar_kib
    pack_kib=$(cd "$dir" && peak_kib "$pack" "$name")
    tar_kib=$(cd "$dir" && peak_kib sh -c "tar -cf - '$name' | cat")
    echo "peak memory: mivo-pack $pack_kib KiB, tar -c $tar_kib KiB"
}

[ -d /usr/include ] && bench_tree include /usr include
bench_tree product-x10 "$work/product" marrowdex
bench_tree small "$work/small" marrowdex
