"""Large masks as GDAL and Pillow write them convert exactly: 8-bit labels in
ZSTD and LERC, 1-bit masks in Deflate, ZSTD and CCITT Group 4, as GeoTIFFs,
cloud-optimized GeoTIFFs and PNGs, and a sparse mosaic whose tiles of
background are left out of the file. Each is the smallest square past the fixed
pixel bound (2^28), where the file's size decides, and packs more pixels
into a byte than the one bound of 1024 for every codec let through; the map
is checked against the 2 x 2 rule on the array GDAL or Pillow reads back."""
import os
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("osgeo.gdal")
pytest.importorskip("PIL")
sys.path.insert(0, os.path.dirname(__file__))
import masks  # noqa: E402

PROGRAM = os.environ["VELDR_PROGRAM"]
WIDTH, HEIGHT = 16385, 16384  # 16385 pixels a row count for 16385: 2^28 + 16384 in all
BLOBS = 50


@pytest.fixture(scope="module")
def labels():
    return masks.blobs(WIDTH, HEIGHT, BLOBS)


def run(*args):
    return subprocess.run([PROGRAM, *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("name,suffix,write", masks.FIXTURES, ids=[f[0] for f in masks.FIXTURES])
def test_a_dense_mask_converts_exactly(tmp_path, labels, name, suffix, write):
    path = write(tmp_path / (name + suffix), labels)
    assert os.path.getsize(path) * 1024 < WIDTH * HEIGHT
    out = tmp_path / "map.tif"
    done = run("--bits", "1", path, out)
    assert done.returncode == 0, done.stdout + done.stderr
    assert masks.map_matches(out, masks.read_back(path))


def test_a_mask_declaring_more_rows_than_its_file_could_hold_is_refused(tmp_path, labels):
    path = masks.pillow_mask(tmp_path / "mask.png", labels)
    masks.png_declaring(path, HEIGHT * 64)
    out = tmp_path / "map.tif"
    done = run(path, out)
    assert done.returncode == 1
    assert "Image too large for its file" in done.stdout + done.stderr
    assert not out.exists()
