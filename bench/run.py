#!/usr/bin/env python3
"""Whole-program benchmark: veldr against dd on the same large input.

Makes a WIDTH x HEIGHT map with make_example, warms it into the page cache,
then times `veldr IN OUT` and `dd if=IN of=OUT bs=1M` alternately, PAIRS
times each (every output removed before each run), and prints the medians
and their ratio: in a memory file system (--dir, /dev/shm) and on a disk
(--disk-dir, beside the build), on every usable core and on two
(taskset -c 0,1). Then the streaming path into a pipe against dd into the
same pipe, the peak resident memory of both paths and at several widths,
and the row pass alone (bench_trace). Last, every input path into a BMP map
on the same 4000 x 64000 labels (--paths-width, --paths-height): TIFFs in
GDAL's default layouts and a PNG against decoding each alone on one core
and against the BMP, and the library's convert_file and Python's
veldr.convert against the program, in interleaved rounds on every usable
core and on two, in a memory file system and on the disk; --paths-only
runs that alone.

    python3 bench/run.py [--build build/bench] [--dir /dev/shm] [--disk-dir DIR] [--pairs 7] [--paths-only]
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


def compare_with_dd(veldr, src, out, pairs, prefix=()):
    """veldr IN OUT against dd on the same files, alternating, outputs removed before each run."""
    times = {"veldr": [], "dd": []}
    for _ in range(pairs):
        for name, cmd in (("veldr", [veldr, src, out]), ("dd", ["dd", f"if={src}", f"of={out}", "bs=1M", "status=none"])):
            remove(out)  # both write a new file, neither pays for truncating an old one
            times[name].append(timed([*prefix, *cmd]))
    remove(out)
    return statistics.median(times["veldr"]), statistics.median(times["dd"])


def compare_into_pipe(veldr, src, pairs):
    """The streaming path: veldr writing into a pipe against dd writing into the same kind of pipe."""
    times = {"veldr": [], "dd": []}
    for _ in range(pairs):
        for name, line in (("veldr", f"'{veldr}' '{src}' /dev/stdout | cat > /dev/null"),
                           ("dd", f"dd if='{src}' bs=1M status=none | cat > /dev/null")):
            times[name].append(timed(["sh", "-c", line]))
    return statistics.median(times["veldr"]), statistics.median(times["dd"])


def median_of(cmd, pairs, before=None):
    times = []
    for _ in range(pairs):
        if before:
            before()
        times.append(timed(cmd))
    return statistics.median(times)


def formats(veldr, make_example, tool, work, args):
    """PNG and TIFF: converting each to a BMP map against decoding it alone with
    the same library (the floor), and writing a PNG or TIFF map against a BMP
    map, on the same WIDTH x HEIGHT map."""
    if not os.path.exists(tool):
        print("formats: skipped, built without libspng or libtiff")
        return
    bmp, png, tif = (os.path.join(work, "labels." + ext) for ext in ("bmp", "png", "tif"))
    out = os.path.join(work, "out")
    make_input(make_example, args.width, args.height, bmp)
    subprocess.run([tool, "make", bmp, png, tif], check=True)
    print(f"formats, {args.width} x {args.height} labels: PNG {os.path.getsize(png) / 1e6:.1f} MB, "
          f"LZW TIFF {os.path.getsize(tif) / 1e6:.1f} MB")
    clear = lambda: [remove(out + ext) for ext in (".bmp", ".png", ".tif")]
    for name, src in (("PNG", png), ("TIFF", tif)):
        v = median_of([veldr, src, out + ".bmp"], args.pairs, clear)
        d = median_of([tool, "decode", src], args.pairs)
        print(f"  {name} to BMP map: {v * 1000:7.1f} ms, decoding alone {d * 1000:7.1f} ms; ratio {v / d:.2f}")
    to_bmp = median_of([veldr, bmp, out + ".bmp"], args.pairs, clear)
    to_stream = median_of(["sh", "-c", f"'{veldr}' '{bmp}' /dev/stdout > '{out}.bmp'"], args.pairs, clear)
    for name, ext in (("PNG", ".png"), ("TIFF", ".tif")):
        v = median_of([veldr, bmp, out + ext], args.pairs, clear)
        print(f"  BMP to {name} map: {v * 1000:7.1f} ms; BMP to BMP map {to_bmp * 1000:.1f} ms (bands), "
              f"{to_stream * 1000:.1f} ms (streaming); ratios {v / to_bmp:.1f} and {v / to_stream:.1f}")
    clear()
    for f in (bmp, png, tif):
        remove(f)


def paths(veldr, make_example, tool, work, args):
    """Every input path into a BMP map, in interleaved rounds: each round
    runs every command once, outputs removed before each run, so that a
    busy moment of a shared machine falls on all of them alike."""
    if not os.path.exists(tool):
        print("paths: skipped, built without libspng or libtiff")
        return
    w, h = args.paths_width, args.paths_height
    bmp, png = os.path.join(work, "labels.bmp"), os.path.join(work, "labels.png")
    make_input(make_example, w, h, bmp)
    subprocess.run([tool, "make", bmp, png, os.path.join(work, "lzw16.tif")], check=True)
    subprocess.run([tool, "layouts", bmp, work], check=True)
    png16, tif16 = os.path.join(work, "labels16.png"), os.path.join(work, "labels16.tif")
    subprocess.run([tool, "make16", bmp, png16, tif16], check=True)
    inputs = [("BMP", bmp), ("tiled Deflate TIFF", os.path.join(work, "tiled.tif")),
              ("Deflate strips TIFF", os.path.join(work, "strips.tif")),
              ("LZW strips TIFF", os.path.join(work, "lzw.tif")),
              ("uncompressed TIFF", os.path.join(work, "none.tif")), ("PNG", png),
              ("16-bit Deflate TIFF", tif16), ("16-bit PNG", png16)]
    for _, f in inputs:
        with open(f, "rb") as warm:
            while warm.read(1 << 20):
                pass
    out = os.path.join(work, "out.bmp")
    module = os.path.join(os.path.dirname(veldr), "python", "module")
    py = (f"import sys, time; sys.path.insert(0, {module!r}); import veldr; t = time.perf_counter(); "
          "veldr.convert(sys.argv[1], sys.argv[2]); print(time.perf_counter() - t)")
    print(f"paths, {w} x {h} labels into a BMP map, in {work}, medians of {args.pairs} interleaved rounds:")
    for cores, prefix in ((usable_cores(), []), (2, ["taskset", "-c", "0,1"])):
        runs = {}
        for name, f in inputs:
            runs[name] = [*prefix, veldr, f, out]
            if name != "BMP":
                runs["decoding " + name] = ["taskset", "-c", "0", tool, "decode", f]
        times = {name: [] for name in runs}
        times["library convert_file"], times["Python veldr.convert"] = [], []
        for _ in range(args.pairs):
            for name, cmd in runs.items():
                remove(out)
                times[name].append(timed(cmd))
            for name, cmd in (("library convert_file", [*prefix, tool, "convert", bmp, out]),
                              ("Python veldr.convert", [*prefix, "/usr/bin/python3", "-c", py, bmp, out])):
                remove(out)
                said = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                times[name].append(float(said.strip().splitlines()[-1]))
        remove(out)
        m = {name: statistics.median(t) for name, t in times.items()}
        print(f"  {cores} cores: BMP to BMP {m['BMP'] * 1000:.1f} ms")
        for name, _ in inputs[1:]:
            v, d = m[name], m["decoding " + name]
            print(f"    {name:<20} {v * 1000:7.1f} ms; decoding alone {d * 1000:7.1f} ms: {v / d:.2f}; "
                  f"against BMP: {v / m['BMP']:.2f}")
        for name in ("library convert_file", "Python veldr.convert"):
            print(f"    {name:<20} {m[name] * 1000:7.1f} ms (in the process); against the program: "
                  f"{m[name] / m['BMP']:.2f}")
    print("  peak resident memory, every core:")
    for name, f in inputs:
        peak = peak_kib([veldr, f, out])
        remove(out)
        print(f"    {name:<20} {peak / 1024:6.1f} MiB")
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))


def usable_cores():
    return len(os.sched_getaffinity(0))


def predicted_kib(width):
    """The streaming path's buffers, as docs/formats-and-options.md's formula gives them: two
    blocks of input rows, each 1 MiB or one row if that is larger, an output
    block of 1 MiB and one row, and the 64 KiB read-ahead buffer."""
    block = 1024 * 1024
    row_in, row_out = (width + 3) // 4 * 4, (width + 2) // 4 * 4
    return (2 * max(row_in, block) + block + max(row_out, 1078) + 64 * 1024) / 1024


def memory_by_width(veldr, make_example, src, out):
    """Peak resident memory of the streaming path against the width: the rows held are what grows."""
    print("peak resident memory by width, streaming (4 rows each), measured / buffers by the formula:")
    for width in (1000, 16000, 100000, 1000000, 10000000):
        make_input(make_example, width, 4, src)
        peak = peak_kib(["sh", "-c", f"'{veldr}' '{src}' /dev/stdout > '{out}'"])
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
    ap.add_argument("--disk-dir", default=os.path.abspath("build"))
    ap.add_argument("--width", type=int, default=16000)
    ap.add_argument("--height", type=int, default=16000)
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--paths-width", type=int, default=4000)
    ap.add_argument("--paths-height", type=int, default=64000)
    ap.add_argument("--paths-only", action="store_true")
    args = ap.parse_args()
    veldr = os.path.join(args.build, "veldr")
    make_example = os.path.join(args.build, "make_example")
    bench_trace = os.path.join(args.build, "bench", "bench_trace")

    print(f"machine: {usable_cores()} usable cores")
    tool = os.path.join(os.path.dirname(veldr), "bench", "formats_tool")
    if args.paths_only:
        for where in (args.dir, args.disk_dir):
            work = tempfile.mkdtemp(prefix="veldr-bench-", dir=where)
            try:
                paths(veldr, make_example, tool, work, args)
            finally:
                for name in os.listdir(work):
                    os.remove(os.path.join(work, name))
                os.rmdir(work)
        return
    places = [("memory", args.dir), ("disk", args.disk_dir)]
    works = {kind: tempfile.mkdtemp(prefix="veldr-bench-", dir=where) for kind, where in places}
    try:
        for kind, where in places:
            work = works[kind]
            src, out = os.path.join(work, "in.bmp"), os.path.join(work, "out.bmp")
            make_input(make_example, args.width, args.height, src)
            size = os.path.getsize(src)
            print(f"input: {args.width} x {args.height}, {size / 1e6:.0f} MB, in {where} ({kind})")
            for cores, prefix in ((usable_cores(), ()), (2, ("taskset", "-c", "0,1"))):
                v, d = compare_with_dd(veldr, src, out, args.pairs, prefix)
                print(f"  {cores:>2} cores: veldr median {v * 1000:7.1f} ms ({size / v / 1e9:.2f} GB/s), "
                      f"dd bs=1M {d * 1000:7.1f} ms; ratio veldr / dd: {v / d:.2f}")
            if kind == "memory":
                v, d = compare_into_pipe(veldr, src, args.pairs)
                print(f"  streaming into a pipe: veldr median {v * 1000:7.1f} ms, dd {d * 1000:7.1f} ms; "
                      f"ratio {v / d:.2f}")
                banded = peak_kib([veldr, src, out])
                remove(out)
                streamed = peak_kib(["sh", "-c", f"'{veldr}' '{src}' /dev/stdout > '{out}'"])
                remove(out)
                print(f"  peak resident memory (anonymous and file-backed), bands: {banded / 1024:.1f} MiB, "
                      f"streaming: {streamed / 1024:.1f} MiB")
            remove(src)
        work = works["memory"]
        formats(veldr, make_example, tool, work, args)
        for kind, _ in places:
            paths(veldr, make_example, tool, works[kind], args)
        memory_by_width(veldr, make_example, os.path.join(work, "in.bmp"), os.path.join(work, "out.bmp"))
    finally:
        for work in works.values():
            for name in os.listdir(work):
                os.remove(os.path.join(work, name))
            os.rmdir(work)

    print("row pass alone (median of 5), one core:")
    for width, gbps in row_pass(bench_trace):
        print(f"  width {width:>5}: {gbps:.1f} GB/s of input")


if __name__ == "__main__":
    main()
