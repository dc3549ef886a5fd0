"""The borders as lines (GeoPackage, GeoJSON, FlatGeobuf) against GDAL: every
geometry valid, every border edge covered once, and for every label the arcs
that name it tracing the boundary of gdal.Polygonize's 4-connected polygons
of it; georeferenced arcs over gdal_polygonize's polygons in the same CRS;
refusals, and no partial output after a failure or an interrupt."""
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

gdal = pytest.importorskip("osgeo.gdal")
ogr = pytest.importorskip("osgeo.ogr")
osr = pytest.importorskip("osgeo.osr")
gdal.UseExceptions()

PROGRAM = os.environ.get("VELDR_PROGRAM", "veldr")
PRELOAD = os.environ.get("VELDR_SIGNAL_PRELOAD")

GDAL_TYPES = {
    np.uint8: gdal.GDT_Byte,
    np.int16: gdal.GDT_Int16,
    np.uint16: gdal.GDT_UInt16,
    np.int32: gdal.GDT_Int32,
    np.uint32: gdal.GDT_UInt32,
}


def run(*args, env=None):
    return subprocess.run([PROGRAM, *map(str, args)], capture_output=True, env=env)


def write_tiff(path, labels, nodata=None, transform=None, epsg=None):
    height, width = labels.shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, GDAL_TYPES[labels.dtype.type])
    if transform is not None:
        ds.SetGeoTransform(transform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(labels)
    ds = None


def read_arcs(path):
    """Every feature as (left, right, length, geometry)."""
    ds = ogr.Open(str(path))
    layer = ds.GetLayer(0)
    arcs = []
    for f in layer:
        g = f.GetGeometryRef().Clone()
        arcs.append((f.GetField("left"), f.GetField("right"), f.GetField("length"), g))
    return arcs


def border_edges(labels, nodata):
    """The count of pixel edges between differing labels (nodata and the
    outside one label, none), frame edges beside a label included: numpy's
    count, the oracle of the arcs' total length."""
    keep = labels != nodata if nodata is not None else np.ones(labels.shape, bool)
    padded = np.full((labels.shape[0] + 2, labels.shape[1] + 2), 0, np.int64)
    present = np.zeros(padded.shape, bool)
    padded[1:-1, 1:-1] = labels
    present[1:-1, 1:-1] = keep
    differ_h = (present[:, 1:] != present[:, :-1]) | (present[:, 1:] & present[:, :-1] & (padded[:, 1:] != padded[:, :-1]))
    differ_v = (present[1:] != present[:-1]) | (present[1:] & present[:-1] & (padded[1:] != padded[:-1]))
    return int(differ_h.sum() + differ_v.sum())


def polygon_boundaries(labels, nodata):
    """For every label, the boundary of the union of gdal.Polygonize's
    4-connected polygons of it, in pixel coordinates (y down). The labels are
    polygonized as their ranks, which GDAL's 32-bit polygonizer holds whatever
    the dtype, and named back after."""
    values, ranks = np.unique(labels, return_inverse=True)
    ranks = ranks.reshape(labels.shape).astype(np.int32) + 1
    height, width = labels.shape
    mem = gdal.GetDriverByName("MEM").Create("", width, height, 1, gdal.GDT_Int32)
    mem.SetGeoTransform((0, 1, 0, 0, 0, 1))
    band = mem.GetRasterBand(1)
    band.WriteArray(ranks)
    mask = None
    if nodata is not None:
        rank_of_nodata = np.searchsorted(values, nodata)
        if rank_of_nodata < len(values) and values[rank_of_nodata] == nodata:
            band.SetNoDataValue(float(rank_of_nodata + 1))
            mask = band.GetMaskBand()
    out = ogr.GetDriverByName("Memory").CreateDataSource("")
    layer = out.CreateLayer("polygons")
    layer.CreateField(ogr.FieldDefn("rank", ogr.OFTInteger))
    gdal.Polygonize(band, mask, layer, 0, [])
    unions = {}
    for f in layer:
        label = int(values[f.GetField("rank") - 1])
        g = f.GetGeometryRef().Clone()
        unions[label] = g if label not in unions else unions[label].Union(g)
    return {label: g.Boundary() for label, g in unions.items()}


def union_of(lines):
    multi = ogr.Geometry(ogr.wkbMultiLineString)
    for g in lines:
        multi.AddGeometry(g)
    return multi


def same_lines(a, b):
    """Two line sets cover the same points: nothing of either lies off the other."""
    return a.Difference(b).Length() < 1e-9 and b.Difference(a).Length() < 1e-9


def voronoi(rng, height, width, count):
    seeds = rng.random((count, 2)) * (height, width)
    yy, xx = np.mgrid[0:height, 0:width] + 0.5
    d = (yy[..., None] - seeds[:, 0]) ** 2 + (xx[..., None] - seeds[:, 1]) ** 2
    return d.argmin(axis=2)


def checkerboard(height, width, side):
    yy, xx = np.mgrid[0:height, 0:width]
    return ((yy // side + xx // side) % 2).astype(np.int64)


def at_extremes(ranks, dtype, rng):
    """Ranks 0.. mapped onto labels of dtype that include its least and greatest values."""
    info = np.iinfo(dtype)
    k = int(ranks.max()) + 1
    chosen = {int(info.min), int(info.max)}
    while len(chosen) < k:
        chosen.add(int(rng.integers(info.min, int(info.max) + 1)))
    table = np.array(sorted(chosen), dtype=np.int64)
    rng.shuffle(table)
    return table[ranks].astype(dtype)


def images():
    rng = np.random.default_rng(28)
    cases = []
    for dtype in (np.uint8, np.int16, np.uint16, np.int32, np.uint32):
        cases.append((f"random {dtype.__name__}", at_extremes(rng.integers(0, 4, (23, 31)), dtype, rng), None))
    cases.append(("voronoi uint32", at_extremes(voronoi(rng, 48, 40, 25), np.uint32, rng), None))
    cases.append(("voronoi int16", at_extremes(voronoi(rng, 30, 52, 12), np.int16, rng), None))
    cases.append(("checkerboard", checkerboard(16, 20, 3).astype(np.uint8) * 255, None))
    cases.append(("checkerboard of pixels", checkerboard(9, 7, 1).astype(np.uint8), None))
    holes = rng.integers(0, 5, (25, 27)).astype(np.uint16)
    cases.append(("random with nodata", holes, 4))
    cases.append(("voronoi with nodata", voronoi(rng, 32, 32, 10).astype(np.uint8), 3))
    cases.append(("nodata on the frame", np.array([[1, 9, 1], [1, 1, 9]], np.uint8), 9))
    cases.append(("one row", at_extremes(rng.integers(0, 3, (1, 17)), np.int32, rng), None))
    cases.append(("one column", at_extremes(rng.integers(0, 3, (19, 1)), np.uint32, rng), None))
    cases.append(("one pixel", np.array([[7]], np.uint8), None))
    cases.append(("one label", np.full((5, 6), 3, np.uint8), None))
    return cases


CASES = images()


@pytest.mark.parametrize("name,labels,nodata", CASES, ids=[c[0] for c in CASES])
def test_the_arcs_trace_every_labels_polygons_once(tmp_path, name, labels, nodata):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, labels, nodata)
    out = tmp_path / "arcs.gpkg"
    done = run(tif, out, *(["--nodata", "auto"] if nodata is not None else []))
    assert done.returncode == 0, done.stderr
    arcs = read_arcs(out)
    for left, right, length, g in arcs:
        assert g.GetGeometryType() == ogr.wkbLineString
        assert g.IsValid()
        assert left != right
        assert abs(g.Length() - length) < 1e-9  # pixel coordinates: a pixel edge is 1 long
    assert sum(a[2] for a in arcs) == border_edges(labels, nodata)
    boundaries = polygon_boundaries(labels, nodata)
    named = {}
    for left, right, _, g in arcs:
        for label in (left, right):
            if label is not None:
                named.setdefault(label, []).append(g)
    assert set(named) == set(boundaries)
    # Polygonize's rows run down the y axis as the arcs' do: both in pixel coordinates.
    for label, boundary in boundaries.items():
        assert same_lines(union_of(named[label]), boundary), f"label {label}"


# Several nodata labels bound no arc, as one would where each of them were
# that one: the map of the labels with the second read as the first.
def test_several_nodata_labels_bound_no_arcs(tmp_path):
    labels = voronoi(np.random.default_rng(21), 40, 44, 14).astype(np.uint8)
    first, second = int(labels[0, 0]), int(labels[-1, -1])
    assert first != second
    merged = np.where(labels == second, first, labels)
    tif = tmp_path / "labels.tif"
    write_tiff(tif, labels)
    out = tmp_path / "arcs.gpkg"
    done = run(tif, out, "--nodata", f"{first},{second}")
    assert done.returncode == 0, done.stderr
    arcs = read_arcs(out)
    assert sum(a[2] for a in arcs) == border_edges(merged, first) != border_edges(labels, first)
    named = {}
    for left, right, _, g in arcs:
        assert left not in (first, second) and right not in (first, second)
        for label in (left, right):
            if label is not None:
                named.setdefault(label, []).append(g)
    boundaries = polygon_boundaries(merged, first)
    assert set(named) == set(boundaries)
    for label, boundary in boundaries.items():
        assert same_lines(union_of(named[label]), boundary), f"label {label}"


# Each vector format holds the same arcs as the GeoPackage.
@pytest.mark.parametrize("suffix", [".geojson", ".fgb"])
def test_every_format_holds_the_same_arcs(tmp_path, suffix):
    labels = CASES[5][1]
    tif = tmp_path / "labels.tif"
    write_tiff(tif, labels)
    assert run(tif, tmp_path / "arcs.gpkg").returncode == 0
    assert run(tif, tmp_path / f"arcs{suffix}").returncode == 0
    key = lambda a: (str(a[0]), str(a[1]), a[2], a[3].ExportToWkt())
    assert sorted(map(key, read_arcs(tmp_path / f"arcs{suffix}"))) == sorted(map(key, read_arcs(tmp_path / "arcs.gpkg")))


# An image of nothing but nodata has no arcs: still a file of the format,
# its layer there and empty, as a GIS opens it.
@pytest.mark.parametrize("suffix", [".gpkg", ".geojson", ".fgb"])
@pytest.mark.parametrize("shape", [(1, 1), (3, 4)])
def test_an_image_without_arcs_is_an_empty_layer(tmp_path, suffix, shape):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, np.full(shape, 7, np.uint8))
    out = tmp_path / f"arcs{suffix}"
    assert run("--nodata", 7, tif, out).returncode == 0
    ds = ogr.Open(str(out))
    assert ds is not None, "GDAL opens the file"
    layer = ds.GetLayer(0)
    assert layer.GetName() == "borders"
    assert layer.GetFeatureCount() == 0
    if suffix != ".geojson":  # GeoJSON's fields are those its features hold
        fields = layer.GetLayerDefn()
        assert [fields.GetFieldDefn(i).GetName() for i in range(fields.GetFieldCount())] == ["left", "right", "length"]


# GDAL tells these formats by the name it writes: a name without their suffix
# still gets one file of the format named.
@pytest.mark.parametrize("format_name,driver", [("gpkg", "GPKG"), ("fgb", "FlatGeobuf"), ("geojson", "GeoJSON")])
def test_a_format_named_by_option_is_written_whatever_the_name(tmp_path, format_name, driver):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, CASES[0][1])
    out = tmp_path / "lines"
    done = run(tif, out, "--format", format_name)
    assert done.returncode == 0, done.stderr
    assert out.is_file()
    ds = ogr.Open(str(out))
    assert ds.GetDriver().GetName() == driver
    assert sum(f.GetField("length") for f in ds.GetLayer(0)) == border_edges(CASES[0][1], None)
    assert leftovers(tmp_path) == ["lines"]


