"""TIFF and PNG maps as other readers see them: 1-bit maps through Pillow, GDAL,
tifffile and ImageMagick, tiles and BigTIFF through GDAL, a cloud-optimized map
through GDAL's own validator, each against a plain numpy 2 x 2 oracle."""
import shutil
import subprocess

import numpy as np
import pytest

import veldr
from oracle import expected_map

Image = pytest.importorskip("PIL.Image")


def regions(h, w, seed, cell=7):
    """Labels of blocky regions, so that the map holds long thin borders."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, size=(h // cell + 1, w // cell + 1), dtype=np.uint8)
    return np.kron(coarse, np.ones((cell, cell), dtype=np.uint8))[:h, :w]


def labels_png(tmp_path, a):
    src = tmp_path / "labels.png"
    Image.fromarray(a, mode="L").save(src)
    return src


def imagemagick():
    """The convert of an installed ImageMagick, or None."""
    found = shutil.which("convert")
    if found is None:
        return None
    said = subprocess.run([found, "-version"], capture_output=True, text=True).stdout
    return found if said.startswith("Version: ImageMagick") else None


@pytest.mark.parametrize("suffix,tiles", [(".tif", 0), (".tif", 16), (".tif", 256), (".png", 0)])
def test_one_bit_maps_show_the_same_pixels_to_every_reader(tmp_path, suffix, tiles):
    a = regions(301, 2050 if tiles == 256 else 203, 1)
    want = expected_map(a)
    out = tmp_path / ("map" + suffix)
    veldr.convert(labels_png(tmp_path, a), out, bits=1, tiles=tiles)
    # Pillow: a bilevel image, white where no border is.
    with Image.open(out) as im:
        assert im.mode in ("1", "P")
        np.testing.assert_array_equal(np.asarray(im.convert("L")), 255 - want)
    gdal = pytest.importorskip("osgeo.gdal")
    ds = gdal.Open(str(out))
    band = ds.GetRasterBand(1)
    if suffix == ".tif":
        assert band.GetMetadataItem("NBITS", "IMAGE_STRUCTURE") == "1"
        assert ds.GetMetadataItem("MINISWHITE", "IMAGE_STRUCTURE") == "YES"
        assert band.GetBlockSize() == ([tiles, tiles] if tiles else [202, band.GetBlockSize()[1]])
    np.testing.assert_array_equal(band.ReadAsArray(), want // 255)  # the stored bits: 1 a border
    ds = None
    if suffix == ".tif":
        tifffile = pytest.importorskip("tifffile")
        np.testing.assert_array_equal(np.asarray(tifffile.imread(out), dtype=np.uint8), want // 255)
    convert = imagemagick()
    if convert is not None:
        grey = subprocess.run([convert, str(out), "-depth", "8", "gray:-"], capture_output=True, check=True).stdout
        np.testing.assert_array_equal(np.frombuffer(grey, dtype=np.uint8).reshape(want.shape), 255 - want)


def block_max(m, level):
    """Each pixel the max of the map's pixels in its 2^level x 2^level block."""
    side = 1 << level
    h, w = -(-m.shape[0] // side), -(-m.shape[1] // side)
    padded = np.zeros((h * side, w * side), dtype=m.dtype)
    padded[: m.shape[0], : m.shape[1]] = m
    return padded.reshape(h, side, w, side).max(axis=(1, 3))


@pytest.mark.parametrize("bits", [8, 1])
def test_a_cloud_optimized_map_passes_gdals_validator_and_keeps_every_border(tmp_path, bits):
    gdal = pytest.importorskip("osgeo.gdal")
    validator = pytest.importorskip("osgeo_utils.samples.validate_cloud_optimized_geotiff")
    a = regions(1301, 901, 2, cell=13)
    want = expected_map(a)
    out = tmp_path / "map.tif"
    veldr.convert(labels_png(tmp_path, a), out, bits=bits, cog=True)
    warnings, errors, _ = validator.validate(str(out), full_check=True)
    assert errors == [] and warnings == []
    ds = gdal.Open(str(out))
    band = ds.GetRasterBand(1)
    assert band.GetBlockSize() == [256, 256]
    scale = 255 if bits == 8 else 1
    np.testing.assert_array_equal(band.ReadAsArray(), want // 255 * scale)
    # 900 x 1300, then halved down to 113 x 163, the first within one tile.
    assert band.GetOverviewCount() == 3
    for i in range(3):
        ovr = band.GetOverview(i)
        np.testing.assert_array_equal(ovr.ReadAsArray(), block_max(want, i + 1) // 255 * scale)
    assert (ovr.XSize, ovr.YSize) == (113, 163)


def test_tiles_and_bigtiff_asked_of_convert(tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    a = regions(130, 150, 3)
    src = labels_png(tmp_path, a)
    veldr.convert(src, tmp_path / "tiled.tif", tiles=32, bigtiff=True)
    veldr.convert(src, tmp_path / "plain.tif")
    assert (tmp_path / "tiled.tif").read_bytes()[:4] == b"II+\0"
    assert (tmp_path / "plain.tif").read_bytes()[:4] == b"II*\0"
    for name, block in (("tiled.tif", [32, 32]), ("plain.tif", None)):
        ds = gdal.Open(str(tmp_path / name))  # the band lives only as long as its dataset
        band = ds.GetRasterBand(1)
        if block:
            assert band.GetBlockSize() == block
        np.testing.assert_array_equal(band.ReadAsArray(), expected_map(a))


@pytest.mark.parametrize(
    "name,asked,outcome",
    [
        ("map.bmp", {"bits": 1}, veldr.Outcome.map_bits_not_written),
        ("map.tif", {"bits": 4}, veldr.Outcome.map_bits_not_written),
        ("map.tif", {"tiles": 100}, veldr.Outcome.tiles_not_written),
        ("map.png", {"cog": True}, veldr.Outcome.cog_not_written),
        ("map.pgm", {"bigtiff": True}, veldr.Outcome.bigtiff_not_written),
    ],
)
def test_what_a_format_cannot_take_raises_format_error(tmp_path, name, asked, outcome):
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(labels_png(tmp_path, regions(20, 20, 4)), tmp_path / name, **asked)
    assert caught.value.outcome == outcome
    assert not (tmp_path / name).exists()


def test_a_cloud_optimized_maps_temporary_folder_is_named_where_it_fails(tmp_path, monkeypatch):
    src = labels_png(tmp_path, regions(40, 50, 6))
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(veldr.OutputError) as caught:
        veldr.convert(src, tmp_path / "map.tif", cog=True)
    assert caught.value.outcome == veldr.Outcome.temporary_failed
    assert str(caught.value) == (
        f"Error writing the temporary file in {missing} that holds a cloud-optimized map's tiles until they are laid out"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["labels.png"]
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    veldr.convert(src, tmp_path / "map.tif", cog=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["labels.png", "map.tif"]
