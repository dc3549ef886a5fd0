"""Georeferencing carried from a GeoTIFF input to its map, checked with GDAL.

The fixtures are GeoTIFFs that GDAL writes (through libtiff and libgeotiff);
GDAL reads the maps back, TIFF tags and world files alike. A map pixel is
centred on the corner that four input pixels share, so a map's geotransform
is its input's moved by half an input pixel along both image axes."""
import os
import subprocess

import pytest

if os.environ.get("VELDR_GEOTIFF") == "0":
    pytest.skip("the build reads no georeferencing (VELDR_WITH_GEOTIFF off)", allow_module_level=True)
gdal = pytest.importorskip("osgeo.gdal")
osr = pytest.importorskip("osgeo.osr")
np = pytest.importorskip("numpy")
gdal.UseExceptions()

PROGRAM = os.environ["VELDR_PROGRAM"]
WIDTH, HEIGHT = 7, 5


def labels():
    """A few regions, so that the map has borders to draw."""
    rows = np.zeros((HEIGHT, WIDTH), dtype=np.uint8)
    rows[:, 3:] = 1
    rows[3:, :] = 2
    return rows


def srs_of(definition):
    s = osr.SpatialReference()
    s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    if isinstance(definition, int):
        s.ImportFromEPSG(definition)
    else:
        s.ImportFromProj4(definition)
    return s


def geotiff(path, transform, crs, point=False, options=()):
    """A one-band 8-bit GeoTIFF of labels(), georeferenced by GDAL."""
    ds = gdal.GetDriverByName("GTiff").Create(str(path), WIDTH, HEIGHT, 1, gdal.GDT_Byte, list(options))
    if point:
        ds.SetMetadataItem("AREA_OR_POINT", "Point")
    ds.SetGeoTransform(transform)
    ds.SetSpatialRef(srs_of(crs))
    ds.GetRasterBand(1).WriteArray(labels())
    ds = None
    return path


def plain_tiff(path):
    """labels() as a TIFF without georeferencing."""
    ds = gdal.GetDriverByName("GTiff").Create(str(path), WIDTH, HEIGHT, 1, gdal.GDT_Byte)
    ds.GetRasterBand(1).WriteArray(labels())
    ds = None
    return path


def run(*args, check=True):
    return subprocess.run([PROGRAM, *map(str, args)], check=check, capture_output=True)


def shifted(gt):
    """The geotransform moved by half a pixel along both image axes, through the whole affine transform."""
    return (gt[0] + 0.5 * gt[1] + 0.5 * gt[2], gt[1], gt[2], gt[3] + 0.5 * gt[4] + 0.5 * gt[5], gt[4], gt[5])


def assert_same_grid(got, want, gt):
    """Equal to 1e-9 of a pixel: the offsets against the pixel's size, the rest as they stand."""
    pixel = max(abs(gt[1]), abs(gt[2]), abs(gt[4]), abs(gt[5]))
    for g, w in zip(got, want):
        assert abs(g - w) <= 1e-9 * pixel, (got, want)


# name, geotransform, CRS, PixelIsPoint, creation options
GRIDS = [
    ("utm", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633, False, ()),
    ("rotated", (500000.0, 8.0, 6.0, 5000000.0, 6.0, -8.0), 32633, False, ()),
    ("sheared", (300000.0, 10.0, 2.5, 4000000.0, 0.0, -10.0), 32633, False, ()),
    ("geographic", (13.25, 0.001, 0.0, 52.75, 0.0, -0.001), 4326, False, ()),
    ("point", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633, True, ()),
    ("rotated-point", (500000.0, 8.0, 6.0, 5000000.0, 6.0, -8.0), 32633, True, ()),
    ("bigtiff", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633, False, ("BIGTIFF=YES",)),
    # A CRS of no EPSG code: its projection's parameters travel as the key directory's doubles.
    ("lcc", (100000.0, 25.0, 0.0, 200000.0, 0.0, -25.0),
     "+proj=lcc +lat_1=45.5 +lat_2=49.25 +lat_0=41.125 +lon_0=10.75 +x_0=700000 +y_0=5000000 +ellps=GRS80 +units=m",
     False, ()),
]


