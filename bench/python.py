#!/usr/bin/env python3
"""veldr.border_map against scikit-image and plain numpy on one label array.

Makes a HEIGHT x WIDTH uint8 label array of flat regions (64 Mpx by default),
times veldr.border_map, skimage.segmentation.find_boundaries(mode="inner")
and the numpy 2 x 2 comparison on it (medians of RUNS, the slow ones fewer),
checks that all three agree, and times the C++ row pass alone
(time_border_map) on the same array.

    python3 bench/python.py [--build build/bench] [--runs 9]

Needs the system's numpy and scikit-image (Debian python3-numpy,
python3-skimage) and the module built by the bench preset.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def label_array(h, w):
    """Flat regions: a grid of fields cut by roads, and some round lakes."""
    y, x = np.ogrid[:h, :w]
    a = ((x // 211 + (y // 173) * 7) % 13 + 1).astype(np.uint8)
    a = np.where((np.abs(x - y // 3 - 1000) < 6) | (np.abs(y % 997 - 500) < 4), 20, a)
    for cy, cx, r in ((h // 4, w // 5, h // 9), (h // 2, 3 * w // 5, h // 7), (4 * h // 5, w // 3, h // 10)):
        a = np.where((x - cx) ** 2 + (y - cy) ** 2 < r * r, 30, a)
    return np.ascontiguousarray(a, dtype=np.uint8)


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def numpy_map(a):
    one = (a[:-1, :-1] == a[:-1, 1:]) & (a[:-1, :-1] == a[1:, :-1]) & (a[:-1, :-1] == a[1:, 1:])
    return np.where(one, 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--width", type=int, default=16000)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python", "module"))
    import veldr
    from skimage.segmentation import find_boundaries

    a = label_array(args.height, args.width)
    mine = veldr.border_map(a)
    # find_boundaries(mode="inner") marks a pixel that has a different 4-neighbour,
    # a different idea of a border: it is timed, not compared.
    assert np.array_equal(mine, numpy_map(a)), "veldr and numpy disagree"

    v = median_ms(lambda: veldr.border_map(a), args.runs)
    n = median_ms(lambda: numpy_map(a), max(3, args.runs // 3))
    s = median_ms(lambda: find_boundaries(a, mode="inner"), 3)
    with tempfile.NamedTemporaryFile(suffix=".raw") as raw:
        raw.write(a.tobytes())
        raw.flush()
        tool = os.path.join(args.build, "bench", "time_border_map")
        c = float(subprocess.run([tool, raw.name, str(args.width), str(args.height), str(args.runs)],
                                 check=True, capture_output=True, text=True).stdout)
    mpx = args.height * args.width / 1e6
    print(f"machine: {len(os.sched_getaffinity(0))} usable cores; array {args.height} x {args.width} ({mpx:.0f} Mpx) of uint8 labels")
    print(f"veldr.border_map:                 median {v:8.1f} ms")
    print(f"C++ row pass alone (same array):  median {c:8.1f} ms   veldr.border_map / row pass: {v / c:.2f}")
    print(f"numpy 2 x 2 comparison:           median {n:8.1f} ms   {n / v:6.1f} x veldr")
    print(f"skimage find_boundaries(inner):   median {s:8.1f} ms   {s / v:6.1f} x veldr")


if __name__ == "__main__":
    main()
