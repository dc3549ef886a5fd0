"""Sparse TIFFs as GDAL writes them (SPARSE_OK=TRUE), checked with GDAL.

GDAL leaves out a strip or tile that holds nothing but the nodata value (or
0, where none is declared): offset 0, no bytes. It reads such a block back as
that nodata value, held to the samples' range, or as 0. GDAL writes the
fixtures and reads them back as the oracle: the map is the borders of what
GDAL reads, each 2 x 2 block a border where it holds two labels (two other
than the nodata value, with --nodata auto)."""
import os
import subprocess

import pytest

gdal = pytest.importorskip("osgeo.gdal")
np = pytest.importorskip("numpy")
from oracle import expected_map  # noqa: E402  (it needs numpy)
gdal.UseExceptions()

PROGRAM = os.environ["VELDR_PROGRAM"]
WIDTH, HEIGHT = 150, 110

TYPES = {
    "Byte": (gdal.GDT_Byte, np.uint8),
    "UInt16": (gdal.GDT_UInt16, np.uint16),
    "Int16": (gdal.GDT_Int16, np.int16),
    "UInt32": (gdal.GDT_UInt32, np.uint32),
    "Int32": (gdal.GDT_Int32, np.int32),
}
STRIPS = ("BLOCKYSIZE=16",)
TILES = ("TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32")


# Where the labels lie: (row, column, rows, columns); the blocks wholly outside them are never written.
PATCHES = [(20, 20, 25, 70), (80, 100, 20, 40)]


def sparse_tiff(path, type_name, options, nodata=None, top=3):
    """A one-band TIFF written by GDAL with SPARSE_OK=TRUE, of labels 0 to top in PATCHES alone."""
    gdal_type, dtype = TYPES[type_name]
    rng = np.random.default_rng(7)
    ds = gdal.GetDriverByName("GTiff").Create(str(path), WIDTH, HEIGHT, 1, gdal_type, ["SPARSE_OK=TRUE", *options])
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    for row, column, rows, columns in PATCHES:
        band.WriteArray(rng.integers(0, top + 1, (rows, columns)).astype(dtype), column, row)
    ds = None
    return path