@pytest.mark.parametrize("name,gt,crs,point,options", GRIDS, ids=[g[0] for g in GRIDS])
@pytest.mark.parametrize("suffix", [".tif", ".png", ".bmp", ".pgm"])
def test_map_lies_half_a_pixel_on_in_the_same_crs(tmp_path, name, gt, crs, point, options, suffix):
    src = geotiff(tmp_path / "in.tif", gt, crs, point, options)
    dst = tmp_path / ("map" + suffix)
    run(src, dst)
    inp, out = gdal.Open(str(src)), gdal.Open(str(dst))
    assert (out.RasterXSize, out.RasterYSize) == (WIDTH - 1, HEIGHT - 1)
    assert_same_grid(out.GetGeoTransform(), shifted(inp.GetGeoTransform()), gt)
    if suffix == ".tif":
        # A TIFF map holds its CRS and its raster type; a world file holds neither.
        assert out.GetSpatialRef() is not None and out.GetSpatialRef().IsSame(inp.GetSpatialRef())
        assert out.GetMetadataItem("AREA_OR_POINT") == ("Point" if point else "Area")
        if options:
            assert open(dst, "rb").read(4) in (b"II*\0", b"MM\0*")  # a small map needs no BigTIFF
    else:
        world = {".png": ".pgw", ".bmp": ".bpw", ".pgm": ".wld"}[suffix]
        assert (tmp_path / ("map" + world)).exists()


def test_one_corner_by_hand(tmp_path):
    """10 m UTM pixels from (500000, 5000000): map pixel (0, 0) is centred on the corner
    of input pixels (0, 0) to (1, 1), 10 m east and 10 m south of the origin."""
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    run(src, tmp_path / "map.tif")
    run(src, tmp_path / "map.png")
    out = gdal.Open(str(tmp_path / "map.tif"))
    centre = gdal.ApplyGeoTransform(out.GetGeoTransform(), 0.5, 0.5)
    assert centre == pytest.approx([500010.0, 4999990.0], abs=1e-9)
    # The world file's last two lines are the top-left pixel's centre.
    lines = [float(v) for v in (tmp_path / "map.pgw").read_text().split()]
    assert lines == pytest.approx([10.0, 0.0, 0.0, -10.0, 500010.0, 4999990.0], abs=1e-9)
    # The last map pixel's far corner: the centre of the input's last pixel.
    corner = gdal.ApplyGeoTransform(out.GetGeoTransform(), WIDTH - 1, HEIGHT - 1)
    assert corner == pytest.approx([500000.0 + 10 * (WIDTH - 0.5), 5000000.0 - 10 * (HEIGHT - 0.5)], abs=1e-9)


def test_rotated_grid_is_written_as_a_transformation_matrix(tmp_path):
    src = geotiff(tmp_path / "in.tif", (500000.0, 8.0, 6.0, 5000000.0, 6.0, -8.0), 32633)
    run(src, tmp_path / "map.tif")
    # GDAL reads a rotated grid only from the model transformation; its corner, by hand:
    # the input's corner (1, 1) lies at x = 500000 + 8 + 6, y = 5000000 + 6 - 8.
    out = gdal.Open(str(tmp_path / "map.tif"))
    assert gdal.ApplyGeoTransform(out.GetGeoTransform(), 0.5, 0.5) == pytest.approx([500014.0, 4999998.0])


