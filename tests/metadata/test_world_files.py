"""World files beside an input place it, and the map's own world file goes in place with its map.

GDAL is the oracle: it opens the input with the world file beside it, and
the map, read back by GDAL, must lie half an input pixel on from where GDAL
places the input, as a GeoTIFF input's map does. The inputs are Pillow's,
without georeferencing of their own."""
import os
import stat
import subprocess
from contextlib import contextmanager

import pytest

gdal = pytest.importorskip("osgeo.gdal")
osr = pytest.importorskip("osgeo.osr")
np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

PROGRAM = os.environ["VELDR_PROGRAM"]
PRELOAD = os.environ.get("VELDR_SIGNAL_PRELOAD")
WIDTH, HEIGHT = 7, 5
# Maps of GeoTIFF inputs: georeferenced only where the build reads GeoTIFF tags.
needs_geotiff = pytest.mark.skipif(os.environ.get("VELDR_GEOTIFF") == "0", reason="the build reads no GeoTIFF tags")
# The maps read back: a PNG's world file in every build, a TIFF's tags where the build writes them.
MAPS = ["map.png"] + ([] if os.environ.get("VELDR_GEOTIFF") == "0" else ["map.tif"])

UTM = "10\n0\n0\n-10\n500005\n4999995\n"
ROTATED = "8\n6\n6\n-8\n500000\n5000000\n"
ELSEWHERE = "20\n0\n0\n-20\n100010\n200010\n"


def labels():
    rows = np.zeros((HEIGHT, WIDTH), dtype=np.uint8)
    rows[:, 3:] = 1
    rows[3:, :] = 2
    return rows


def image(path, fmt):
    """labels() as an image without georeferencing, written by Pillow."""
    Image.fromarray(labels()).save(path, format=fmt)
    return path


def geotiff(path, gt=None, crs=None):
    """labels() as a GeoTIFF that GDAL writes, with a grid, a CRS (an EPSG code) or both."""
    with gdal_errors_quiet():
        ds = gdal.GetDriverByName("GTiff").Create(str(path), WIDTH, HEIGHT, 1)
        if gt is not None:
            ds.SetGeoTransform(gt)
        if crs is not None:
            srs = osr.SpatialReference()
            srs.ImportFromEPSG(crs)
            ds.SetSpatialRef(srs)
        ds.GetRasterBand(1).WriteArray(labels())
        ds = None
    return path


def run(*args, env=None):
    return subprocess.run([PROGRAM, *map(str, args)], capture_output=True, env=env, timeout=60)


@contextmanager
def gdal_errors_quiet():
    """GDAL's own reading, errors and all, without turning them into exceptions."""
    was = gdal.GetUseExceptions()
    gdal.DontUseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        yield
    finally:
        gdal.PopErrorHandler()
        if was:
            gdal.UseExceptions()


def placed(path):
    """Where GDAL places the file: its geotransform, None where it has none or one past the largest number."""
    with gdal_errors_quiet():
        ds = gdal.Open(str(path))
        assert ds is not None, path
        gt = ds.GetGeoTransform(can_return_null=True)
    return gt if gt is not None and np.isfinite(gt).all() else None


def shifted(gt):
    return (gt[0] + 0.5 * gt[1] + 0.5 * gt[2], gt[1], gt[2], gt[3] + 0.5 * gt[4] + 0.5 * gt[5], gt[4], gt[5])


def assert_same_grid(got, want):
    assert got is not None, want
    pixel = max(abs(want[1]), abs(want[2]), abs(want[4]), abs(want[5]))
    for g, w in zip(got, want):
        assert abs(g - w) <= 1e-9 * pixel, (got, want)


def assert_map_follows(src, dst):
    """The map lies half an input pixel on from where GDAL places its input, or is not placed where that is not."""
    want = placed(src)
    got = placed(dst)
    if want is None:
        assert got is None, got
    else:
        assert_same_grid(got, shifted(want))