# A PixelIsPoint file's integer positions are pixel centres: GDAL moves its
# grid by half a pixel, and the arcs must lie where GDAL's polygons do.
@pytest.mark.parametrize("raster_type", ["Area", "Point"])
def test_georeferenced_arcs_overlay_gdal_polygonize_in_the_files_crs(tmp_path, raster_type):
    rng = np.random.default_rng(7)
    labels = voronoi(rng, 40, 56, 14).astype(np.uint16)
    tif = tmp_path / "labels.tif"
    transform = (431000.0, 30.0, 0.0, 5702000.0, 0.0, -30.0)
    write_tiff(tif, labels, transform=transform, epsg=32632)
    if raster_type == "Point":
        ds = gdal.Open(str(tif), gdal.GA_Update)
        ds.SetMetadataItem("AREA_OR_POINT", "Point")
        ds.SetGeoTransform(transform)  # the grid's corner where it was, written back as pixel centres
        ds = None
    out = tmp_path / "arcs.gpkg"
    assert run(tif, out).returncode == 0
    polygons = tmp_path / "polygons.gpkg"
    subprocess.run(["gdal_polygonize.py", "-q", str(tif), "-f", "GPKG", str(polygons)], check=True)
    arcs_ds, polygons_ds = ogr.Open(str(out)), ogr.Open(str(polygons))
    arcs_layer, polygon_layer = arcs_ds.GetLayer(0), polygons_ds.GetLayer(0)
    raster_srs = gdal.Open(str(tif)).GetSpatialRef()
    assert arcs_layer.GetSpatialRef().IsSame(raster_srs)
    assert arcs_layer.GetSpatialRef().IsSame(polygon_layer.GetSpatialRef())
    lines = union_of([f.GetGeometryRef().Clone() for f in arcs_layer])
    edges = union_of([f.GetGeometryRef().Boundary() for f in polygon_layer])
    assert same_lines(lines, edges)
    extent = arcs_layer.GetExtent()
    assert extent == pytest.approx((431000.0, 431000.0 + 56 * 30, 5702000.0 - 40 * 30, 5702000.0))


