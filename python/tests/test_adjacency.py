"""veldr.adjacency and the CSV table of which labels meet, against a plain numpy count."""
import os
import subprocess

import numpy as np
import pytest

import veldr
from oracle import expected_pairs


def random_labels(rng, h, w, k=4):
    return rng.integers(0, k, size=(h, w), dtype=np.uint16)


def voronoi(rng, h, w, cells=40):
    """Each pixel labelled by its nearest of a number of random seeds: regions as a segmentation makes them."""
    seeds = rng.uniform(0, 1, size=(cells, 2)) * (h, w)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    nearest = np.zeros((h, w), dtype=np.uint32)
    best = np.full((h, w), np.inf, dtype=np.float32)
    for i, (sy, sx) in enumerate(seeds):
        d = (y - sy) ** 2 + (x - sx) ** 2
        closer = d < best
        best[closer] = d[closer]
        nearest[closer] = i
    return nearest * 7 + 3


def checkerboard(rng, h, w):
    """Squares of 3 pixels alternating two labels: every corner a diagonal meeting."""
    y, x = np.mgrid[0:h, 0:w]
    return ((y // 3 + x // 3) % 2 * 5).astype(np.int8)


def as_dict(table):
    return {(int(r["a"]), int(r["b"])): (int(r["edges"]), int(r["corners"])) for r in table}


def check(table, labels, nodata=None):
    assert table.dtype.names == ("a", "b", "edges", "corners")
    assert [table.dtype[f] for f in table.dtype.names] == [np.dtype(np.int64)] * 2 + [np.dtype(np.uint64)] * 2
    keys = list(zip(table["a"].tolist(), table["b"].tolist()))
    assert keys == sorted(keys) and all(a < b for a, b in keys)
    assert as_dict(table) == expected_pairs(labels, nodata)


SHAPES = [(1, 1), (1, 2), (1, 37), (37, 1), (2, 2), (3, 17), (17, 15), (64, 101), (131, 47)]


@pytest.mark.parametrize("make", [random_labels, voronoi, checkerboard])
@pytest.mark.parametrize("h,w", SHAPES)
def test_pairs_of_random_voronoi_and_checkerboard_images(make, h, w):
    a = make(np.random.default_rng(h * 1000 + w), h, w)
    check(veldr.adjacency(a), a)


def test_an_empty_array_has_no_pairs():
    for shape in [(0, 0), (0, 5), (5, 0)]:
        t = veldr.adjacency(np.zeros(shape, dtype=np.uint8))
        assert len(t) == 0 and t.dtype.names == ("a", "b", "edges", "corners")


DTYPES = ["u1", "i1", "<u2", ">u2", "<i2", ">i2", "<u4", ">u4", "<i4", ">i4", "<u8", ">u8", "<i8", ">i8"]


def extremes(dtype, rng, h=23, w=29):
    """Labels at the ends of the dtype's range and beside 0, so that a label read with the wrong sign,
    width or byte order is another label."""
    info = np.iinfo(np.dtype(dtype))
    values = np.array([info.min, info.min + 1, 0, 1, info.max - 1, info.max], dtype=object)
    if np.dtype(dtype).kind == "u" and np.dtype(dtype).itemsize == 8:
        values = values[values <= np.iinfo(np.int64).max]  # uint64 labels are counted as int64
    return values[rng.integers(0, len(values), size=(h, w))].astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_labels_at_every_dtypes_extremes_and_in_either_byte_order(dtype):
    a = extremes(dtype, np.random.default_rng(len(dtype)))
    check(veldr.adjacency(a), a)


@pytest.mark.parametrize("dtype", DTYPES)
def test_nodata_meets_nothing(dtype):
    a = extremes(dtype, np.random.default_rng(7))
    for nodata in (int(np.iinfo(np.dtype(dtype)).max), 0):
        table = veldr.adjacency(a, nodata=nodata)
        check(table, a, nodata)
        assert nodata not in table["a"] and nodata not in table["b"]


def test_several_nodata_labels_meet_nothing_in_the_array_and_the_table():
    rng = np.random.default_rng(11)
    a = voronoi(rng, 57, 63, cells=30).astype(np.uint16)
    ignored = [int(a[0, 0]), int(a[-1, -1]), int(a[30, 30])]
    want = expected_pairs(a, ignored)
    assert want != expected_pairs(a, ignored[0])
    check(veldr.adjacency(a, nodata=ignored), a, ignored)
    check(veldr.adjacency(a.astype(">u2"), nodata=tuple(ignored)), a, ignored)


def test_uint64_labels_above_the_int64_range_come_back_as_their_bits():
    a = np.array([[1, 2**64 - 1]], dtype=np.uint64)
    t = veldr.adjacency(a)
    assert t["a"].tolist() == [-1] and t["b"].tolist() == [1] and t["edges"].tolist() == [1]


def test_bool_labels_and_a_bool_nodata():
    a = np.random.default_rng(2).integers(0, 2, size=(20, 30)).astype(bool)
    check(veldr.adjacency(a), a.astype(np.uint8))
    assert len(veldr.adjacency(a, nodata=True)) == 0


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[3:40, 5:71],
        lambda a: a[::-1],
        lambda a: a[::3, :],
        lambda a: a[:, ::2],
        lambda a: a[::-2, ::-3],
        lambda a: a.T,
        lambda a: np.asfortranarray(a),
        lambda a: np.broadcast_to(a[7], (20, a.shape[1])),
    ],
    ids=["window", "reversed", "row-step", "column-step", "both-backwards", "transposed", "fortran", "broadcast"],
)
def test_views_slices_and_orders(view):
    v = view(voronoi(np.random.default_rng(5), 60, 90, cells=25))
    check(veldr.adjacency(v), v)


