"""veldr.border_map of an xarray DataArray: the map on the labels' corners, georeferenced as the program's map."""
import os
import subprocess

import numpy as np
import pytest

import veldr
from oracle import expected_map
from test_dask import colours_are_read, packed

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")


def labels(rng, h, w):
    return np.kron(rng.integers(0, 4, (h // 3 + 1, w // 3 + 1)), np.ones((3, 3), np.uint16))[:h, :w].astype(np.uint16)


def test_coordinates_move_to_the_corners_and_attrs_that_hold_stay():
    rng = np.random.default_rng(1)
    a = labels(rng, 9, 12)
    y = np.array([0, 1, 2, 4, 8, 16, 32, 64, 128], np.int64)  # uneven steps: a midpoint, not a shifted origin
    x = np.linspace(-3.0, 8.0, 12)
    time = np.datetime64("2026-01-01") + np.arange(9).astype("timedelta64[D]") * 2
    lat = rng.random((9, 12))
    arr = xr.DataArray(
        a, dims=("y", "x"), name="cells",
        coords={"y": y, "x": x, "time": ("y", time), "lat": (("y", "x"), lat), "row": ("y", list("abcdefghi")),
                "scene": "s1"},
        attrs={"title": "cells of a slide", "history": "segmented", "units": "label", "_FillValue": 0,
               "scale_factor": 2.0, "long_name": "cell label", "STATISTICS_MEAN": 1.5},
    )
    for given in (arr, arr.chunk({"y": 4, "x": 5})):
        m = veldr.border_map(given)
        assert isinstance(m, xr.DataArray) and m.dims == ("y", "x") and m.name == "cells"
        assert isinstance(m.data, da.Array) == isinstance(given.data, da.Array)  # lazy where the labels are
        np.testing.assert_array_equal(m.values, expected_map(a))
        np.testing.assert_array_equal(m.y.values, (y[:-1] + y[1:]) / 2)
        np.testing.assert_array_equal(m.x.values, (x[:-1] + x[1:]) / 2)
        np.testing.assert_array_equal(m.time.values, time[:-1] + np.timedelta64(1, "D"))
        corners = (lat[:-1, :-1] + lat[1:, :-1] + lat[:-1, 1:] + lat[1:, 1:]) / 4
        np.testing.assert_allclose(m.lat.values, corners, rtol=1e-15)
        assert "row" not in m.coords and m.scene.item() == "s1"  # no midpoint of two letters; a scalar stays
        assert m.attrs == {"title": "cells of a slide", "history": "segmented"}


def test_nodata_goes_to_the_map_and_what_no_map_takes_is_refused():
    a = labels(np.random.default_rng(2), 8, 7)
    arr = xr.DataArray(a, dims=("y", "x"))
    np.testing.assert_array_equal(veldr.border_map(arr, nodata=2).values, expected_map(a, nodata=2))
    np.testing.assert_array_equal(veldr.border_map(arr.chunk(3), nodata=2).values, expected_map(a, nodata=2))
    bands = xr.DataArray(np.stack([a, a]), dims=("band", "y", "x"))
    with pytest.raises(ValueError, match="one band, not 2"):
        veldr.border_map(bands)
    with pytest.raises(ValueError, match="out"):
        veldr.border_map(arr, out=np.zeros((7, 6), np.uint8))
    with pytest.raises(TypeError, match="not float64"):
        veldr.border_map(arr.astype(float))


# North up, and turned: rioxarray takes a turned grid's transform from its GeoTransform, not from coordinates.
@pytest.fixture(params=[(30.0, 0.0, 500000.125, 0.0, -20.0, 4100000.75), (30.0, 5.0, 500000.125, 4.0, -20.0, 4100000.75)],
                ids=["north-up", "turned"])
def geotiff(tmp_path, request):
    rasterio = pytest.importorskip("rasterio")
    from rasterio.transform import Affine

    a = labels(np.random.default_rng(3), 40, 50)
    path = tmp_path / "in.tif"
    transform = Affine(*request.param)
    with rasterio.open(path, "w", driver="GTiff", height=40, width=50, count=1, dtype="uint16", crs="EPSG:32633",
                       transform=transform, nodata=0) as f:
        f.write(a, 1)
    return path, a


@pytest.mark.filterwarnings("ignore:Transform that is non-rectilinear")  # rioxarray writing a turned grid back
def test_a_geotiffs_map_is_where_the_programs_map_of_it_is(geotiff, tmp_path):
    rioxarray = pytest.importorskip("rioxarray")
    if os.environ.get("VELDR_GEOTIFF") == "0":
        pytest.skip("a build without GeoTIFF")
    path, a = geotiff
    program_map = tmp_path / "map.tif"
    subprocess.run([os.environ["VELDR_PROGRAM"], str(path), str(program_map)], check=True)
    theirs = rioxarray.open_rasterio(program_map)
    for chunks in (None, {"y": 16, "x": 7}):
        mine = veldr.border_map(rioxarray.open_rasterio(path, chunks=chunks))
        assert mine.dims == ("band", "y", "x") and mine.band.values.tolist() == [1]
        assert isinstance(mine.data, da.Array) == (chunks is not None)
        assert mine.rio.crs == theirs.rio.crs and mine.rio.crs.to_epsg() == 32633
        assert mine.rio.transform() == theirs.rio.transform()
        grid = [name for name in theirs.coords if theirs[name].ndim and name != "band"]  # x, y, or xc, yc turned
        assert sorted(grid) == sorted(name for name in mine.coords if mine[name].ndim and name != "band")
        for name in grid:
            np.testing.assert_allclose(mine[name].values, theirs[name].values, rtol=0, atol=1e-6)
        np.testing.assert_array_equal(mine.values, theirs.values)
        np.testing.assert_array_equal(mine.values[0], expected_map(a))
        # Written back as rioxarray writes a map, it is georeferenced as the program's.
        out = tmp_path / f"mine-{chunks is None}.tif"
        mine.rio.to_raster(out)
        again = rioxarray.open_rasterio(out)
        assert again.rio.transform() == theirs.rio.transform() and again.rio.crs == theirs.rio.crs


@pytest.mark.skipif(not colours_are_read(), reason="the extension reads no colours")
def test_the_bands_of_a_colour_image_are_one_label_where_channels_names_them():
    rng = np.random.default_rng(9)
    palette = rng.integers(0, 256, size=(5, 3), dtype=np.uint8)
    rgb = np.moveaxis(palette[rng.integers(0, 5, size=(11, 14))], -1, 0)  # band, y, x
    arr = xr.DataArray(rgb, dims=("band", "y", "x"),
                       coords={"band": [1, 2, 3], "y": np.arange(11.0), "x": np.arange(14.0)})
    for given in (arr, arr.chunk({"y": 4, "x": 6})):
        m = veldr.border_map(given, channels=0)
        assert m.dims == ("y", "x") and "band" not in m.coords
        np.testing.assert_array_equal(m.values, expected_map(packed(rgb, 0)))
        np.testing.assert_array_equal(m.x.values, np.arange(13.0) + 0.5)
