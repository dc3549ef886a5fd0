"""Colour-coded masks: RGB and RGBA files (Pillow, tifffile) and arrays, each colour one label,
against a numpy packing of the colours into numbers."""
import os
import subprocess

import numpy as np
import pytest

import veldr
from oracle import expected_map

# Colours that differ in one sample alone, alpha among them.
POOL = np.array(
    [[0, 0, 0, 255], [1, 0, 0, 255], [0, 1, 0, 255], [0, 0, 1, 255], [0, 0, 0, 254], [200, 30, 90, 255]],
    dtype=np.uint8,
)


def colours(channels, h=29, w=31, seed=4):
    rng = np.random.default_rng(seed)
    return POOL[rng.integers(0, len(POOL), size=(h, w))][..., :channels].copy()


def packed(c):
    """Each pixel's samples as one number, the first highest: 0xRRGGBB, 0xRRGGBBAA."""
    labels = np.zeros(c.shape[:2], dtype=np.uint64)
    for k in range(c.shape[2]):
        labels = labels * 256 + c[..., k]
    return labels


def program_map(tmp_path, src, *args):
    out = tmp_path / "map.png"
    ran = subprocess.run([os.environ["VELDR_PROGRAM"], *args, str(src), str(out)], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stdout
    image = pytest.importorskip("PIL.Image")
    return np.array(image.open(out))


@pytest.mark.parametrize("channels", [3, 4])
def test_pillow_pngs_are_maps_of_their_colours(tmp_path, channels):
    image = pytest.importorskip("PIL.Image")
    c = colours(channels)
    want = expected_map(packed(c))
    assert not np.array_equal(want, expected_map(c[..., 0]))  # no one sample tells the colours apart
    image.fromarray(c, "RGB" if channels == 3 else "RGBA").save(tmp_path / "in.png")
    np.testing.assert_array_equal(program_map(tmp_path, tmp_path / "in.png"), want)
    veldr.convert(tmp_path / "in.png", tmp_path / "lib.png")
    np.testing.assert_array_equal(np.array(image.open(tmp_path / "lib.png")), want)


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("layout", [dict(), dict(compression="zlib", tile=(16, 16)), dict(rowsperstrip=4)])
def test_tifffile_tiffs_are_maps_of_their_colours(tmp_path, channels, layout):
    tifffile = pytest.importorskip("tifffile")
    c = colours(channels, 37, 41)
    extra = dict(extrasamples=["unassalpha"]) if channels == 4 else {}
    tifffile.imwrite(tmp_path / "in.tif", c, photometric="rgb", **extra, **layout)
    np.testing.assert_array_equal(program_map(tmp_path, tmp_path / "in.tif"), expected_map(packed(c)))


def test_a_nodata_colour_is_its_packed_value(tmp_path):
    image = pytest.importorskip("PIL.Image")
    c = colours(3)
    image.fromarray(c, "RGB").save(tmp_path / "in.png")
    want = expected_map(packed(c), nodata=[0x000000, 0x010000])
    assert not np.array_equal(want, expected_map(packed(c)))
    np.testing.assert_array_equal(program_map(tmp_path, tmp_path / "in.png", "--nodata", "0x000000,0x010000"), want)
    np.testing.assert_array_equal(veldr.border_map(c, channels=-1, nodata=[0x000000, 0x010000]), want)


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_border_map_takes_colours_along_the_axis_named(channels):
    c = colours(channels, 23, 19, seed=channels)
    want = expected_map(packed(c))
    np.testing.assert_array_equal(veldr.border_map(c, channels=-1), want)
    np.testing.assert_array_equal(veldr.border_map(c, channels=2), want)
    # Channels first, and views of any strides: the same colours.
    np.testing.assert_array_equal(veldr.border_map(np.moveaxis(c, -1, 0), channels=0), want)
    np.testing.assert_array_equal(veldr.border_map(np.asfortranarray(c), channels=-1), want)
    flipped = c[::-1, :, ::-1]
    np.testing.assert_array_equal(veldr.border_map(flipped, channels=-1), expected_map(packed(flipped)))
    out = np.full(want.shape, 7, dtype=np.uint8)
    assert veldr.border_map(c, channels=-1, out=out) is out
    np.testing.assert_array_equal(out, want)


def test_colours_that_are_not_taken_are_refused():
    c = colours(3)
    with pytest.raises(ValueError, match="3-D"):
        veldr.border_map(c[..., 0], channels=-1)
    with pytest.raises(TypeError, match="uint8"):
        veldr.border_map(c.astype(np.uint16), channels=-1)
    with pytest.raises(ValueError, match="1 to 4 samples"):
        veldr.border_map(np.zeros((4, 4, 5), np.uint8), channels=-1)
    with pytest.raises(ValueError, match="axis"):
        veldr.border_map(c, channels=3)
    with pytest.raises(TypeError):
        veldr.border_map(c, channels=-1.0)
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(c, channels=-1, nodata=0x1000000)
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(c, channels=-1, nodata=[0, -1])
    assert veldr.border_map(c, channels=-1, nodata=0xFFFFFF).shape == (28, 30)