def absent_blocks(path):
    """The blocks GDAL left out of the file's first image."""
    ds = gdal.Open(str(path))  # held: a band outlives no dataset
    band = ds.GetRasterBand(1)
    bx, by = band.GetBlockSize()
    return sum(
        band.GetMetadataItem("BLOCK_OFFSET_%d_%d" % (x, y), "TIFF") is None
        for y in range((HEIGHT + by - 1) // by)
        for x in range((WIDTH + bx - 1) // bx)
    )


def convert(src, dst, *options):
    r = subprocess.run([PROGRAM, *options, str(src), str(dst)], capture_output=True)
    if b"Unsupported TIFF compression" in r.stderr:
        pytest.skip(r.stderr.decode().strip())
    assert r.returncode == 0, r.stderr
    return gdal.Open(str(dst)).ReadAsArray()


def check(tmp_path, src, nodata=None):
    """Every map of src, BMP (its rows in bands) and TIFF (a stream of rows), against GDAL's reading."""
    assert absent_blocks(src) > 0
    read = gdal.Open(str(src)).ReadAsArray()
    for suffix in (".bmp", ".tif"):
        assert np.array_equal(convert(src, tmp_path / ("map" + suffix)), expected_map(read)), suffix
    ds = gdal.Open(str(src))
    declared = ds.GetRasterBand(1).GetNoDataValue()
    if declared is not None and declared == int(declared) and int(declared) in np.unique(read):
        got = convert(src, tmp_path / "auto.tif", "--nodata", "auto")
        assert np.array_equal(got, expected_map(read, nodata=int(declared)))


CODECS = ["NONE", "DEFLATE", "LZW", "PACKBITS", "ZSTD", "LERC", "LERC_DEFLATE", "LERC_ZSTD", "JPEG"]


@pytest.mark.parametrize("layout", [STRIPS, TILES], ids=["strips", "tiles"])
@pytest.mark.parametrize("codec", CODECS)
def test_every_codec_reads_absent_blocks_as_gdal_does(tmp_path, layout, codec):
    src = sparse_tiff(tmp_path / "in.tif", "Byte", (*layout, "COMPRESS=" + codec), nodata=9)
    check(tmp_path, src, 9)


# type, nodata declared: in the samples' range, past it (held to it), fractional (rounded), none
NODATA = [
    ("Byte", None), ("Byte", 200), ("Byte", -9999), ("Byte", 300), ("Byte", 2.5),
    ("UInt16", None), ("UInt16", 65535), ("UInt16", -1),
    ("Int16", None), ("Int16", -9999), ("Int16", 70000), ("Int16", -1.5),
    ("UInt32", None), ("UInt32", 4000000000),
    ("Int32", None), ("Int32", -2000000000), ("Int32", 5e9),
]


@pytest.mark.parametrize("layout", [STRIPS, TILES], ids=["strips", "tiles"])
@pytest.mark.parametrize("type_name,nodata", NODATA, ids=["%s-%s" % n for n in NODATA])
def test_absent_blocks_read_as_the_nodata_held_to_the_samples_range(tmp_path, layout, type_name, nodata):
    src = sparse_tiff(tmp_path / "in.tif", type_name, (*layout, "COMPRESS=DEFLATE"), nodata=nodata)
    check(tmp_path, src, nodata)


@pytest.mark.parametrize(
    "options",
    [("NBITS=1", "COMPRESS=CCITTFAX4"), ("NBITS=1", "COMPRESS=DEFLATE"), ("NBITS=2",), ("NBITS=4", "COMPRESS=LZW")],
    ids=["1-bit-fax4", "1-bit-deflate", "2-bit", "4-bit-lzw"],
)
@pytest.mark.parametrize("nodata", [None, 0, 1], ids=["none", "0", "1"])
def test_packed_samples(tmp_path, options, nodata):
    src = sparse_tiff(tmp_path / "in.tif", "Byte", (*STRIPS, *options), nodata=nodata, top=1)
    check(tmp_path, src, nodata)


@pytest.mark.parametrize("codec", ["DEFLATE", "ZSTD", "LERC_ZSTD"])
def test_cloud_optimized(tmp_path, codec):
    plain = sparse_tiff(tmp_path / "plain.tif", "UInt16", TILES, nodata=65535)
    src = tmp_path / "in.tif"
    gdal.Translate(str(src), str(plain), format="COG",
                   creationOptions=["SPARSE_OK=TRUE", "BLOCKSIZE=32", "COMPRESS=" + codec])
    check(tmp_path, src, 65535)


def test_a_stack_of_sparse_pages(tmp_path):
    """Pages after the first are read in a stream of rows, each its own nodata."""
    pages = [sparse_tiff(tmp_path / ("p%d.tif" % i), "Byte", TILES, nodata=n) for i, n in enumerate((9, None, 200))]
    src = tmp_path / "stack.tif"
    gdal.Translate(str(src), str(pages[0]), creationOptions=["SPARSE_OK=TRUE", *TILES])
    for p in pages[1:]:
        gdal.Translate(str(src), str(p), creationOptions=["SPARSE_OK=TRUE", "APPEND_SUBDATASET=YES", *TILES])
    r = subprocess.run([PROGRAM, str(src), str(tmp_path / "map.tif")], capture_output=True)
    assert r.returncode == 0, r.stderr
    maps = gdal.Open(str(tmp_path / "map.tif"))
    subdatasets = gdal.Open(str(src)).GetSubDatasets()
    assert len(subdatasets) == 3
    for i, (name, _) in enumerate(subdatasets):
        read = gdal.Open(name).ReadAsArray()
        got = gdal.Open(maps.GetSubDatasets()[i][0]).ReadAsArray()
        assert np.array_equal(got, expected_map(read)), i