def test_geojson_goes_to_a_pipe(tmp_path):
    labels = CASES[0][1]
    tif = tmp_path / "labels.tif"
    write_tiff(tif, labels)
    piped = run(tif, "-", "--format", "geojson")
    assert piped.returncode == 0, piped.stderr
    assert run(tif, tmp_path / "arcs.gpkg").returncode == 0
    features = json.loads(piped.stdout)["features"]
    assert len(features) == len(read_arcs(tmp_path / "arcs.gpkg"))
    assert sum(f["properties"]["length"] for f in features) == border_edges(labels, None)


@pytest.mark.parametrize("format_name", ["gpkg", "fgb"])
def test_a_geopackage_or_flatgeobuf_to_a_pipe_is_refused(tmp_path, format_name):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, CASES[0][1])
    done = run(tif, "-", "--format", format_name)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr == b"GeoPackage and FlatGeobuf output must be a file: they cannot be written to a pipe or device\n"


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name != "labels.tif")


def test_a_damaged_input_leaves_no_partial_geopackage(tmp_path):
    labels = np.random.default_rng(3).integers(0, 200, (256, 256)).astype(np.uint8)
    tif = tmp_path / "labels.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(tif), 256, 256, 1, gdal.GDT_Byte, ["COMPRESS=DEFLATE", "BLOCKYSIZE=16"])
    ds.GetRasterBand(1).WriteArray(labels)
    ds = None
    data = bytearray(tif.read_bytes())
    # The last strips' compressed bytes spoiled: the rows before them are traced and written first.
    data[len(data) // 2:len(data) - 512] = bytes(len(data) - 512 - len(data) // 2)
    tif.write_bytes(bytes(data))
    done = run(tif, tmp_path / "arcs.gpkg")
    assert done.returncode == 1
    assert leftovers(tmp_path) == []
    # A pipe keeps what went before the damage, but never a FeatureCollection
    # that looks whole: the rows past the damage are not traced as zeros,
    # nor GDAL's closing brackets written after them.
    piped = run(tif, "-", "--format", "geojson")
    assert piped.returncode == 1
    with pytest.raises(ValueError):
        json.loads(piped.stdout)


@pytest.mark.skipif(not PRELOAD, reason="no signal preload in this build")
@pytest.mark.parametrize("suffix", [".gpkg", ".fgb"])
def test_an_interrupt_as_gdal_makes_the_file_leaves_no_output(tmp_path, suffix):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, CASES[5][1])
    env = dict(os.environ, LD_PRELOAD=PRELOAD, VELDR_SIGINT_AT_OPEN=suffix)
    done = run(tif, tmp_path / f"arcs{suffix}", env=env)
    assert done.returncode == -2  # the signal came, and ended the run
    assert leftovers(tmp_path) == []


