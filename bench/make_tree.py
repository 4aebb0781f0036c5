#!/usr/bin/env python3
"""Writes a folder shaped like a game client for the extraction benchmark.

    make_tree.py OUT TOTAL_BYTES FILES [SEED]

A few large files hold 30% of the bytes, the rest are many small files of
log-uniform sizes (256 B to 512 KiB) in a few hundred nested folders. Half of
the bytes are random (incompressible), half word-like text that compresses
about 3:1. The same arguments always give the same tree.
"""
import os
import random
import sys


def main():
    out, total, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)

    letters = "abcdefghijklmnopqrstuvwxyz"
    vocabulary = ["".join(rng.choices(letters, k=rng.randint(2, 9))) for _ in range(4000)]
    pool = bytearray()
    while len(pool) < 32 << 20:
        line = " ".join(rng.choices(vocabulary, k=rng.randint(4, 16)))
        pool += line.encode() + b"\n"

    def text(size):
        data = bytearray()
        while len(data) < size:
            start = rng.randrange(len(pool) - 4096)
            data += pool[start:start + min(size - len(data), rng.randint(4096, 1 << 20))]
        return bytes(data[:size])

    folders = [""]
    for i in range(max(count // 25, 1)):
        parent = rng.choice(folders) if len(folders) < 12 or rng.random() < 0.7 else ""
        if parent.count("/") >= 4:
            parent = ""
        folders.append(f"{parent}/d{i:03}" if parent else f"d{i:03}")

    large = 6
    large_bytes = int(total * 0.3)
    small_weights = [2 ** rng.uniform(8, 19) for _ in range(count - large)]
    scale = (total - large_bytes) / sum(small_weights)
    sizes = [large_bytes // large] * large + [max(1, int(w * scale)) for w in small_weights]

    for index, size in enumerate(sizes):
        folder = folders[0] if index < large else rng.choice(folders)
        path = os.path.join(out, folder, f"f{index:05}.{'pak' if index < large else 'dat'}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        random_bytes = index % 2 == 0
        with open(path, "wb") as f:
            left = size
            while left > 0:
                piece = min(left, 8 << 20)
                f.write(rng.randbytes(piece) if random_bytes else text(piece))
                left -= piece

    # The installer (and kyctl pack) refuses a client without its launcher.
    with open(os.path.join(out, "Launcher.exe"), "wb") as f:
        f.write(b"MZ launcher of the benchmark tree\n")


if __name__ == "__main__":
    main()
