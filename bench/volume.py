#!/usr/bin/env python3
"""veldr.border_map of a volume against scikit-image and plain numpy.

Makes a DEPTH x HEIGHT x WIDTH uint32 label volume (192 x 512 x 512 by
default) of about LABELS Voronoi cells (20,000: the nearest of as many
random seeds, by scipy's cKDTree), then in one run, in interleaved rounds
(medians of ROUNDS):

  - veldr.border_map(labels), the map of shape (d - 1, h - 1, w - 1);
  - the numpy 2 x 2 x 2 comparison, seven whole-array compares: each
    slice's 2 x 2 block one label, and the two slices' the same one;
  - skimage.segmentation.find_boundaries(labels, mode="thick"), its
    default, and mode="inner": the modes of its that run at this size. They
    mark labels (a voxel with a different face neighbour), not the corners
    between them, so their output is one voxel larger each way and not the
    same map;
  - find_boundaries(mode="subpixel"), the only mode that gives this map
    ([1::2, 1::2, 1::2] of its (2d - 1) x (2h - 1) x (2w - 1) output is
    exactly veldr's), but in three dimensions it runs a Python function
    at every voxel (scipy's generic_filter), about a thousand times slower:
    it is timed on a slab of the first SLAB slices (2), its time for the
    whole volume is that per voxel times the volume's voxels.

veldr's map is checked equal to numpy's and to subpixel's (on the slab)
first. Then each one's memory beyond the labels, in a child process of its
own that loads the labels from a .npy file: the growth of the peak resident
set over one call (VmHWM in /proc/self/status, set back to the resident set
through /proc/self/clear_refs first), less the bytes of veldr's map, per
voxel of the labels (subpixel's on the slab).

    python3 bench/volume.py [--build build/bench] [--rounds 7]
    taskset -c 0,1 python3 bench/volume.py

Needs the system's numpy, scipy and scikit-image (Debian python3-numpy,
python3-scipy, python3-skimage) and the module built by the bench preset.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def voronoi_volume(d, h, w, cells, seed=1):
    """uint32 labels 1..cells: each voxel the number of its nearest seed, a slice at a time."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    seeds = rng.random((cells, 3)) * (d, h, w)
    tree = cKDTree(seeds)
    labels = np.empty((d, h, w), dtype=np.uint32)
    i, j = np.mgrid[:h, :w]
    plane = np.column_stack([np.zeros(h * w), i.ravel(), j.ravel()])
    for k in range(d):
        plane[:, 0] = k
        _, nearest = tree.query(plane, workers=-1)
        labels[k] = (nearest + 1).reshape(h, w)
    return labels


def numpy_map(a):
    """The 2 x 2 x 2 rule in whole-array numpy: seven compares, as few as the rule needs."""
    p, q = a[:-1], a[1:]
    first = p[:, :-1, :-1]
    one = (first == p[:, :-1, 1:]) & (first == p[:, 1:, :-1]) & (first == p[:, 1:, 1:])
    second = q[:, :-1, :-1]
    one &= (second == q[:, :-1, 1:]) & (second == q[:, 1:, :-1]) & (second == q[:, 1:, 1:])
    one &= first == second
    return np.where(one, np.uint8(0), np.uint8(255))


def methods(veldr):
    from skimage.segmentation import find_boundaries

    return {
        "veldr": veldr.border_map,
        "numpy": numpy_map,
        "thick": lambda a: find_boundaries(a, mode="thick"),
        "inner": lambda a: find_boundaries(a, mode="inner"),
        "subpixel": lambda a: find_boundaries(a, mode="subpixel"),
    }


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def memory_child(build, name, path):
    """Prints the peak resident set's growth over one call of the method, in bytes, and the result's bytes."""
    sys.path.insert(0, os.path.join(build, "python", "module"))
    import veldr

    fn = methods(veldr)[name]
    a = np.load(path)
    # The peak so far set back to what the process holds now (getrusage's
    # ru_maxrss would keep the parent's peak across the exec).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    fn(a)
    print((status_kib("VmHWM") - before) * 1024, a.size)


def median_ms(times):
    return statistics.median(times) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--shape", default="192,512,512", help="DEPTH,HEIGHT,WIDTH")
    ap.add_argument("--labels", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--slab", type=int, default=2, help="slices that find_boundaries(mode='subpixel') is timed on")
    ap.add_argument("--memory-child", nargs=2, metavar=("METHOD", "NPY"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.build, *args.memory_child)
        return
    sys.path.insert(0, os.path.join(args.build, "python", "module"))
    import veldr

    d, h, w = (int(n) for n in args.shape.split(","))
    start = time.perf_counter()
    a = voronoi_volume(d, h, w, args.labels)
    made = time.perf_counter() - start
    fns = methods(veldr)

    slab = np.ascontiguousarray(a[: args.slab])
    mine = veldr.border_map(a)
    assert np.array_equal(mine, numpy_map(a)), "veldr and numpy disagree"
    subpixel = fns["subpixel"](slab)[1::2, 1::2, 1::2]
    assert np.array_equal(veldr.border_map(slab), np.where(subpixel, 255, 0)), "veldr and subpixel disagree"
    del subpixel

    times = {name: [] for name in fns}
    for r in range(args.rounds):
        for name, fn in fns.items():
            if name == "subpixel" and r >= 3:
                continue  # minutes a round: three are enough for a median
            t = time.perf_counter()
            fn(slab if name == "subpixel" else a)
            times[name].append(time.perf_counter() - t)
    ms = {name: median_ms(t) for name, t in times.items()}
    ms["subpixel"] *= a.size / slab.size

    extra = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in fns:
            path = os.path.join(tmp, name + ".npy")
            np.save(path, slab if name == "subpixel" else a)
            out = subprocess.run([sys.executable, __file__, "--build", args.build, "--memory-child", name, path],
                                 check=True, capture_output=True, text=True).stdout.split()
            grown, voxels = int(out[0]), int(out[1])
            extra[name] = (grown - mine.nbytes * voxels / a.size) / voxels
            os.remove(path)

    cores = len(os.sched_getaffinity(0))
    print(f"machine: {cores} usable cores; labels {d} x {h} x {w} uint32, {len(np.unique(a))} Voronoi cells "
          f"(made in {made:.1f} s); medians of {args.rounds} interleaved rounds")
    print(f"{'':34}{'median':>11}{'vs veldr':>10}{'extra bytes a voxel':>22}")
    rows = [("veldr.border_map", "veldr"), ("numpy 2 x 2 x 2, seven compares", "numpy"),
            ("find_boundaries(mode='thick')", "thick"), ("find_boundaries(mode='inner')", "inner"),
            ("find_boundaries(mode='subpixel') *", "subpixel")]
    for label, name in rows:
        ratio = ms[name] / ms["veldr"]
        print(f"{label:34}{ms[name]:8.1f} ms{ratio:9.1f}x{extra[name]:22.2f}")
    print(f"* timed on the first {args.slab} slices (medians of {len(times['subpixel'])}), "
          "per voxel times the volume's voxels")
    print("extra bytes: growth of the peak resident set over one call, less the map's bytes, per voxel")


if __name__ == "__main__":
    main()