def test_a_large_array_counted_in_bands_of_rows():
    # Several bands, whose edges fall on rows that cross many borders.
    a = voronoi(np.random.default_rng(11), 1500, 1403, cells=150)
    a[::97, :] = 1  # rows of one label across every band edge
    check(veldr.adjacency(a), a)
    check(veldr.adjacency(a, nodata=1), a, 1)


@pytest.mark.parametrize(
    "bad,error,words",
    [
        ([[1, 2]], TypeError, "numpy array"),
        (np.zeros((3, 3), dtype=np.float32), TypeError, "integer or bool labels"),
        (np.zeros((3, 3, 3), dtype=np.uint8), ValueError, "2-D"),
    ],
)
def test_wrong_inputs_say_what_is_accepted(bad, error, words):
    with pytest.raises(error, match=words):
        veldr.adjacency(bad)


def test_a_nodata_outside_the_labels_or_no_integer_is_refused():
    with pytest.raises(ValueError, match="outside the range"):
        veldr.adjacency(np.zeros((2, 2), dtype=np.uint8), nodata=256)
    with pytest.raises(TypeError):
        veldr.adjacency(np.zeros((2, 2), dtype=np.uint8), nodata=2.0)


# The CSV table, from files as the program reads them.


def read_csv(text):
    lines = text.splitlines()
    assert lines[0] == "a,b,edges,corners"
    rows = [tuple(int(v) for v in line.split(",")) for line in lines[1:]]
    assert [r[:2] for r in rows] == sorted(r[:2] for r in rows)
    return {(a, b): (e, c) for a, b, e, c in rows}


def inputs(tmp_path):
    """The same kinds of label image in each format the build reads, with the labels they hold."""
    rng = np.random.default_rng(4)
    image = pytest.importorskip("PIL.Image")
    tifffile = pytest.importorskip("tifffile")
    made = []
    a8 = voronoi(rng, 45, 61, cells=30).astype(np.uint8)
    image.fromarray(a8).convert("P").save(tmp_path / "in.bmp")  # a bottom-up 8-bit bitmap
    made.append((tmp_path / "in.bmp", a8))
    a16 = (voronoi(rng, 33, 70) * 900).astype(np.uint16)
    image.fromarray(a16).save(tmp_path / "in.png")
    made.append((tmp_path / "in.png", a16))
    for shape in [(1, 37), (37, 1)]:  # one row, one column: edges and no corners
        line = rng.integers(0, 4, size=shape).astype(np.uint8)
        name = tmp_path / f"in-{shape[0]}x{shape[1]}.bmp"
        image.fromarray(line).convert("P").save(name)
        made.append((name, line))
    for dtype in (np.uint32, np.int16, np.int32):
        a = voronoi(rng, 70, 52).astype(dtype)
        a[5:9, :] = np.iinfo(dtype).min
        name = tmp_path / f"in-{np.dtype(dtype).name}.tif"
        tifffile.imwrite(name, a, compression="zlib", rowsperstrip=8)
        made.append((name, a))
    return made


def test_the_csv_of_every_input_format_equals_the_oracle(tmp_path):
    for src, labels in inputs(tmp_path):
        want = expected_pairs(labels)
        assert want, src
        out = tmp_path / (src.stem + ".csv")
        veldr.convert(src, out)
        assert read_csv(out.read_text()) == want, src
        ran = subprocess.run([os.environ["VELDR_PROGRAM"], str(src), "-", "--format", "csv"], capture_output=True)
        assert ran.returncode == 0 and ran.stdout == out.read_bytes(), src
        veldr.convert(src, out, nodata=int(labels[0, 0]))
        assert read_csv(out.read_text()) == expected_pairs(labels, int(labels[0, 0])), src


