#!/usr/bin/python3
"""Every path against its floor: strip TIFFs, the TIFF map, national and very wide rasters.

Times one build (--new), and where --old names another (the build of main
before a change), both side by side, in interleaved rounds, every output
removed before its run, on every usable core and on two (taskset -c 0,1):

- 256 Mpx (4000 x 64000 labels from make_example): TIFFs of strips as GDAL
  writes them (2 rows a strip at 8 bits, 1 row at 16 and 32; uncompressed,
  Deflate, LZW; formats_tool strips) into a PNG and a TIFF map, each against
  its floor, the larger of decoding it alone (formats_tool decode, one core)
  and the BMP of the same labels into that map; the BMP into a PNG, a BMP and
  a TIFF map.
- national 4 Gpx (63,246 a side, make_national: tiled Deflate GeoTIFF) into a
  TIFF map in 256 tiles (the default) and in 512 (--tiles=512), and into a PNG map.
- 16 Gpx, 126,491 pixels wide, dense (every tile) and sparse (a disc of land,
  the tiles all sea left out) into a TIFF map: ns a pixel and the peak
  resident memory (GNU time), --big-rounds rounds; skipped where --dir has
  less than 4 GB free, or with --no-16g.

Every map of --new is checked against a numpy oracle (the plain 2 x 2
comparison): the 256 Mpx maps whole, against the labels; the national ones on
random windows read with GDAL. Where --old is given, every map's bytes are
compared with the old build's (SHA-256); --checksums FILE saves them the first
time and compares with them after. Inputs and maps are made in a folder of
--dir and removed at the end (--keep keeps the inputs in --dir/floors-inputs).

    /usr/bin/python3 bench/floors.py [--new build/bench] [--old OLD/veldr] [--dir /tmp]
        [--rounds 5] [--big-rounds 3] [--cores "all;0,1"] [--checksums FILE] [--no-16g] [--keep]
        [--strips s16-none,s32-none]
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

STRIPS = [f"s{bits}-{kind}" for bits in (8, 16, 32) for kind in ("none", "deflate", "lzw")]
NATIONAL_SIDE, WIDE_SIDE = 63246, 126491


def measured(cmd):
    """Wall seconds of one run, and its peak resident MiB by GNU time (Debian
    package time), whose own seconds come in hundredths only."""
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    return seconds, int(r.stderr.strip().splitlines()[-1]) / 1024


def remove_map(out):
    """The map and anything written beside it (a world file)."""
    stem = os.path.splitext(out)[0]
    for ext in ("", ".pgw", ".tfw", ".wld", ".bpw"):
        path = out if ext == "" else stem + ext
        if os.path.exists(path):
            os.remove(path)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return h.hexdigest()


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


def oracle(labels):
    """The plain 2 x 2 comparison: 255 where a block holds two labels, else 0."""
    a = labels
    border = (a[:-1, :-1] != a[:-1, 1:]) | (a[:-1, :-1] != a[1:, :-1]) | (a[:-1, :-1] != a[1:, 1:])
    border |= (a[:-1, 1:] != a[1:, :-1]) | (a[:-1, 1:] != a[1:, 1:]) | (a[1:, :-1] != a[1:, 1:])
    return np.where(border, 255, 0).astype(np.uint8)


def read_bitmap(path):
    """The labels of an uncompressed 8-bit bitmap, as make_example writes it (bottom-up), top row first."""
    with open(path, "rb") as f:
        data = f.read()
    start, w, h = (int.from_bytes(data[i:i + 4], "little", signed=True) for i in (10, 18, 22))
    stride = (w + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, stride * abs(h), start).reshape(abs(h), stride)[:, :w]
    return rows[::-1] if h > 0 else rows


def read_window(path, x, y, w, h):
    ds = gdal.Open(path)  # held while its band is read: the band does not keep it open
    band = ds.GetRasterBand(1)
    return band.ReadAsArray(x, y, w, h)


class Bench:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.builds = [("new", os.path.join(args.new, "veldr"))]
        if args.old:
            self.builds.insert(0, ("old", args.old))
        self.tool = os.path.join(args.new, "bench", "formats_tool")
        self.make_national = os.path.join(args.new, "bench", "make_national")
        self.sums = {}  # (build, job): the map's SHA-256
        self.checked = {}  # SHA-256 of a map of --new found right by the oracle: what it was checked against
        self.failures = []

    def run_rounds(self, jobs, rounds, cores, after=None):
        """jobs: name -> (build name or None, command, map or None). Medians of
        seconds and the peak MiB, rounds interleaved; after(job, map) sees each map."""
        prefix = [] if cores == "all" else ["taskset", "-c", cores]
        times = {name: [] for name in jobs}
        peaks = {name: 0.0 for name in jobs}
        for _ in range(rounds):
            for name, (build, cmd, out) in jobs.items():
                if out:
                    remove_map(out)
                full = cmd if build is None else [*prefix, *cmd]
                seconds, peak = measured(full)
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
                if out:
                    self.sums[(build, name)] = sha256(out)
                    if after:
                        after(name, build, out)
                    remove_map(out)
        return {n: statistics.median(t) for n, t in times.items()}, peaks

    def check_bytes(self):
        if not self.args.old:
            return
        for (build, job), digest in sorted(self.sums.items()):
            if build == "new" and self.sums.get(("old", job)) not in (None, digest):
                self.failures.append(f"{job}: the map's bytes differ from the old build's")

    def check_whole(self, want):
        def check(job, build, out):
            digest = self.sums[(build, job)]
            if build != "new" or digest in self.checked:
                return
            ds = gdal.Open(out)  # held while its band is read: the band does not keep it open
            got = ds.GetRasterBand(1).ReadAsArray()
            if got.shape != want.shape or not np.array_equal(got, want):
                self.failures.append(f"{job}: the map differs from the oracle")
            self.checked[digest] = job
        return check

    def check_windows(self, source):
        def check(job, build, out):
            digest = self.sums[(build, job)]
            if build != "new" or digest in self.checked:
                return
            side = gdal.Open(source).RasterXSize
            rng = random.Random(30)
            wrong = borders = 0
            # Twelve random windows, and four across the middle, where a sparse raster's land meets its sea.
            spots = [(rng.randrange(side - 513), rng.randrange(side - 513)) for _ in range(12)]
            spots += [(side // 4 - 256 + k * 37, side // 2 - 256) for k in range(4)]
            for x, y in spots:
                want = oracle(read_window(source, x, y, 513, 513))
                got = read_window(out, x, y, 512, 512)
                wrong += int(np.count_nonzero(got != want))
                borders += int(np.count_nonzero(want))
            if wrong:
                self.failures.append(f"{job}: {wrong} pixels of 16 windows differ from the oracle")
            self.checked[digest] = f"{job}: 16 windows of 512 x 512, {borders} border pixels"
        return check

    def veldr_jobs(self, name, cmd_args, out):
        return {f"{name} [{b}]": (b, [exe, "--quiet", *cmd_args(out)], out) for b, exe in self.builds}

    def labels_256(self):
        w, h = 4000, 64000
        d = self.inputs_dir()
        bmp = os.path.join(d, "labels.bmp")
        if not os.path.exists(bmp):
            subprocess.run([os.path.join(self.args.new, "make_example"), str(w), str(h), bmp], check=True)
            for bits in (8, 16, 32):
                subprocess.run([self.tool, "strips", str(bits), bmp, d], check=True)
        for f in [bmp] + [os.path.join(d, s + ".tif") for s in STRIPS]:
            warm(f)
        want = oracle(read_bitmap(bmp))
        out = os.path.join(self.work, "map")
        jobs = {}
        for m in ("png", "tif", "bmp"):
            jobs.update(self.veldr_jobs(f"BMP -> {m}", lambda o, m=m: [bmp, o], f"{out}.{m}"))
        strips = [s for s in STRIPS if s in self.args.strips.split(",")]
        for s in strips:
            src = os.path.join(d, s + ".tif")
            jobs[f"decoding {s}"] = (None, ["taskset", "-c", "0", self.tool, "decode", src], None)
            for m in ("png", "tif"):
                jobs.update(self.veldr_jobs(f"{s} -> {m}", lambda o, src=src: [src, o], f"{out}.{m}"))
        print(f"\n## 256 Mpx ({w} x {h}), medians of {self.args.rounds} interleaved rounds, ms", flush=True)
        for cores in self.args.cores.split(";"):
            m, _ = self.run_rounds(jobs, self.args.rounds, cores, self.check_whole(want))
            label = f"{len(os.sched_getaffinity(0))} cores" if cores == "all" else f"cores {cores}"
            print(f"\n{label}:\n")
            heads = [b for b, _ in self.builds]
            print("| path | " + " | ".join(heads) + " | floor | new / floor |")
            print("|---|" + "---|" * (len(heads) + 2))
            for s in strips:
                for mp in ("png", "tif"):
                    floor = max(m[f"decoding {s}"], m[f"BMP -> {mp} [new]"])
                    v = m[f"{s} -> {mp} [new]"]
                    cells = " | ".join(f"{m[f'{s} -> {mp} [{b}]'] * 1000:.0f}" for b in heads)
                    print(f"| {s} -> {mp} | {cells} | {floor * 1000:.0f} (decoding {m[f'decoding {s}'] * 1000:.0f}) "
                          f"| {v / floor:.2f} |")
            for mp in ("png", "bmp", "tif"):
                cells = " | ".join(f"{m[f'BMP -> {mp} [{b}]'] * 1000:.0f}" for b in heads)
                print(f"| BMP -> {mp} | {cells} | | |")
            v = m["BMP -> tif [new]"]
            print(f"\nBMP -> TIFF map against BMP -> PNG map: {v / m['BMP -> png [new]']:.2f}; "
                  f"against BMP -> BMP map: {v / m['BMP -> bmp [new]']:.2f}", flush=True)

    def national(self):
        d = self.inputs_dir()
        src = os.path.join(d, f"national-{NATIONAL_SIDE}.tif")
        if not os.path.exists(src):
            subprocess.run([self.make_national, str(NATIONAL_SIDE), src], check=True)
        warm(src)
        out = os.path.join(self.work, "map")
        jobs = {}
        jobs.update(self.veldr_jobs("national -> tif, 256 tiles", lambda o: [src, o], out + ".tif"))
        jobs.update(self.veldr_jobs("national -> tif, 512 tiles", lambda o: ["--tiles=512", src, o], out + ".tif"))
        jobs.update(self.veldr_jobs("national -> png", lambda o: [src, o], out + ".png"))
        px = NATIONAL_SIDE * NATIONAL_SIDE
        print(f"\n## national {px / 1e9:.1f} Gpx ({NATIONAL_SIDE} a side), medians of {self.args.big_rounds} "
              "interleaved rounds, s (ns a pixel; peak MiB)", flush=True)
        self.print_big(jobs, src, px)

    def wide(self):
        free = shutil.disk_usage(self.args.dir).free
        if self.args.no_16g or free < 4e9:
            print(f"\n## 16 Gpx: skipped ({'--no-16g' if self.args.no_16g else f'{free / 1e9:.1f} GB free'})")
            return
        d = self.inputs_dir()
        jobs = {}
        out = os.path.join(self.work, "map.tif")
        sources = {}
        for kind in ("dense", "sparse"):
            src = os.path.join(d, f"wide-{kind}.tif")
            if not os.path.exists(src):
                extra = ["256", "sparse"] if kind == "sparse" else []
                subprocess.run([self.make_national, str(WIDE_SIDE), src, *extra], check=True)
            warm(src)
            sources[kind] = src
            jobs.update(self.veldr_jobs(f"16 Gpx {kind} -> tif", lambda o, src=src: [src, o], out))
        px = WIDE_SIDE * WIDE_SIDE
        print(f"\n## 16 Gpx ({WIDE_SIDE} a side), medians of {self.args.big_rounds} interleaved rounds, s "
              "(ns a pixel; peak MiB)", flush=True)
        self.print_big(jobs, sources, px)

    def print_big(self, jobs, sources, px):
        def check(job, build, out):
            src = sources if isinstance(sources, str) else sources[job.split()[2]]
            self.check_windows(src)(job, build, out)
        for cores in self.args.cores.split(";"):
            rounds = self.args.big_rounds if cores == "all" else max(1, self.args.big_rounds // 2)
            m, peaks = self.run_rounds(jobs, rounds, cores, check)
            label = f"{len(os.sched_getaffinity(0))} cores" if cores == "all" else f"cores {cores}"
            print(f"\n{label} ({rounds} rounds):\n")
            print("| path | " + " | ".join(b for b, _ in self.builds) + " |")
            print("|---|" + "---|" * len(self.builds))
            for name in dict.fromkeys(j.rsplit(" [", 1)[0] for j in jobs):
                cells = " | ".join(f"{m[f'{name} [{b}]']:.2f} ({m[f'{name} [{b}]'] / px * 1e9:.2f}; "
                                   f"{peaks[f'{name} [{b}]']:.0f})" for b, _ in self.builds)
                print(f"| {name} | {cells} |", flush=True)

    def inputs_dir(self):
        d = os.path.join(self.args.dir, "floors-inputs") if self.args.keep else os.path.join(self.work, "in")
        os.makedirs(d, exist_ok=True)
        return d


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--new", default="build/bench", help="the build folder of the build measured")
    ap.add_argument("--old", help="another build's veldr, timed beside it and its maps' bytes compared")
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-rounds", type=int, default=3)
    ap.add_argument("--cores", default="all;0,1", help="semicolon-separated: all, or a taskset -c list")
    ap.add_argument("--checksums", help="a JSON file of the maps' SHA-256: written if absent, else compared")
    ap.add_argument("--no-16g", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the inputs in DIR/floors-inputs for the next run")
    ap.add_argument("--only", default="256,national,16g", help="comma-separated sections to run")
    ap.add_argument("--strips", default=",".join(STRIPS), help="comma-separated strip files of the 256 Mpx section")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="veldr-floors-", dir=args.dir)
    bench = Bench(args, work)
    print(f"machine: {len(os.sched_getaffinity(0))} usable cores; builds: "
          + ", ".join(f"{b} {exe}" for b, exe in bench.builds))
    try:
        sections = args.only.split(",")
        if "256" in sections:
            bench.labels_256()
        if "national" in sections:
            bench.national()
        if "16g" in sections:
            bench.wide()
    finally:
        shutil.rmtree(work)
    bench.check_bytes()
    if args.checksums:
        new = {job: digest for (build, job), digest in bench.sums.items() if build == "new"}
        new = {job.rsplit(" [", 1)[0]: digest for job, digest in new.items()}
        if os.path.exists(args.checksums):
            with open(args.checksums) as f:
                kept = json.load(f)
            for job, digest in sorted(new.items()):
                if job in kept and kept[job] != digest:
                    bench.failures.append(f"{job}: the map's bytes differ from {args.checksums}")
            print(f"\nchecksums compared with {args.checksums}: "
                  f"{sum(job in kept for job in new)} maps")
        else:
            with open(args.checksums, "w") as f:
                json.dump(new, f, indent=1, sort_keys=True)
            print(f"\nchecksums of {len(new)} maps written to {args.checksums}")
    print(f"\nmaps checked against the oracle: {len(bench.checked)} distinct")
    for digest, what in sorted(bench.checked.items(), key=lambda kv: kv[1]):
        print(f"  {what} ({digest[:12]})")
    if args.old:
        print(f"bytes compared with the old build: {sum(1 for (b, _) in bench.sums if b == 'new')} maps")
    for f in bench.failures:
        print("FAILED: " + f)
    raise SystemExit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()
