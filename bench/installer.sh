#!/usr/bin/env bash
# Times `installer DEST` end to end against a makeself installer of the same tree that
# extracts itself and runs the same `mx install DEST`, and measures the installer's own
# peak memory against the size of its payload.
#
#   bash bench/installer.sh BUILD_DIR        (called by bench/run.sh)
#
# The tree is bench/mktree.py's product-shaped tree with the demo product's mx in it. An
# installer is built for it at scale 1 and 10 in BUILD_DIR/bench-installer-x<scale>/.
# Both installers unpack below the same TMPDIR and install into the same file system:
# tmpfs (BENCH_TMPFS, default /dev/shm) and disk (BENCH_DISK, default BUILD_DIR/bench-disk).
# BENCH_SCALES (default "1 10") picks the scales. Needs makeself (Debian package makeself), hyperfine, cmake, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-build}" && pwd)
for tool in makeself hyperfine cmake python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
results=$build/bench
mkdir -p "$results"
runs=${BENCH_RUNS:-10}
tmpfs=${BENCH_TMPFS:-/dev/shm}
disk=${BENCH_DISK:-$build/bench-disk}

# make_tree DIR SCALE: the benchmark tree, whose mx also writes the installer's peak
# resident size (VmHWM of its parent) to $BENCH_HWM when it is asked to install.
make_tree() {
    python3 "$here/mktree.py" "$1" --scale "$2"
    code_like "$1"
    {
        echo '#!/bin/sh'
        echo '[ -n "${BENCH_HWM:-}" ] && [ "${1:-}" = install ] && grep VmHWM "/proc/$PPID/status" > "$BENCH_HWM"'
        tail -n +2 "$src/product/marrowdex/mx"
    } > "$1/marrowdex/mx"
    chmod 755 "$1/marrowdex/mx"
    cp "$src/product/marrowdex/version" "$1/marrowdex/version"
}

# code_like TREE: gives the tree's binaries the contents of machine code, so that the tree
# compresses as a shipped product does (gzip to about 0.31 of its size) and not as the
# random bytes of mktree.py do (0.77): phrases of a few hundred opcodes, the frequent ones
# often, with an address here and there. Same sizes, fixed seed.
code_like() {
    python3 - "$1" <<'EOF'
import os, random, sys
rng = random.Random(31)
ops = [rng.randbytes(rng.randint(1, 4)) for _ in range(300)]
phrases = [b"".join(rng.choices(ops, k=rng.randint(3, 16))) for _ in range(3000)]
weights = [1.0 / (i + 1) ** 0.9 for i in range(len(phrases))]
for top, _, names in sorted(os.walk(sys.argv[1])):
    for name in sorted(names):
        if not name.endswith(".so"):
            continue
        path = os.path.join(top, name)
        size, out, n = os.path.getsize(path), [], 0
        while n < size:
            for p in rng.choices(phrases, weights=weights, k=4096):
                addr = rng.randbytes(4) if rng.random() < 0.3 else b""
                out += [p, addr]
                n += len(p) + len(addr)
        mode = os.stat(path).st_mode
        with open(path, "wb") as f:
            f.write(b"".join(out)[:size])
        os.chmod(path, mode)
EOF
}

# build_installer TREE SCALE: prints the path of an installer built for TREE.
build_installer() {
    local b=$build/bench-installer-x$2
    cmake -S "$src" -B "$b" -DMX_PRODUCT_TREE="$1" -DMX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$b" -j "$(nproc)" --target installer >/dev/null
    echo "$b"
}

ratio() {  # ratio JSON: mean of the second command over the first
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[1]["mean"]/r[0]["mean"]))' "$1"
}

peak_line() {  # peak_line WORK BUILD: the installer's peak against its payload
    local work=$1 b=$2 hwm member archive
    rm -rf "$work/dest"
    BENCH_HWM=$work/hwm MX_NOLINKS=1 TMPDIR=$work/tmp "$b/bin/installer" "$work/dest" >/dev/null 2>&1
    hwm=$(awk '{ print $2 }' "$work/hwm")
    member=$(( $(stat -c %s "$b/installer/installer/mivoball.gz") + $(stat -c %s "$b/installer/installer/mivo.exe.gz") ))
    archive=$(stat -c %s "$b/installer/installer/mivoball")
    echo "peak memory: installer $hwm KiB, payload $((member / 1024)) KiB compressed, archive $((archive / 1024)) KiB"
}

mkdir -p "$disk"
for scale in ${BENCH_SCALES:-1 10}; do
    tree=$(mktemp -d "$tmpfs/installer-tree.XXXXXX")
    make_tree "$tree" "$scale"
    b=$(build_installer "$tree" "$scale")
    for fs in tmpfs disk; do
        base=$tmpfs
        [ "$fs" = disk ] && base=$disk
        work=$(mktemp -d "$base/installer-bench.XXXXXX")
        mkdir "$work/tmp"
        makeself --nox11 --quiet "$tree/marrowdex" "$work/makeself.run" "Marrowdex" ./mx install >/dev/null
        files=$(find "$tree" -type f | wc -l)
        echo "== $fs, scale $scale: $files files, $(du -sb "$tree" | cut -f1) bytes"
        if [ "$scale" = 1 ]; then
            hyperfine --warmup 2 --runs "$runs" --style basic \
                --prepare "rm -rf '$work/dest'" \
                --export-json "$results/installer-$fs-x$scale.json" \
                --export-markdown "$results/installer-$fs-x$scale.md" \
                -n "makeself" "TMPDIR='$work/tmp' '$work/makeself.run' --quiet -- '$work/dest'" \
                -n "installer" "MX_NOLINKS=1 TMPDIR='$work/tmp' '$b/bin/installer' '$work/dest' 2>/dev/null"
            echo "installer / makeself: $(ratio "$results/installer-$fs-x$scale.json")"
        fi
        peak_line "$work" "$b"
        rm -rf "$work"
    done
    rm -rf "$tree"
done
rmdir "$disk" 2>/dev/null || true
