#!/usr/bin/env python3
"""Two builds of veldr writing the same PNG and TIFF maps, alternating.

    python3 bench/compare_builds.py OLD_VELDR NEW_VELDR LABELS.bmp [--rounds 7] [--dir /dev/shm]

Runs `veldr LABELS.bmp DIR/map.png` (and `.tif`) with each build in turn,
ROUNDS times each, every output removed before its run, on every usable
core and on one (`taskset -c 3`), and prints the medians and the maps'
sizes."""
import argparse
import os
import statistics
import subprocess
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("labels")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    args = ap.parse_args()
    builds = (("old", args.old), ("new", args.new))
    for ext in (".png", ".tif"):
        for cores, prefix in (("every core", ()), ("one core", ("taskset", "-c", "3"))):
            times = {name: [] for name, _ in builds}
            sizes = {}
            for _ in range(args.rounds):
                for name, exe in builds:
                    out = os.path.join(args.dir, f"veldr-compare-{name}{ext}")
                    if os.path.exists(out):
                        os.remove(out)
                    start = time.perf_counter()
                    subprocess.run([*prefix, exe, args.labels, out], check=True)
                    times[name].append(time.perf_counter() - start)
                    sizes[name] = os.path.getsize(out)
                    os.remove(out)
            print(f"{ext[1:].upper()} map, {cores}: " + ", ".join(
                f"{name} {statistics.median(times[name]) * 1000:.1f} ms ({sizes[name] / 1e6:.2f} MB)"
                for name, _ in builds))


if __name__ == "__main__":
    main()
