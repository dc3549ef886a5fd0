#!/usr/bin/env python3
"""Whole-program benchmark: veldr against dd on the same large input.

Makes a WIDTH x HEIGHT map with make_example, warms it into the page cache,
then times `veldr IN OUT` and `dd if=IN of=OUT bs=1M` alternately, PAIRS
times each, and prints the medians and their ratio. Then the peak resident
memory of veldr at two heights, and the row pass alone (bench_trace).

    python3 bench/run.py [--build build/bench] [--dir /dev/shm] [--pairs 7]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd):
    """Wall time of one run."""
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(cmd):
    """Peak resident memory of one run in KiB, as GNU time measures it (Debian package time).

    A child forked from this Python process would carry Python's own memory in
    its figure, so the measuring is left to the small time program."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], check=True, capture_output=True, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def make_input(make_example, width, height, path):
    subprocess.run([make_example, str(width), str(height), path], check=True)
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 20):
            pass


def compare_with_dd(veldr, src, out, pairs):
    times = {"veldr": [], "dd": []}
    for _ in range(pairs):
        for name, cmd in (("veldr", [veldr, src, out]), ("dd", ["dd", f"if={src}", f"of={out}", "bs=1M"])):
            remove(out)  # both write a new file, neither pays for truncating an old one
            times[name].append(timed(cmd))
    remove(out)
    return times


def predicted_kib(width):
    """The buffers a run holds, as the README's formula gives them: two blocks
    of input rows and one of output rows, each 256 KiB or one row if that is
    larger, and the 64 KiB read-ahead buffer."""
    block = 256 * 1024
    row_in, row_out = (width + 3) // 4 * 4, (width + 2) // 4 * 4
    return (2 * max(row_in, block) + max(row_out, block) + 64 * 1024) / 1024


def memory_by_width(veldr, make_example, src, out):
    """Peak resident memory against the width: the rows held are what grows."""
    print("peak resident memory by width (4 rows each), measured / buffers by the formula:")
    for width in (1000, 16000, 100000, 1000000, 10000000):
        make_input(make_example, width, 4, src)
        peak = peak_kib([veldr, src, out])
        remove(out)
        print(f"  width {width:>8}: {peak / 1024:7.1f} MiB / {predicted_kib(width) / 1024:7.1f} MiB")


def row_pass(bench_trace):
    result = subprocess.run([bench_trace, "--benchmark_format=json", "--benchmark_repetitions=5",
                             "--benchmark_report_aggregates_only=true"], check=True, capture_output=True, text=True)
    rows = []
    for b in json.loads(result.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rows.append((b["run_name"].split("/")[-1], b["bytes_per_second"] / 1e9))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    ap.add_argument("--width", type=int, default=16000)
    ap.add_argument("--height", type=int, default=16000)
    ap.add_argument("--pairs", type=int, default=7)
    args = ap.parse_args()
    veldr = os.path.join(args.build, "veldr")
    make_example = os.path.join(args.build, "make_example")
    bench_trace = os.path.join(args.build, "bench", "bench_trace")

    work = tempfile.mkdtemp(prefix="veldr-bench-", dir=args.dir)
    src, out = os.path.join(work, "in.bmp"), os.path.join(work, "out.bmp")
    try:
        make_input(make_example, args.width, args.height, src)
        size = os.path.getsize(src)
        times = compare_with_dd(veldr, src, out, args.pairs)
        v, d = statistics.median(times["veldr"]), statistics.median(times["dd"])
        print(f"machine: {os.cpu_count()} cores")
        print(f"input: {args.width} x {args.height}, {size / 1e6:.0f} MB, in {args.dir}")
        print(f"veldr: median {v * 1000:.1f} ms over {args.pairs} runs, {size / v / 1e9:.2f} GB/s of input")
        print(f"dd bs=1M: median {d * 1000:.1f} ms over {args.pairs} runs, {size / d / 1e9:.2f} GB/s")
        print(f"ratio veldr / dd: {v / d:.2f}")

        for height in (1000, 16000):
            make_input(make_example, args.width, height, src)
            peak = peak_kib([veldr, src, out])
            remove(out)
            print(f"peak resident memory, {args.width} x {height}: {peak / 1024:.1f} MiB")
        memory_by_width(veldr, make_example, src, out)
    finally:
        remove(src)
        remove(out)
        os.rmdir(work)

    print("row pass alone (median of 5), one core:")
    for width, gbps in row_pass(bench_trace):
        print(f"  width {width:>5}: {gbps:.1f} GB/s of input")


if __name__ == "__main__":
    main()
