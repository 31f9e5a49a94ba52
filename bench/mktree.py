#!/usr/bin/env python3
"""Makes a product-shaped tree for the extraction benchmark, the same one on every run.

    mktree.py DEST [--scale N] [--shape product|small|large]

The product shape (the default): DEST/marrowdex gets 684 * N regular files (about 16 MB *
N): mostly small text files and a few large binaries, one to six directories deep below
marrowdex, paths of at most 53 bytes, modes among 644, 664, 666, 755, 775 and 777.
The small shape: 20,000 * N files of 0 to 4 KB in the same kind of directories (400 * N
of them). The large shape: 8 * N files of 64 MB of random bytes below marrowdex/big.
"""
import argparse
import os
import random

MODES = [0o644, 0o644, 0o644, 0o664, 0o666, 0o755, 0o755, 0o775, 0o777]
SYLLABLES = ["ar", "ba", "co", "de", "ex", "fi", "go", "hu", "in", "jo", "ka", "li", "mo",
             "nu", "op", "pa", "qu", "ro", "si", "tu", "ul", "vi", "wo", "xe", "yo", "ze"]
WORDS = ["commit", "branch", "merge", "repository", "change", "revision", "file", "delta",
         "history", "tag", "pull", "push", "clone", "config", "index", "tree", "node",
         "the", "a", "of", "to", "and", "is", "in", "for", "with", "on", "that"]
TOP = "marrowdex"
MAX_PATH = 53


def name(rng, lo, hi):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(lo, hi)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--shape", choices=["product", "small", "large"], default="product")
    args = ap.parse_args()
    rng = random.Random(684)
    if args.shape == "large":
        for i in range(8 * args.scale):
            write(rng, os.path.join(args.dest, TOP, "big", "f%02d.bin" % i),
                  rng.randbytes(64 << 20))
        return
    small = args.shape == "small"

    # Directories first: each below the top or below an earlier one, at most six deep.
    dirs = [(TOP, 0)]
    while len(dirs) < (400 if small else 40) * args.scale + 1:
        parent, depth = rng.choice(dirs)
        if depth == 6:
            continue
        path = parent + "/" + name(rng, 1, 3)
        if len(path) > MAX_PATH - 8 or any(d == path for d, _ in dirs):
            continue
        dirs.append((path, depth + 1))
    dirs = dirs[1:]
    taken = {d for d, _ in dirs}

    text = " ".join(rng.choice(WORDS) for _ in range(200000)).encode()
    text = b"\n".join(text[i:i + 72] for i in range(0, len(text), 72))
    files = (20000 if small else 684) * args.scale
    binaries = 0 if small else 14 * args.scale
    seen = set()
    for i in range(files):
        while True:
            d, _ = rng.choice(dirs)
            ext = ".so" if i < binaries else rng.choice([".py", ".txt", ".h", ".tcl", ""])
            path = d + "/" + name(rng, 1, 4) + ext
            if len(path) <= MAX_PATH and path not in seen and path not in taken:
                break
        seen.add(path)
        if i < binaries:
            data = rng.randbytes(rng.randint(500_000, 1_000_000))
        elif small:
            size = rng.randint(0, 4096)
            start = rng.randint(0, len(text) - size - 1)
            data = text[start:start + size]
        else:
            size = min(int(rng.lognormvariate(8.3, 1.0)), len(text) - 1)
            start = rng.randint(0, len(text) - size - 1)
            data = text[start:start + size]
        write(rng, os.path.join(args.dest, path), data)


def write(rng, full, data):
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, rng.choice(MODES))


if __name__ == "__main__":
    main()