# input suffix, Pillow's format, world file names GDAL reads beside it (its PNM driver reads .wld only)
INPUTS = [
    (".png", "PNG", [".pgw", ".pngw", ".wld", ".PGW", ".Pgw", ".WLD"]),
    (".bmp", "BMP", [".bpw", ".bmpw", ".wld", ".BPW"]),
    (".tif", "TIFF", [".tfw", ".tifw", ".wld", ".TFW"]),
    (".tiff", "TIFF", [".tfw", ".tiffw", ".wld"]),
    (".pgm", "PPM", [".wld", ".WLD"]),
]
CASES = [(suffix, fmt, world) for suffix, fmt, worlds in INPUTS for world in worlds]


@pytest.mark.parametrize("suffix,fmt,world", CASES, ids=["%s%s" % (c[0], c[2]) for c in CASES])
@pytest.mark.parametrize("text", [UTM, ROTATED], ids=["utm", "rotated"])
def test_a_world_file_places_the_input_and_its_map_lies_half_a_pixel_on(tmp_path, suffix, fmt, world, text):
    src = image(tmp_path / ("in" + suffix), fmt)
    (tmp_path / ("in" + world)).write_text(text)
    assert placed(src) is not None  # GDAL reads it
    for out in MAPS:
        assert run(src, tmp_path / out).returncode == 0
        assert_map_follows(src, tmp_path / out)


def test_the_name_in_any_case_as_gdal_lists_its_folder(tmp_path):
    """The whole name in any case, in a folder GDAL lists; in a folder of more entries, the suffix in lower or
    upper case only, the rest as the image's."""
    src = image(tmp_path / "in.png", "PNG")
    (tmp_path / "IN.Pgw").write_text(UTM)
    assert run(src, tmp_path / "map.png").returncode == 0
    assert_map_follows(src, tmp_path / "map.png")
    for i in range(1000):
        (tmp_path / ("filler%04d" % i)).touch()
    for world, found in (("IN.Pgw", False), ("in.Pgw", False), ("in.PGW", True), ("in.pgw", True)):
        os.rename(next(p for p in tmp_path.iterdir() if p.name.lower() == "in.pgw"), tmp_path / world)
        assert (placed(src) is not None) == found, world
        dst = tmp_path / ("map-%s.png" % world)  # a map of its own: a map placed by none leaves an old world file be
        assert run(src, dst).returncode == 0
        assert_map_follows(src, dst)


# the world files beside in.png (None: a folder of that name), and which of them GDAL takes
CHOICES = [
    ("first-and-last-letters-first", {".pgw": UTM, ".pngw": ROTATED, ".wld": ELSEWHERE}),
    ("then-the-suffix-and-w", {".pngw": ROTATED, ".wld": ELSEWHERE}),
    ("a-damaged-one-gives-way", {".pgw": "1\n2\n", ".pngw": ROTATED, ".wld": ELSEWHERE}),
    ("to-the-last", {".pgw": "1\n2\n", ".pngw": "0\n0\n0\n0\n0\n0\n", ".wld": ELSEWHERE}),
    ("a-folder-gives-way", {".pgw": None, ".wld": ELSEWHERE}),
    ("none-that-places", {".pgw": "x\n", ".pngw": "", ".wld": "1\n2\n3\n"}),
]


@pytest.mark.parametrize("name,files", CHOICES, ids=[c[0] for c in CHOICES])
def test_the_first_world_file_that_places_the_input_wins(tmp_path, name, files):
    src = image(tmp_path / "in.png", "PNG")
    for suffix, text in files.items():
        if text is None:
            (tmp_path / ("in" + suffix)).mkdir()
        else:
            (tmp_path / ("in" + suffix)).write_text(text)
    assert run(src, tmp_path / "map.png").returncode == 0
    assert_map_follows(src, tmp_path / "map.png")


