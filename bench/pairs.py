#!/usr/bin/env python3
"""The table of which labels meet (CSV) against the border map (BMP) of the same input.

Makes a SIZE x SIZE uint32 raster of LABELS Voronoi regions (each pixel the
label of its nearest of LABELS random seeds, the labels themselves random
32-bit numbers), written as an uncompressed and as a Deflate-tiled TIFF
with tifffile, then times `veldr IN OUT.bmp` against `veldr IN OUT.csv` in
interleaved rounds (every output removed before each run), on every usable
core and on two (taskset -c 0,1), and prints the medians and their ratio;
then the peak resident memory of each run (GNU time).

    python3 bench/pairs.py [--veldr build/release/veldr] [--dir /dev/shm] [--size 4096] [--labels 20000] [--rounds 9]
"""
import argparse
import os
import statistics
import subprocess
import time

import numpy as np


def voronoi(size, labels, seed=1):
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    seeds = rng.uniform(0, size, size=(labels, 2))
    names = rng.choice(np.iinfo(np.uint32).max, size=labels, replace=False).astype(np.uint32)
    y, x = np.mgrid[0:size, 0:size]
    _, nearest = cKDTree(seeds).query(np.column_stack([y.ravel(), x.ravel()]), workers=-1)
    return names[nearest].reshape(size, size)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(cmd):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], check=True, capture_output=True, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def rounds(commands, n, outputs):
    """Each round runs every command once, outputs removed first; the medians."""
    times = {name: [] for name in commands}
    for _ in range(n):
        for name, cmd in commands.items():
            for o in outputs:
                remove(o)
            times[name].append(timed(cmd))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--veldr", default=os.path.join(os.path.dirname(__file__), "..", "build", "release", "veldr"))
    p.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--labels", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=9)
    args = p.parse_args()
    import tifffile

    work = os.path.join(args.dir, f"veldr-pairs-{os.getpid()}")
    os.makedirs(work)
    try:
        a = voronoi(args.size, args.labels)
        inputs = {"uncompressed TIFF": os.path.join(work, "none.tif"), "Deflate tiled TIFF": os.path.join(work, "tiled.tif")}
        tifffile.imwrite(inputs["uncompressed TIFF"], a)
        tifffile.imwrite(inputs["Deflate tiled TIFF"], a, compression="zlib", tile=(256, 256))
        bmp, csv = os.path.join(work, "out.bmp"), os.path.join(work, "out.csv")
        subprocess.run([args.veldr, inputs["uncompressed TIFF"], csv], check=True)
        with open(csv) as f:
            pairs = sum(1 for _ in f) - 1
        print(f"{args.size} x {args.size} uint32, {args.labels} Voronoi labels, {pairs} pairs that meet; "
              f"medians of {args.rounds} interleaved rounds")
        for where, prefix in (("every core", []), ("taskset -c 0,1", ["taskset", "-c", "0,1"])):
            for name, src in inputs.items():
                m = rounds({"bmp": [*prefix, args.veldr, src, bmp], "csv": [*prefix, args.veldr, src, csv]},
                           args.rounds, [bmp, csv])
                print(f"  {where}, {name}: BMP map {m['bmp'] * 1000:7.1f} ms, CSV {m['csv'] * 1000:7.1f} ms; "
                      f"ratio {m['csv'] / m['bmp']:.2f}")
        for name, src in inputs.items():
            remove(bmp)
            remove(csv)
            print(f"  peak memory, {name}: BMP map {peak_kib([args.veldr, src, bmp]) / 1024:.0f} MiB, "
                  f"CSV {peak_kib([args.veldr, src, csv]) / 1024:.0f} MiB")
    finally:
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    main()
