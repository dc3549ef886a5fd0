#!/usr/bin/env python3
"""Two builds of veldr side by side, alternating.

    python3 bench/compare_builds.py OLD_VELDR NEW_VELDR LABELS.bmp [--rounds 7] [--dir /dev/shm]
    python3 bench/compare_builds.py OLD_VELDR NEW_VELDR LABELS.bmp --bmp [--rounds 11]
        [--dir /dev/shm] [--disk-dir build] [--cores "all;0,1"]
    python3 bench/compare_builds.py OLD_VELDR NEW_VELDR --inputs A,B,... [--maps bmp,png,tif,tif:--tiles=512]
        [--rounds 7] [--dir /dev/shm] [--cores "all;0,1"]

With --inputs A,B,... (files made by formats_tool layouts, say) it times
each build converting each of them into each of --maps (bmp,png,tif), in
interleaved rounds, on every usable core and on two (--cores); a map
written with options names them after a colon (tif:--tiles=512).

By default runs `veldr LABELS.bmp DIR/map.png` (and `.tif`) with each build
in turn, ROUNDS times each, every output removed before its run, on every
usable core and on one (`taskset -c 3`), and prints the medians and the
maps' sizes.

With --bmp, the banded route instead: each build writes a BMP map of
LABELS.bmp against `dd bs=1M` copying it, in a memory file system (--dir)
and on a disk (--disk-dir), under each CPU list of --cores (`all` for every
usable core, else a `taskset -c` list). The input is copied beside each
output first and read into the page cache. Each round runs old, new and dd
once each, so that a busy moment of a shared machine falls on all three
alike; the medians, and each build's ratio to dd, are printed."""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def compressed_maps(builds, args):
    for ext in (".png", ".tif"):
        for cores, prefix in (("every core", ()), ("one core", ("taskset", "-c", "3"))):
            times = {name: [] for name, _ in builds}
            sizes = {}
            for _ in range(args.rounds):
                for name, exe in builds:
                    out = os.path.join(args.dir, f"veldr-compare-{name}{ext}")
                    remove(out)
                    start = time.perf_counter()
                    subprocess.run([*prefix, exe, args.labels, out], check=True)
                    times[name].append(time.perf_counter() - start)
                    sizes[name] = os.path.getsize(out)
                    os.remove(out)
            print(f"{ext[1:].upper()} map, {cores}: " + ", ".join(
                f"{name} {statistics.median(times[name]) * 1000:.1f} ms ({sizes[name] / 1e6:.2f} MB)"
                for name, _ in builds))


def bitmap_maps_against_dd(builds, args):
    places = (("memory", args.dir), ("disk", args.disk_dir))
    print(f"BMP map of {args.labels} against dd bs=1M, medians of {args.rounds} interleaved rounds")
    for kind, where in places:
        work = tempfile.mkdtemp(prefix="veldr-compare-", dir=where)
        try:
            src, out = os.path.join(work, "in.bmp"), os.path.join(work, "out.bmp")
            shutil.copyfile(args.labels, src)
            with open(src, "rb") as f:  # into the page cache
                while f.read(1 << 20):
                    pass
            for cores in args.cores.split(";"):
                prefix = [] if cores == "all" else ["taskset", "-c", cores]
                runs = [(name, [exe, src, out]) for name, exe in builds]
                runs.append(("dd", ["dd", f"if={src}", f"of={out}", "bs=1M", "status=none"]))
                times = {name: [] for name, _ in runs}
                for _ in range(args.rounds):
                    for name, cmd in runs:
                        remove(out)  # every run writes a new file, none pays for truncating an old one
                        times[name].append(timed([*prefix, *cmd]))
                remove(out)
                m = {name: statistics.median(t) for name, t in times.items()}
                label = f"{len(os.sched_getaffinity(0))} cores" if cores == "all" else f"cores {cores}"
                print(f"  {kind:<6} {label:<10} dd {m['dd'] * 1000:6.1f} ms; " + "; ".join(
                    f"{name} {m[name] * 1000:6.1f} ms, ratio {m[name] / m['dd']:.2f}" for name, _ in builds))
        finally:
            shutil.rmtree(work)


def inputs_into_maps(builds, args):
    files = args.inputs.split(",")
    for f in files:  # into the page cache
        with open(f, "rb") as warm:
            while warm.read(1 << 20):
                pass
    print(f"inputs into maps, medians of {args.rounds} interleaved rounds, in {args.dir}")
    for cores in args.cores.split(";"):
        prefix = [] if cores == "all" else ["taskset", "-c", cores]
        label = f"{len(os.sched_getaffinity(0))} cores" if cores == "all" else f"cores {cores}"
        jobs = [(f, ext) for f in files for ext in args.maps.split(",")]
        times = {(job, name): [] for job in jobs for name, _ in builds}
        for _ in range(args.rounds):
            for f, ext in jobs:
                suffix, *options = ext.split(":")  # tif:--tiles=512: a TIFF map with that option
                for name, exe in builds:
                    out = os.path.join(args.dir, f"veldr-compare.{suffix}")
                    remove(out)
                    times[((f, ext), name)].append(timed([*prefix, exe, *options, f, out]))
                    remove(out)
        for f, ext in jobs:
            print(f"  {label:<10} {os.path.basename(f):<16} -> {ext}: " + "; ".join(
                f"{name} {statistics.median(times[((f, ext), name)]) * 1000:6.1f} ms" for name, _ in builds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("labels", nargs="?", help="a BMP of labels; not needed with --inputs")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    ap.add_argument("--bmp", action="store_true", help="BMP maps against dd instead of PNG and TIFF maps")
    ap.add_argument("--disk-dir", default=os.path.abspath("build"))
    ap.add_argument("--cores", default="all;0,1", help="semicolon-separated: all, or a taskset -c list")
    ap.add_argument("--inputs", help="comma-separated inputs to convert into each of --maps")
    ap.add_argument("--maps", default="bmp,png,tif")
    args = ap.parse_args()
    builds = (("old", args.old), ("new", args.new))
    if args.inputs:
        inputs_into_maps(builds, args)
    elif args.bmp:
        bitmap_maps_against_dd(builds, args)
    else:
        compressed_maps(builds, args)


if __name__ == "__main__":
    main()