R = b"0\n0\n-10\n500005\n4999995\n"  # the five lines after the first of a UTM world file
# name, the world file's bytes: GDAL's reading of each, malformed or odd, is the map's
TEXTS = [
    ("plain", UTM.encode()),
    ("five-numbers", b"10\n0\n0\n-10\n500005\n"),
    ("seven-numbers", b"10\n" + R + b"77\n"),
    ("blank-lines-between", b"\n10\n\n0\n  \n0\n-10\n\t\n500005\n4999995\n"),
    ("crlf", b"10\r\n0\r\n0\r\n-10\r\n500005\r\n4999995\r\n"),
    ("cr", b"10\r0\r0\r-10\r500005\r4999995\r"),
    ("lfcr", b"10\n\r0\n\r0\n\r-10\n\r500005\n\r4999995\n\r"),
    ("no-last-line-feed", b"10\n0\n0\n-10\n500005\n4999995"),
    ("comma-as-point", b"10,5\n" + R),
    ("comma-then-point", b"1,000.5\n" + R),
    ("point-then-comma", b"1.000,5\n" + R),
    ("comma-past-fifty", b"1" + b"0" * 60 + b",5\n" + R),
    ("a-word", b"10\n0\nabc\n-10\n500005\n4999995\n"),
    ("units-after", b"10m\n0\n0\n-10 metres\n500005xyz\n4999995\n"),
    ("spaces-around", b"  10  \n\t0\n 0\n -10\n500005\n4999995\n"),
    ("exponents", b"+1e1\n0\n0\n-1E1\n5.00005e5\n4999995\n"),
    ("hexadecimal", b"0x10\n" + R),
    ("hexadecimal-float", b"0x1p3\n" + R),
    ("no-size-at-all", b"0\n0\n0\n0\n500005\n4999995\n"),
    ("no-size-along-a-row", b"0\n0\n0\n-10\n500005\n4999995\n"),
    ("no-size-down", b"10\n0\n0\n0\n500005\n4999995\n"),
    ("turned-a-quarter", b"0\n5\n5\n0\n500005\n4999995\n"),
    ("nan", b"nan\n" + R),
    ("inf", b"inf\n" + R),
    ("minus-infinity", b"-Infinity\n" + R),
    ("past-the-largest", b"1e400\n" + R),
    ("windows-inf", b"1.#INF\n" + R),
    ("windows-minus-inf", b"-1.#inf\n" + R),
    ("windows-nan", b"1.#QNAN\n" + R),
    ("windows-ind", b"-1.#IND\n" + R),
    ("windows-ind-unsigned", b"1.#IND\n" + R),
    ("two-per-line", b"10 0\n0 -10\n500005 4999995\n"),
    ("line-of-99", b"10" + b" " * 97 + b"\n" + R),
    ("line-of-100", b"10" + b" " * 98 + b"\n" + R),
    ("line-of-99-crlf", b"10" + b" " * 97 + b"\r\n" + R),
    ("seventh-line-too-long", b"10\n" + R + b"x" * 300 + b"\n"),
    ("last-line-of-100-ends-the-file", b"10\n0\n0\n-10\n500005\n" + b"4999995" + b" " * 93),
    ("last-line-of-101-ends-the-file", b"10\n0\n0\n-10\n500005\n" + b"4999995" + b" " * 94),
    ("numbers-in-line-100", b"\n" * 94 + UTM.encode()),
    ("numbers-past-line-100", b"\n" * 95 + UTM.encode()),
    ("pairs-of-line-ends-count-once", b"\n\r" * 60 + UTM.encode()),
    ("cr-cr-counts-twice", b"\r\r" * 48 + UTM.encode()),
    ("nul-ends-a-line", b"1\x000\n" + R),
    ("nul-first-is-blank", b"\x00abc\n10\n" + R),
    ("vertical-tab-line", b"\v\n10\n" + R),
    ("byte-order-mark", b"\xef\xbb\xbf10\n" + R),
    ("empty", b""),
    ("binary", bytes(range(256)) * 4),
    ("large", UTM.encode() + b"9" * 100000),
]