def test_a_large_bitmap_is_counted_in_bands_read_where_its_rows_lie(tmp_path):
    """Rows stored bottom up in a regular file, read at their offsets by the
    threads that count them, several bands of them, each with the row above."""
    image = pytest.importorskip("PIL.Image")
    v = voronoi(np.random.default_rng(8), 1100, 3001, cells=250)
    labels = np.unique(v, return_inverse=True)[1].reshape(v.shape).astype(np.uint8)
    src = tmp_path / "in.bmp"
    image.fromarray(labels).convert("P").save(src)
    veldr.convert(src, tmp_path / "t.csv")
    assert read_csv((tmp_path / "t.csv").read_text()) == expected_pairs(labels)


def test_options_a_table_has_no_use_for_are_refused(tmp_path):
    src = inputs(tmp_path)[0][0]
    for kwargs, words in [
        (dict(bits=1), "bits a pixel"),
        (dict(tiles=16), "tiles"),
        (dict(bigtiff=True), "BigTIFF"),
        (dict(cog=True), "cloud-optimized"),
    ]:
        with pytest.raises(veldr.FormatError, match=words):
            veldr.convert(src, tmp_path / "t.csv", **kwargs)
        assert not (tmp_path / "t.csv").exists()


def test_a_stack_needs_its_page_chosen(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    pages = np.stack([voronoi(np.random.default_rng(p), 20, 30) for p in range(3)]).astype(np.uint16)
    src = tmp_path / "stack.tif"
    tifffile.imwrite(src, pages, photometric="minisblack")
    with pytest.raises(veldr.FormatError, match="stack of 3 pages"):
        veldr.convert(src, tmp_path / "t.csv")
    veldr.convert(src, tmp_path / "t.csv", page=2)
    assert read_csv((tmp_path / "t.csv").read_text()) == expected_pairs(pages[1])


def test_progress_is_told_the_rows_counted(tmp_path):
    # A stopped or interrupted run leaves no table: test_veldr.py's cases of every output.
    tifffile = pytest.importorskip("tifffile")
    a = voronoi(np.random.default_rng(9), 2000, 300, cells=50)
    src = tmp_path / "in.tif"
    tifffile.imwrite(src, a)
    told = []
    veldr.convert(src, tmp_path / "t.csv", progress=lambda done, rows: told.append((done, rows)))
    assert len(told) > 2 and told[-1] == (2000, 2000)
    assert [d for d, _ in told] == sorted(d for d, _ in told)
    assert read_csv((tmp_path / "t.csv").read_text()) == expected_pairs(a)  # blocks counted on several threads


def test_the_documented_example_says_what_adjacency_gives():
    import ast
    import pathlib

    page = (pathlib.Path(__file__).parents[2] / "docs" / "python.md").read_text()
    line = next(l for l in page.splitlines() if "t.tolist()" in l)
    said = ast.literal_eval(line.split("#", 1)[1].strip())
    labels = np.array([[1, 1, 2], [1, 1, 2], [3, 3, 3]], dtype=np.uint8)
    assert said == [(a, b, e, c) for (a, b), (e, c) in sorted(expected_pairs(labels).items())]
    assert veldr.adjacency(labels).tolist() == said


def test_the_csv_leaves_out_every_nodata_label_given(tmp_path):
    image = pytest.importorskip("PIL.Image")
    a = voronoi(np.random.default_rng(12), 45, 61, cells=30).astype(np.uint16)
    image.fromarray(a).save(tmp_path / "in.png")
    ignored = [int(a[0, 0]), int(a[-1, -1]), int(a[20, 20])]
    want = expected_pairs(a, ignored)
    assert want != expected_pairs(a, ignored[0])
    veldr.convert(tmp_path / "in.png", tmp_path / "lib.csv", nodata=ignored)
    assert read_csv((tmp_path / "lib.csv").read_text()) == want
    listed = ",".join(str(v) for v in ignored[:2])
    ran = subprocess.run(
        [os.environ["VELDR_PROGRAM"], "--nodata", listed, "--nodata", str(ignored[2]), str(tmp_path / "in.png"), "-",
         "--format", "csv"],
        capture_output=True,
    )
    assert ran.returncode == 0 and read_csv(ran.stdout.decode()) == want