def test_no_georef_leaves_it_behind(tmp_path):
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    for suffix in (".tif", ".png", ".bmp", ".pgm"):
        run("--no-georef", src, tmp_path / ("map" + suffix))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "map.bmp", "map.pgm", "map.png", "map.tif"]
    out = gdal.Open(str(tmp_path / "map.tif"))
    assert out.GetSpatialRef() is None
    assert out.GetGeoTransform() == (0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    # The same bytes as a map of an input that never had any.
    plain = plain_tiff(tmp_path / "bare.tif")
    for suffix in (".tif", ".png"):
        run(plain, tmp_path / ("plain" + suffix))
        assert (tmp_path / ("plain" + suffix)).read_bytes() == (tmp_path / ("map" + suffix)).read_bytes()


def test_no_world_file_without_georeferencing(tmp_path):
    src = plain_tiff(tmp_path / "in.tif")
    run(src, tmp_path / "map.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "map.png"]


def damaged(src, dst):
    """src with the middle of its one Deflate strip overwritten: the run fails in the rows."""
    ds = gdal.Open(str(src))
    offset = int(ds.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF"))
    size = int(ds.GetRasterBand(1).GetMetadataItem("BLOCK_SIZE_0_0", "TIFF"))
    ds = None
    data = bytearray(src.read_bytes())
    for i in range(offset + size // 3, offset + size - 2):
        data[i] ^= 0x5A
    dst.write_bytes(bytes(data))
    return dst


def test_failed_run_leaves_no_world_file(tmp_path):
    good = geotiff(tmp_path / "good.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633,
                   options=("COMPRESS=DEFLATE", "BLOCKYSIZE=%d" % HEIGHT))
    bad = damaged(good, tmp_path / "bad.tif")
    for suffix in (".png", ".bmp", ".pgm"):
        failed = run(bad, tmp_path / ("new" + suffix), check=False)
        assert failed.returncode != 0, failed
    # Nothing new: no map, no world file, no temporary file of either.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.tif", "good.tif"]
    # A map and world file already in place stay as they were.
    run(good, tmp_path / "old.png")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert run(bad, tmp_path / "old.png", check=False).returncode != 0
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_world_file_never_replaces_the_input(tmp_path):
    """An input named as the map's world file would be: it is the same file, refused."""
    src = geotiff(tmp_path / "map.pgw", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    before = src.read_bytes()
    refused = run(src, tmp_path / "map.png", check=False)
    assert refused.returncode != 0
    assert b"same file" in refused.stdout + refused.stderr
    assert src.read_bytes() == before and not (tmp_path / "map.png").exists()


def test_every_page_of_a_stack_keeps_it(tmp_path):
    """A TIFF stack's map tags each of its pages; the stack is Pillow's, its GeoTIFF tags by number."""
    Image = pytest.importorskip("PIL.Image")
    TiffImagePlugin = pytest.importorskip("PIL.TiffImagePlugin")
    first, second = Image.fromarray(labels()), Image.fromarray(labels()[:4, :5])
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    for number, kind, value in (
        (33550, 12, (10.0, 10.0, 0.0)),  # ModelPixelScale, doubles
        (33922, 12, (0.0, 0.0, 0.0, 500000.0, 5000000.0, 0.0)),  # ModelTiepoint
        (34735, 3, (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633)),  # keys: projected, area, UTM 33N
    ):
        tags[number] = value
        tags.tagtype[number] = kind
    src = tmp_path / "stack.tif"
    first.save(src, save_all=True, append_images=[second], tiffinfo=tags)
    run(src, tmp_path / "map.tif")
    utm = srs_of(32633)
    for page, width in ((1, WIDTH - 1), (2, 4)):
        out = gdal.Open("GTIFF_DIR:%d:%s" % (page, tmp_path / "map.tif"))
        assert out.RasterXSize == width
        assert_same_grid(out.GetGeoTransform(), (500005.0, 10.0, 0.0, 4999995.0, 0.0, -10.0), (0, 10, 0, 0, 0, -10))
        assert out.GetSpatialRef().IsSame(utm)


def test_a_world_file_that_cannot_be_written_stops_the_map(tmp_path):
    """The world file's name taken by a folder: neither file appears, and the run says why."""
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    (tmp_path / "map.pgw").mkdir()
    refused = run(src, tmp_path / "map.png", check=False)
    assert refused.returncode != 0
    assert b"Error opening output file" in refused.stdout + refused.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "map.pgw"]
    # Without georeferencing the map needs no world file.
    run("--no-georef", src, tmp_path / "map.png")
    assert (tmp_path / "map.png").exists()


def test_a_map_named_as_its_own_world_file_has_none(tmp_path):
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    run("--format", "png", src, tmp_path / "map.pgw")
    assert (tmp_path / "map.pgw").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif", "map.pgw"]


def test_a_grid_without_keys_keeps_its_transform(tmp_path):
    """Tie point and pixel scale alone, no key directory: the map lies half a pixel on, in a CRS still unnamed."""
    Image = pytest.importorskip("PIL.Image")
    TiffImagePlugin = pytest.importorskip("PIL.TiffImagePlugin")
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    for number, value in ((33550, (2.0, 3.0, 0.0)), (33922, (0.0, 0.0, 0.0, 1000.0, 2000.0, 0.0))):
        tags[number] = value
        tags.tagtype[number] = 12
    src = tmp_path / "in.tif"
    Image.fromarray(labels()).save(src, tiffinfo=tags)
    assert gdal.Open(str(src)).GetGeoTransform() == (1000.0, 2.0, 0.0, 2000.0, 0.0, -3.0)
    for suffix in (".tif", ".png"):
        run(src, tmp_path / ("map" + suffix))
        out = gdal.Open(str(tmp_path / ("map" + suffix)))
        assert out.GetGeoTransform() == pytest.approx((1001.0, 2.0, 0.0, 1998.5, 0.0, -3.0))
        assert out.GetSpatialRef() is None


# name, geotransform, what the map keeps (its TIFF's geotransform, its world file's)
FAR_GRIDS = [
    # Moved half a pixel, the origin overflows: neither map is placed.
    ("origin-overflows", (1.7e308, 1e308, 0.0, -1.7e308, 0.0, -1e308), False, False),
    # The origin holds, the centre of the top-left pixel a world file names overflows.
    ("centre-overflows", (1.2e308, 1e308, 0.0, 0.0, 0.0, -1.0), True, False),
    ("far-but-finite", (1e300, 1e299, 0.0, -1e300, 0.0, -1e299), True, True),
]


@pytest.mark.parametrize("name,gt,tiff_kept,world_kept", FAR_GRIDS, ids=[g[0] for g in FAR_GRIDS])
def test_a_map_placed_past_the_largest_number_is_not_placed(tmp_path, name, gt, tiff_kept, world_kept):
    """No map carries an infinite coordinate: where its placement overflows it has none."""
    src = geotiff(tmp_path / "in.tif", gt, 32633)
    with np.errstate(over="ignore"):
        moved = np.array(shifted(gt))
        centre = moved[[0, 3]] + 0.5 * moved[[1, 4]] + 0.5 * moved[[2, 5]]
        assert np.isfinite(moved).all() == tiff_kept
        assert np.isfinite(centre).all() == world_kept
    run(src, tmp_path / "map.tif")
    got = gdal.Open(str(tmp_path / "map.tif")).GetGeoTransform(can_return_null=True)
    if tiff_kept:
        assert_same_grid(got, tuple(moved), gt)
    else:
        assert got is None
    run(src, tmp_path / "map.png")
    world = tmp_path / "map.pgw"
    assert world.exists() == world_kept
    if world_kept:
        numbers = [float(line) for line in world.read_text().split()]
        assert np.isfinite(numbers).all() and len(numbers) == 6


@pytest.mark.parametrize("suffix,world", [(".png", ".pgw"), (".bmp", ".bpw"), (".pgm", ".wld")])
def test_a_signal_once_the_world_file_is_in_place_leaves_both_or_neither(tmp_path, suffix, world):
    """SIGTERM raised the moment the world file is renamed into place, before the map is: no world file alone."""
    preload = os.environ.get("VELDR_SIGNAL_PRELOAD")
    if not preload:
        pytest.skip("no signal preload in this build")
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    env = dict(os.environ, LD_PRELOAD=preload, VELDR_SIGNAL_AFTER_RENAME=world)
    done = subprocess.run([PROGRAM, str(src), str(tmp_path / ("map" + suffix))], env=env, capture_output=True)
    assert done.returncode == -15  # the signal came, and ended the run
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left in (["in.tif"], sorted(["in.tif", "map" + suffix, "map" + world])), left


@pytest.mark.parametrize("suffix", [".png", ".tif", ".bmp"])
def test_a_signal_caught_on_another_thread_as_a_temporary_file_is_made_leaves_none(tmp_path, suffix):
    """SIGTERM taken by a thread that lets it through, while the thread making a temporary file holds it."""
    preload = os.environ.get("VELDR_SIGNAL_PRELOAD")
    if not preload:
        pytest.skip("no signal preload in this build")
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0), 32633)
    env = dict(os.environ, LD_PRELOAD=preload, VELDR_SIGNAL_FROM_THREAD_AT_TEMP="1")
    done = subprocess.run([PROGRAM, str(src), str(tmp_path / ("map" + suffix))], env=env, capture_output=True)
    assert done.returncode == -15
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif"]