@pytest.mark.parametrize("name,text", TEXTS, ids=[t[0] for t in TEXTS])
def test_a_world_file_is_read_as_gdal_reads_it(tmp_path, name, text):
    src = image(tmp_path / "in.png", "PNG")
    (tmp_path / "in.pgw").write_bytes(text)
    done = run(src, tmp_path / "map.png")
    assert done.returncode == 0, done
    assert_map_follows(src, tmp_path / "map.png")


@needs_geotiff
def test_own_tags_win_and_keys_alone_take_the_world_file(tmp_path):
    """A GeoTIFF's own grid wins over its .tfw, as GDAL reads it; a CRS without a grid takes the world file's."""
    geotiff(tmp_path / "grid.tif", gt=(1000.0, 2.0, 0.0, 3000.0, 0.0, -2.0))
    geotiff(tmp_path / "keys.tif", crs=32633)
    for name in ("grid", "keys"):
        (tmp_path / (name + ".tfw")).write_text(UTM)
        src = tmp_path / (name + ".tif")
        assert run(src, tmp_path / (name + "-map.tif")).returncode == 0
        assert_map_follows(src, tmp_path / (name + "-map.tif"))
    assert placed(tmp_path / "grid.tif") == (1000.0, 2.0, 0.0, 3000.0, 0.0, -2.0)


@needs_geotiff
@pytest.mark.parametrize("suffix", [".png", ".bmp", ".pgm"])
def test_a_map_and_its_world_file_fed_back_in_keep_their_place(tmp_path, suffix):
    """From a GeoTIFF to a map and its world file, and that map in again: each map lies half a pixel on."""
    src = geotiff(tmp_path / "in.tif", (500000.0, 8.0, 6.0, 5000000.0, 6.0, -8.0))
    first, second = tmp_path / ("first" + suffix), tmp_path / ("second" + suffix)
    assert run(src, first).returncode == 0
    assert run(first, second).returncode == 0
    assert_same_grid(placed(second), shifted(shifted((500000.0, 8.0, 6.0, 5000000.0, 6.0, -8.0))))
    assert_map_follows(first, second)


def test_no_georef_and_standard_input_read_no_world_file(tmp_path):
    src = image(tmp_path / "in.png", "PNG")
    (tmp_path / "in.pgw").write_text(UTM)
    assert run("--no-georef", src, tmp_path / "map.png").returncode == 0
    with open(src, "rb") as stdin:
        assert subprocess.run([PROGRAM, "-", str(tmp_path / "piped.png")], stdin=stdin, timeout=60).returncode == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.pgw", "in.png", "map.png", "piped.png"]


def test_a_fifo_or_a_device_as_the_inputs_world_file_is_passed_over(tmp_path):
    """Never opened to wait for a writer: the next world file places the input. (A hang here ends at the timeout.)"""
    src = image(tmp_path / "in.png", "PNG")
    os.mkfifo(tmp_path / "in.pgw")
    os.symlink("/dev/zero", tmp_path / "in.pngw")
    (tmp_path / "in.wld").write_text(ROTATED)
    assert run(src, tmp_path / "map.png").returncode == 0
    assert_same_grid(placed(tmp_path / "map.png"), shifted((499993.0, 8.0, 6.0, 5000001.0, 6.0, -8.0)))


def test_the_map_never_replaces_the_world_file_that_placed_its_input(tmp_path):
    """in.png placed by in.wld: a PGM map's world file, or a map of that name, would replace it."""
    src = image(tmp_path / "in.png", "PNG")
    (tmp_path / "in.wld").write_text(UTM)
    for args in ((src, tmp_path / "in.pgm"), ("--format", "png", src, tmp_path / "in.wld")):
        refused = run(*args)
        assert refused.returncode == 1
        assert refused.stdout + refused.stderr == b"Input and output are the same file\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png", "in.wld"]
        assert (tmp_path / "in.wld").read_text() == UTM
    # Without georeferencing, the PGM map writes no world file, and replaces nothing.
    assert run("--no-georef", src, tmp_path / "in.pgm").returncode == 0


