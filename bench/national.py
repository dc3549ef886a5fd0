#!/usr/bin/env python3
"""National-scale rasters: time per pixel and peak memory at 1 and 10 Gpx.

Makes SIDE x SIDE tiled Deflate GeoTIFFs of flat class regions with
make_national (31,623 and 100,000 on a side by default: 1 and 10 Gpx), then
converts each to a TIFF map, ROUNDS times, timing every run and taking its
peak resident memory as GNU time measures it, and prints one line a size:
the median seconds, nanoseconds per input pixel and the peak in MiB. The
inputs, a few hundred MB each, are kept in --dir for the next run.

    python3 bench/national.py [--build build/bench] [--dir DIR] [--sides 31623,100000] [--rounds 3]
"""
import argparse
import os
import statistics
import subprocess


def run_measured(cmd):
    """Wall seconds and peak resident KiB of one run, by GNU time (Debian package time)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *cmd], check=True, capture_output=True, text=True)
    seconds, kib = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--dir", default="build/national")
    parser.add_argument("--sides", default="31623,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--output", default="map.tif", help="the map's name in --dir: its suffix picks the format")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    veldr = os.path.join(args.build, "veldr")
    make = os.path.join(args.build, "bench", "make_national")
    print(f"{'side':>8} {'Gpx':>6} {'input MB':>9} {'map MB':>8} {'seconds':>8} {'ns/px':>6} {'peak MiB':>9}")
    for side in (int(s) for s in args.sides.split(",")):
        source = os.path.join(args.dir, f"national-{side}.tif")
        if not os.path.exists(source):
            subprocess.run([make, str(side), source], check=True)
        out = os.path.join(args.dir, args.output)
        runs = []
        for _ in range(args.rounds):
            if os.path.exists(out):
                os.remove(out)
            runs.append(run_measured([veldr, "--quiet", source, out]))
        seconds = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs) / 1024
        pixels = side * side
        print(f"{side:>8} {pixels / 1e9:>6.2f} {os.path.getsize(source) / 1e6:>9.0f} "
              f"{os.path.getsize(out) / 1e6:>8.0f} {seconds:>8.2f} {seconds / pixels * 1e9:>6.2f} {peak:>9.0f}")


if __name__ == "__main__":
    main()
