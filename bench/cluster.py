#!/usr/bin/env python3
"""Zarr labels -> veldr.border_map -> Zarr map: a dask.distributed process cluster against one process.

Writes SIDE x SIDE uint32 labels (32768: 1 Gpx, 4 GiB before compression) as
a Zarr array of CHUNK x CHUNK chunks in a folder under --dir (/tmp), then,
in interleaved rounds, maps them into a Zarr map two ways on the same cores:
one process running the dask pipeline on a thread a core (the threaded
scheduler), and a LocalCluster of a worker process a core, each of one
thread. Each run is a process of its own, started afresh; the time is the
compute alone (from_zarr, border_map, to_zarr), not the interpreter's or the
cluster's start, after the same pipeline has run once on small labels of its
own in that process or on that cluster. Per core, throughput is labels mapped a second over the
cores. A worker's peak memory is its peak resident set (VmHWM of
/proc/self/status, reset through /proc/self/clear_refs when the worker is
ready, asked of every worker when the map is written), and how far it rose
above the resident set at the reset; the one process's the same. The folder is
deleted at the end. Both runs have the same allocator: distributed's setting
for its workers, MALLOC_TRIM_THRESHOLD_=65536, in every process (--trim
distributed, the default), or glibc's own (--trim glibc): it slows Blosc's
Zstandard about threefold, memory given back and faulted in again. Zarr's
chunks are compressed with Blosc's Zstandard (--codec zstd, as OME-Zarr
writers do) or LZ4 (--codec lz4, Zarr's default). Each worker is bound to a
core of its own (--no-pin leaves them on every core). Each chunk is mapped on
its task's own thread, the package's default for a dask array; --threads N
gives both runs border_map(..., threads=N) instead (--threads 0: each chunk
spread over the CPUs its process may use, as before that default, which six
workers on six cores each doing contend). Run it on the cores to use:

    taskset -c 9-14 python3 bench/cluster.py [--build build/release] [--rounds 3]

Needs dask, distributed and zarr (Debian python3-dask, python3-distributed,
python3-zarr) and the module of a build (its python/module).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


TRIM = 65536  # the MALLOC_TRIM_THRESHOLD_ distributed gives its workers by default


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def start_peak():
    """The resident set now, from which the peak is counted again (the peak's high-water mark reset)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def peak_kib():
    """The peak resident set since start_peak (not getrusage's, which a process spawned
    from a large one starts from its parent's size)."""
    return status_kib("VmHWM")


def labels_block(block_info=None):
    """Regions a few dozen pixels across with wavy borders, as a segmentation's, numbered across the whole array."""
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    y = np.arange(r0, r1, dtype=np.float64)[:, None]
    x = np.arange(c0, c1, dtype=np.float64)[None, :]
    row = ((y + 9 * np.sin(x / 37)) // 61).astype(np.int64)
    col = ((x + 7 * np.sin(y / 29)) // 47).astype(np.int64)
    return (row * 100003 + col).astype(np.uint32)


def compressor(codec):
    """Zarr's own default (Blosc's LZ4), or the Zstandard that OME-Zarr writers use (level 5, byte shuffle)."""
    from numcodecs import Blosc

    return Blosc(cname=codec, clevel=5, shuffle=Blosc.SHUFFLE)


def make_labels(path, side, chunk, codec):
    import dask
    import dask.array as da

    labels = da.map_blocks(labels_block, chunks=((chunk,) * (side // chunk),) * 2, dtype=np.uint32,
                           meta=np.empty((0, 0), np.uint32))
    with dask.config.set(scheduler="threads"):
        labels.to_zarr(path, compressor=compressor(codec))


def importing():
    import dask.array  # noqa: F401
    import veldr  # noqa: F401
    import zarr  # noqa: F401


def warm_up(store, out):
    """The whole pipeline once on small labels of their own, so that the run timed starts warm, as a cluster
    that has served before does: every worker's first tasks, and the one process's, cost more."""
    import dask.array as da
    import veldr

    small = out + ".warm-up"
    labels = da.map_blocks(labels_block, chunks=((512,) * 12,) * 2, dtype=np.uint32, meta=np.empty((0, 0), np.uint32))
    store(veldr.border_map(labels), small)
    shutil.rmtree(small)


def chunk_keywords(threads):
    """border_map's keywords for the runs: the package's default, or threads=N where given."""
    return {} if threads == "default" else {"threads": int(threads)}


def map_in_one_process(labels, out, codec, threads):
    import dask
    import dask.array as da
    import veldr

    importing()
    with dask.config.set(scheduler="threads", num_workers=len(os.sched_getaffinity(0))):
        warm_up(lambda borders, path: borders.to_zarr(path, compressor=compressor(codec)), out)
        start_rss = start_peak()
        borders = veldr.border_map(da.from_zarr(labels), **chunk_keywords(threads))
        start = time.perf_counter()
        borders.to_zarr(out, compressor=compressor(codec))
        seconds = time.perf_counter() - start
    return dict(seconds=seconds, started_kib=[start_rss], peak_kib=[peak_kib()])


def bind_threads(cpus):
    """Binds every thread of this process to cpus (the threads it starts later follow their starter's)."""
    for thread in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(thread), cpus)
        except OSError:  # a thread that has ended
            pass


def map_on_a_cluster(labels, out, codec, pin, threads):
    import dask
    import dask.array as da
    import distributed
    import veldr

    cores = len(os.sched_getaffinity(0))
    # The workers' allocator set as this process's (and the one process's) is: distributed
    # sets MALLOC_TRIM_THRESHOLD_ for its workers, which --trim glibc leaves out.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    if "MALLOC_TRIM_THRESHOLD_" in os.environ:
        environ["MALLOC_TRIM_THRESHOLD_"] = os.environ["MALLOC_TRIM_THRESHOLD_"]
    else:
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    settings = {"distributed.nanny.pre-spawn-environ": environ}
    with dask.config.set(settings), distributed.LocalCluster(
        n_workers=cores, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=50
    ) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(cores)
        if pin:  # a core a worker: border_map's own threads then stay on their worker's core
            cpus = sorted(os.sched_getaffinity(0))
            for cpu, worker in zip(cpus, sorted(client.scheduler_info()["workers"])):
                client.run(bind_threads, {cpu}, workers=[worker])
        client.run(importing)  # each worker imports what it runs before the clock starts
        warm_up(lambda borders, path: borders.to_zarr(path, compressor=compressor(codec)), out)
        started = client.run(start_peak)
        borders = veldr.border_map(da.from_zarr(labels), **chunk_keywords(threads))
        start = time.perf_counter()
        borders.to_zarr(out, compressor=compressor(codec))  # on the client's cluster, as the one process's call
        seconds = time.perf_counter() - start
        peaks = client.run(peak_kib)
    return dict(seconds=seconds, started_kib=[started[w] for w in sorted(started)],
                peak_kib=[peaks[w] for w in sorted(peaks)])


def check_windows(labels, out, side, chunk):
    """The map's windows across chunk edges against the plain 2 x 2 comparison."""
    import zarr

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
    from oracle import expected_map

    a, m = zarr.open(labels, mode="r"), zarr.open(out, mode="r")
    assert m.shape == (side - 1, side - 1) and m.dtype == np.uint8
    for r, c in ((0, 0), (chunk - 100, chunk - 100), (side // 2 - 37, 3 * chunk - 5), (side - 300, side - 300)):
        window = a[r : r + 301, c : c + 301]
        np.testing.assert_array_equal(m[r : r + window.shape[0] - 1, c : c + window.shape[1] - 1],
                                      expected_map(window))


def run(kind, labels, out, codec, trim, pin, threads, build):
    """One run in a process of its own, on this process's cores."""
    here = os.path.abspath(__file__)
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python", "module"))
    env.pop("MALLOC_TRIM_THRESHOLD_", None)
    if trim == "distributed":
        env["MALLOC_TRIM_THRESHOLD_"] = str(TRIM)
    done = subprocess.run([sys.executable, here, "--run", kind, labels, out, codec, str(int(pin)), threads], env=env,
                          check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def name(variant):
    """A variant of the runs as the report names it."""
    kind, pin, threads = variant
    where = "" if kind == "process" else (", bound" if pin else ", not bound")
    return f"{kind} (threads {threads}{where})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--side", type=int, default=32768)
    ap.add_argument("--chunk", type=int, default=4096)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--codec", choices=("lz4", "zstd"), default="zstd")
    ap.add_argument("--trim", choices=("distributed", "glibc"), default="distributed")
    ap.add_argument("--pin", choices=("yes", "no", "both"), default="yes",
                    help="bind each worker to a core of its own (no: leave them on every core; both: run each)")
    ap.add_argument("--no-pin", dest="pin", action="store_const", const="no", help="the same as --pin no")
    ap.add_argument("--threads", default="default",
                    help="border_map's threads= for every chunk, or several, comma-separated, each run in every "
                         "round (default: the package's)")
    ap.add_argument("--run", nargs=6, metavar=("KIND", "LABELS", "OUT", "CODEC", "PIN", "THREADS"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        kind, labels, out, codec, pin, threads = args.run
        if kind == "process":
            result = map_in_one_process(labels, out, codec, threads)
        else:
            result = map_on_a_cluster(labels, out, codec, pin == "1", threads)
        print(json.dumps(result))
        return

    cores = len(os.sched_getaffinity(0))
    counts = args.threads.split(",")
    pins = {"yes": [True], "no": [False], "both": [True, False]}[args.pin]
    # Every variant once a round, their order turned about each round: a process for each threads=,
    # a cluster for each threads= and binding.
    variants = [("process", True, t) for t in counts] + [("cluster", p, t) for t in counts for p in pins]
    work = tempfile.mkdtemp(prefix="veldr-cluster-", dir=args.dir)
    try:
        labels, out = os.path.join(work, "labels.zarr"), os.path.join(work, "borders.zarr")
        start = time.perf_counter()
        make_labels(labels, args.side, args.chunk, args.codec)
        size = sum(os.path.getsize(os.path.join(labels, f)) for f in os.listdir(labels))
        print(f"{args.side} x {args.side} uint32 labels in {args.chunk} x {args.chunk} chunks, "
              f"{size / 2**20:.0f} MiB as Zarr ({args.codec}), written in {time.perf_counter() - start:.0f} s; "
              f"{cores} cores; "
              f"{'MALLOC_TRIM_THRESHOLD_=%d' % TRIM if args.trim == 'distributed' else 'glibc malloc as it comes'} "
              f"in every process; load {os.getloadavg()[0]:.1f}")
        results = {v: [] for v in variants}
        for r in range(args.rounds):
            turn = r % len(variants)
            for v in (variants[turn:] + variants[:turn])[:: 1 if r % 2 == 0 else -1]:
                kind, pin, threads = v
                shutil.rmtree(out, ignore_errors=True)
                results[v].append(run(kind, labels, out, args.codec, args.trim, pin, threads, args.build))
                if r == 0:
                    check_windows(labels, out, args.side, args.chunk)
                print(f"round {r + 1} {name(v)}: {results[v][-1]['seconds']:.2f} s (load {os.getloadavg()[0]:.1f})",
                      flush=True)
        px = args.side * args.side
        chunk_mib = args.chunk * args.chunk * 4 / 2**20
        seconds = {}
        for v, runs in results.items():
            seconds[v] = statistics.median(x["seconds"] for x in runs)
            peak = max(max(x["peak_kib"]) for x in runs) / 1024
            grew = max(max(p - s for p, s in zip(x["peak_kib"], x["started_kib"])) for x in runs) / 1024
            print(f"{name(v):36} median {seconds[v]:6.2f} s  {px / seconds[v] / cores / 1e6:6.1f} Mpx/s a core  "
                  f"peak RSS of a {'worker' if v[0] == 'cluster' else 'process'} {peak:6.0f} MiB "
                  f"({grew:.0f} MiB over its start: {grew / chunk_mib:.1f} chunks of {chunk_mib:.0f} MiB)")
        for v in variants:
            if v[0] == "cluster":
                alone = ("process", True, v[2])
                rounds = statistics.median(a["seconds"] / c["seconds"] for a, c in zip(results[alone], results[v]))
                print(f"{name(v)} / {name(alone)}, per core: {seconds[alone] / seconds[v]:.1%} "
                      f"(the rounds' own ratios: median {rounds:.1%})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