@needs_geotiff
@pytest.mark.parametrize("kind", ["fifo", "device", "link-to-a-fifo"])
def test_a_world_file_that_is_no_regular_file_is_refused_not_opened(tmp_path, kind):
    """The map's world file in the place of a FIFO or a device: refused before anything is written. The FIFO's
    read end is held open, so that a run that opened it would write there and finish, not wait."""
    work = tmp_path / "work"
    work.mkdir()
    src = geotiff(tmp_path / "in.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0))
    world = work / "map.pgw"
    if kind == "device":
        os.symlink("/dev/null", world)
        reader = None
    else:
        fifo = world if kind == "fifo" else tmp_path / "fifo"
        os.mkfifo(fifo)
        if kind == "link-to-a-fifo":
            os.symlink(fifo, world)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        refused = run(src, work / "map.png")
        assert refused.returncode == 1, refused
        assert refused.stdout + refused.stderr == b"Error opening output file\n"
        assert sorted(p.name for p in work.iterdir()) == ["map.pgw"]
        if reader is not None:
            assert os.read(reader, 100) == b""  # nothing written there
        # A map without georeferencing needs no world file.
        assert run("--no-georef", src, work / "map.png").returncode == 0
    finally:
        if reader is not None:
            os.close(reader)
    assert sorted(p.name for p in work.iterdir()) == ["map.pgw", "map.png"]
    assert os.path.islink(world) or stat.S_ISFIFO(os.lstat(world).st_mode)


# what the world file's name holds before the run, and whether the system gives hard links
BEFORE = [
    ("a-world-file", False),
    ("a-world-file", True),
    ("a-link-to-a-world-file", False),
    ("a-link-to-a-world-file", True),
    ("no-world-file", False),
]


@needs_geotiff
@pytest.mark.parametrize("before,no_hard_links", BEFORE, ids=["%s%s" % (b, "-no-hard-links" * n) for b, n in BEFORE])
def test_a_map_that_cannot_be_put_in_place_leaves_the_old_pair_whole(tmp_path, before, no_hard_links):
    """The map's rename fails once its world file is in place: the old world file returns, the new one goes."""
    if not PRELOAD:
        pytest.skip("no preload in this build")
    work, elsewhere = tmp_path / "work", tmp_path / "elsewhere"
    work.mkdir()
    elsewhere.mkdir()
    old = geotiff(tmp_path / "old.tif", (100000.0, 20.0, 0.0, 200000.0, 0.0, -20.0))
    new = geotiff(tmp_path / "new.tif", (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0))
    if before == "no-world-file":
        assert run("--no-georef", old, work / "map.png").returncode == 0
    else:
        if before == "a-link-to-a-world-file":
            os.symlink(elsewhere / "real.pgw", work / "map.pgw")
        assert run(old, work / "map.png").returncode == 0

    def state():
        return {p.relative_to(tmp_path): (p.is_symlink(), p.read_bytes() if p.exists() else None)
                for folder in (work, elsewhere) for p in folder.iterdir()}

    before_state = state()
    env = dict(os.environ, LD_PRELOAD=PRELOAD, VELDR_FAIL_RENAME_ONTO="/map.png")
    if no_hard_links:
        env["VELDR_FAIL_LINK"] = "1"
    failed = run(new, work / "map.png", env=env)
    assert failed.returncode == 1, failed
    assert failed.stdout + failed.stderr == b"Error writing output file\n"
    assert state() == before_state
    # Once the rename goes through, both are the new ones, and nothing is left beside them.
    env.pop("VELDR_FAIL_RENAME_ONTO")
    assert run(new, work / "map.png", env=env).returncode == 0
    assert_map_follows(new, work / "map.png")
    assert sorted(p.name for p in work.iterdir()) == ["map.pgw", "map.png"]
    assert os.path.islink(work / "map.pgw") == (before == "a-link-to-a-world-file")
    assert sorted(p.name for p in elsewhere.iterdir()) == (["real.pgw"] if before == "a-link-to-a-world-file" else [])