@pytest.mark.skipif(not PRELOAD, reason="no signal preload in this build")
def test_a_failed_rename_leaves_the_old_geopackage(tmp_path):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, CASES[5][1])
    out = tmp_path / "arcs.gpkg"
    out.write_bytes(b"old")
    env = dict(os.environ, LD_PRELOAD=PRELOAD, VELDR_FAIL_RENAME_ONTO="/arcs.gpkg")
    done = run(tif, out, env=env)
    assert done.returncode == 1
    assert out.read_bytes() == b"old"
    assert leftovers(tmp_path) == ["arcs.gpkg"]


# GDAL is loaded only when a vector output is written: a machine without it
# is told so, not that the build lacks the format, and is left nothing.
@pytest.mark.skipif(not PRELOAD, reason="no signal preload in this build")
@pytest.mark.parametrize("suffix", [".gpkg", ".geojson", ".fgb"])
def test_a_missing_gdal_library_is_named_and_leaves_nothing(tmp_path, suffix):
    tif = tmp_path / "labels.tif"
    write_tiff(tif, CASES[5][1])
    env = dict(os.environ, LD_PRELOAD=PRELOAD, VELDR_FAIL_DLOPEN="libgdal")
    done = run(tif, tmp_path / f"arcs{suffix}", env=env)
    assert done.returncode == 1
    assert done.stdout.decode() == (
        "GDAL's library could not be loaded: GeoPackage, GeoJSON and FlatGeobuf are written through it\n"
    )
    assert leftovers(tmp_path) == []
    # The table of pairs needs no GDAL.
    assert run(tif, tmp_path / "pairs.csv", env=env).returncode == 0
