"""What each common reader gives at a border of each map, as the README's
"How to read the map" table says: the raw index (255 on a border) where the
reader keeps it, the picture (black, 0) where it applies the palette, and
for a 1-bit min-is-white TIFF True where the reader keeps the bit, False
where it shows the picture. The borders come from a plain 2 x 2 comparison
of the fixture's labels, not from the program."""
import os
import subprocess

import pytest

np = pytest.importorskip("numpy")
from oracle import expected_map  # noqa: E402  (it needs numpy)
Image = pytest.importorskip("PIL.Image")

PROGRAM = os.environ["VELDR_PROGRAM"]


def labels():
    """Three regions and a pixel of its own, so that the map has borders of every kind."""
    a = np.zeros((9, 11), dtype=np.uint8)
    a[:, 6:] = 1
    a[5:, :] = 2
    a[2, 2] = 3
    return a


def pillow(path):
    with Image.open(path) as im:
        return np.asarray(im)


def skimage_io(path):
    io = pytest.importorskip("skimage.io")
    return io.imread(str(path))


def tifffile(path):
    return pytest.importorskip("tifffile").imread(path)


def gdal(path):
    osgeo = pytest.importorskip("osgeo.gdal")
    osgeo.UseExceptions()
    return osgeo.Open(str(path)).ReadAsArray()


# The README's table: the map, the reader, what it gives at a border and elsewhere.
CASES = [
    ("map.png", (), pillow, 255, 0),
    ("map.bmp", (), pillow, 255, 0),
    ("map.png", (), gdal, 255, 0),
    ("map.bmp", (), gdal, 255, 0),
    ("map.png", (), skimage_io, 0, 255),
    ("map.bmp", (), skimage_io, 0, 255),
    ("map.tif", (), pillow, 255, 0),
    ("map.tif", (), gdal, 255, 0),
    ("map.tif", (), tifffile, 255, 0),
    ("map.tif", (), skimage_io, 255, 0),
    ("map.pgm", (), pillow, 0, 255),
    ("map.pgm", (), skimage_io, 0, 255),
    ("map.pgm", (), gdal, 0, 255),
    ("map.tif", ("--bits", "1"), tifffile, True, False),
    ("map.tif", ("--bits", "1"), skimage_io, True, False),
    ("map.tif", ("--bits", "1"), pillow, False, True),
    ("map.tif", ("--bits", "1"), gdal, 1, 0),
    ("map.png", ("--bits", "1"), pillow, 1, 0),
    ("map.png", ("--bits", "1"), gdal, 1, 0),
    ("map.png", ("--bits", "1"), skimage_io, 0, 255),
]


@pytest.mark.parametrize(
    "name, options, reader, at_border, elsewhere",
    CASES,
    ids=[f"{n}{''.join(o)}-{r.__name__}" for n, o, r, _, _ in CASES],
)
def test_each_reader_sees_the_borders_as_the_readme_says(tmp_path, name, options, reader, at_border, elsewhere):
    a = labels()
    source = tmp_path / "labels.png"
    im = Image.fromarray(a, mode="P")
    im.putpalette([0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255] + [0] * (252 * 3))
    im.save(source)
    out = tmp_path / name
    subprocess.run([PROGRAM, *options, str(source), str(out)], check=True, capture_output=True)
    got = np.asarray(reader(out))
    want = expected_map(a) == 255  # where the borders are
    assert got.shape == want.shape
    np.testing.assert_array_equal(got[want], np.full(want.sum(), at_border, dtype=got.dtype))
    np.testing.assert_array_equal(got[~want], np.full((~want).sum(), elsewhere, dtype=got.dtype))
