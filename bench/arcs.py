#!/usr/bin/env python3
"""Borders as lines: veldr's GeoPackage arcs against rasterio's shapes and
gdal_polygonize, in one run.

Makes a SIDE x SIDE uint32 GeoTIFF of COUNT Voronoi labels (4096 and 20,000
by default; kept in --dir), then times, interleaved, ROUNDS of each:
veldr IN arcs.gpkg (the program, start to end), rasterio.features.shapes
over the labels already in memory (the polygons made, nothing written: the
labels as int32, which shapes takes, cast before the clock starts) and
gdal_polygonize.py IN polygons.gpkg (4-connected, the default); and veldr
to FlatGeobuf, GeoJSON and a BMP map beside them. Prints the median
seconds, the peak memory (GNU time, for the programs) and the ratios the
arcs must keep: at least 3x faster than shapes, 10x than gdal_polygonize.

    python3 bench/arcs.py [--veldr build/release/veldr] [--dir /tmp/veldr-arcs] [--rounds 5]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def make_voronoi(path, side, count):
    from osgeo import gdal
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(28)
    tree = cKDTree(rng.random((count, 2)) * side)
    labels = np.empty((side, side), np.uint32)
    centres = np.arange(side) + 0.5
    for top in range(0, side, 256):
        rows = min(256, side - top)
        yy, xx = np.meshgrid(np.arange(top, top + rows) + 0.5, centres, indexing="ij")
        _, nearest = tree.query(np.column_stack([xx.ravel(), yy.ravel()]))
        labels[top:top + rows] = nearest.reshape(rows, side).astype(np.uint32) * 7919 + 1
    ds = gdal.GetDriverByName("GTiff").Create(path, side, side, 1, gdal.GDT_UInt32)
    ds.GetRasterBand(1).WriteArray(labels)
    ds = None


def run_measured(cmd):
    """Wall seconds and peak resident MiB of one run, by GNU time (Debian package time)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *cmd], check=True, capture_output=True, text=True)
    seconds, kib = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024


def shapes_seconds(labels):
    import rasterio.features

    start = time.perf_counter()
    polygons = sum(1 for _ in rasterio.features.shapes(labels))
    return time.perf_counter() - start, polygons


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--veldr", default="build/release/veldr")
    parser.add_argument("--dir", default="/tmp/veldr-arcs")
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    source = os.path.join(args.dir, f"voronoi-{args.side}-{args.count}.tif")
    if not os.path.exists(source):
        make_voronoi(source, args.side, args.count)
    import rasterio

    with rasterio.open(source) as ds:
        labels = ds.read(1).astype(np.int32)

    outputs = {name: os.path.join(args.dir, name) for name in ("arcs.gpkg", "arcs.fgb", "arcs.geojson", "map.bmp")}
    polygons = os.path.join(args.dir, "polygons.gpkg")
    times = {key: [] for key in (*outputs, "shapes", "gdal_polygonize")}
    peaks = {key: 0.0 for key in times}
    for _ in range(args.rounds):
        for name, out in outputs.items():
            if os.path.exists(out):
                os.remove(out)
            seconds, peak = run_measured([args.veldr, "--quiet", source, out])
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
        seconds, count = shapes_seconds(labels)
        times["shapes"].append(seconds)
        if os.path.exists(polygons):
            os.remove(polygons)
        seconds, peak = run_measured(["gdal_polygonize.py", "-q", source, "-f", "GPKG", polygons])
        times["gdal_polygonize"].append(seconds)
        peaks["gdal_polygonize"] = max(peaks["gdal_polygonize"], peak)
    median = {key: statistics.median(v) for key, v in times.items()}
    print(f"{args.side} x {args.side} uint32, {args.count} labels ({count} polygons), medians of {args.rounds} rounds")
    for key in times:
        peak = f"{peaks[key]:>8.0f} MiB" if peaks[key] else " " * 12
        print(f"{key:>16} {median[key]:>8.3f} s {peak}")
    gpkg = median["arcs.gpkg"]
    print(f"GeoPackage arcs: {median['shapes'] / gpkg:.1f}x faster than shapes (needs 3), "
          f"{median['gdal_polygonize'] / gpkg:.1f}x faster than gdal_polygonize (needs 10)")
    for out in (*outputs.values(), polygons):
        if os.path.exists(out):
            os.remove(out)
    return 0 if median["shapes"] >= 3 * gpkg and median["gdal_polygonize"] >= 10 * gpkg else 1


if __name__ == "__main__":
    sys.exit(main())
