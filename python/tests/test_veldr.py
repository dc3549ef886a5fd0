"""The Python module against an independent numpy oracle and the program's own files."""
import errno
import os
import pathlib
import pickle
import re
import signal
import struct
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import veldr
from oracle import expected_map, expected_volume_map


def labels(rng, h, w, k=3):
    return rng.integers(0, k, size=(h, w), dtype=np.uint8)


@pytest.mark.parametrize("h,w", [(2, 2), (3, 17), (16, 16), (17, 15), (5, 100), (64, 257), (300, 33)])
def test_random_labels_of_many_shapes(h, w):
    rng = np.random.default_rng(h * 1000 + w)
    a = labels(rng, h, w)
    got = veldr.border_map(a)
    assert got.dtype == np.uint8 and got.shape == (h - 1, w - 1)
    np.testing.assert_array_equal(got, expected_map(a))


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[3:40, 5:71],  # a window: rows further apart than they are long
        lambda a: a[::-1],  # rows in reverse: a negative stride
        lambda a: a[::3, :],  # every third row
        lambda a: a[:, ::2],  # every second column: pixels not adjacent
        lambda a: a[::-2, ::-3],  # both, backwards
        lambda a: a.T,  # a transposed view
        lambda a: np.asfortranarray(a),  # Fortran order
        lambda a: np.broadcast_to(a[7], (20, a.shape[1])),  # one row repeated, stride 0
    ],
    ids=["window", "reversed", "row-step", "column-step", "both-backwards", "transposed", "fortran", "broadcast"],
)
def test_views_slices_and_orders(view):
    a = labels(np.random.default_rng(5), 60, 90)
    v = view(a)
    np.testing.assert_array_equal(veldr.border_map(v), expected_map(v))


@pytest.mark.parametrize("h,w", [(3001, 2999), (2900, 3333), (9000, 1001)])
def test_large_arrays_mapped_in_bands_of_rows(h, w):
    # Large enough to be split over several threads; the band edges fall on awkward rows.
    a = labels(np.random.default_rng(h), h, w, k=2)
    a[h // 2 :: 7, :] = 9  # rows of borders across every band
    np.testing.assert_array_equal(veldr.border_map(a), expected_map(a))
    np.testing.assert_array_equal(veldr.border_map(a[::-1]), expected_map(a[::-1]))


def test_the_input_is_left_as_it_was_and_the_output_is_new():
    a = labels(np.random.default_rng(1), 20, 30)
    a.setflags(write=False)
    before = a.copy()
    m = veldr.border_map(a)
    np.testing.assert_array_equal(a, before)
    assert m.flags.c_contiguous and m.flags.owndata and m.flags.writeable


@pytest.mark.parametrize("shape,want", [((1, 5), (0, 4)), ((5, 1), (4, 0)), ((1, 1), (0, 0)), ((0, 0), (0, 0)),
                                        ((0, 7), (0, 6))])
def test_height_or_width_one_gives_an_empty_map(shape, want):
    got = veldr.border_map(np.zeros(shape, dtype=np.uint8))
    assert got.shape == want and got.dtype == np.uint8


@pytest.mark.parametrize(
    "bad,error,words",
    [
        (np.zeros((4, 4), dtype=np.float64), TypeError, "float64"),
        (np.zeros((4, 4), dtype=np.float32), TypeError, "float32"),
        (np.zeros((4, 4), dtype=np.complex64), TypeError, "complex64"),
        ([[1, 2], [3, 4]], TypeError, "numpy array"),
        (np.zeros(16, dtype=np.uint8), ValueError, "2-D"),
        (np.zeros((2, 2, 2, 2), dtype=np.uint8), ValueError, "2-D or 3-D"),
    ],
    ids=["float64", "float32", "complex64", "list", "1-D", "4-D"],
)
def test_wrong_inputs_say_what_is_accepted(bad, error, words):
    with pytest.raises(error, match=words):
        veldr.border_map(bad)


INTEGER_DTYPES = ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "<u2", ">u2", ">i4", ">u8", "?"]


def labels_of(dtype, rng, h=41, w=53):
    """Labels at the ends of the type and next to each other, and values whose bytes are each other's reversed."""
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, size=(h, w)).astype(bool)
    info = np.iinfo(dt)
    pool = [info.min, info.max, 0, 1, info.max - 1]
    if dt.itemsize >= 2:
        pool += [0x0102, 0x0201]
    return np.array(pool, dtype=dt)[rng.integers(0, len(pool), size=(h, w))]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
def test_labels_of_every_integer_dtype_and_byte_order(dtype):
    a = labels_of(dtype, np.random.default_rng(len(dtype)))
    np.testing.assert_array_equal(veldr.border_map(a), expected_map(a))
    np.testing.assert_array_equal(veldr.border_map(a[::-1, ::2]), expected_map(a[::-1, ::2]))


@pytest.mark.parametrize("dtype", INTEGER_DTYPES[:-1])
def test_a_nodata_label_draws_no_border(dtype):
    a = labels_of(dtype, np.random.default_rng(7), 17, 19)
    info = np.iinfo(a.dtype)
    for v in (int(info.min), int(info.max), 1):
        np.testing.assert_array_equal(veldr.border_map(a, nodata=v), expected_map(a, nodata=v))
    # The blocks it is for: nodata and one label, nodata and two, nodata alone.
    blocks = np.array([[9, 9, 9, 5, 9], [9, 9, 5, 6, 9]], dtype=a.dtype)
    assert veldr.border_map(blocks, nodata=9).tolist() == [[0, 0, 255, 255]]
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(a, nodata=int(info.max) + 1)
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(a, nodata=int(info.min) - 1)


@pytest.mark.parametrize("dtype", INTEGER_DTYPES[:-1])
def test_several_nodata_labels_draw_no_border(dtype):
    a = labels_of(dtype, np.random.default_rng(8), 17, 19)
    info = np.iinfo(a.dtype)
    for ignored in ([int(info.min), int(info.max)], (1, int(info.max) - 1, 1), np.array([0, 1]), [5]):
        want = expected_map(a, nodata=[int(v) for v in ignored])
        np.testing.assert_array_equal(veldr.border_map(a, nodata=ignored), want)
    assert not np.array_equal(expected_map(a, nodata=[int(info.min), int(info.max)]), expected_map(a, int(info.min)))
    # The blocks they are for: labels 8 and 9 both ignored, beside one label, two, or each other.
    blocks = np.array([[9, 8, 9, 5, 9], [8, 9, 5, 6, 8]], dtype=a.dtype)
    assert veldr.border_map(blocks, nodata=[9, 8]).tolist() == [[0, 0, 255, 255]]
    assert veldr.border_map(blocks, nodata=[]).tolist() == veldr.border_map(blocks).tolist()
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(a, nodata=[1, int(info.max) + 1])
    # A 0-d array is one label, as operator.index takes it, not a list.
    np.testing.assert_array_equal(veldr.border_map(a, nodata=np.array(1)), expected_map(a, nodata=1))


def test_convert_takes_several_nodata_labels_as_the_program_does(tmp_path):
    image = pytest.importorskip("PIL.Image")
    a = labels(np.random.default_rng(12), 31, 29, k=6)
    image.fromarray(a).save(tmp_path / "in.png")
    for nodata in ([1, 3, 5], (5, 1, 3), np.array([3, 5, 1], dtype=np.uint8)):
        veldr.convert(tmp_path / "in.png", tmp_path / "map.png", nodata=nodata)
        got = np.array(image.open(tmp_path / "map.png"))
        np.testing.assert_array_equal(got, expected_map(a, nodata=[1, 3, 5]))
    ran = subprocess.run(
        [os.environ["VELDR_PROGRAM"], "--nodata", "1,3", "--nodata", "5", str(tmp_path / "in.png"), str(tmp_path / "p.png")],
        capture_output=True,
    )
    assert ran.returncode == 0
    np.testing.assert_array_equal(np.array(image.open(tmp_path / "p.png")), expected_map(a, nodata=[1, 3, 5]))


@pytest.mark.parametrize(
    "value,error",
    [(1.9, TypeError), (2.0, TypeError), (np.float64(2), TypeError), ("2", TypeError), ([2, 2.0], TypeError)],
    ids=["fraction", "whole-float", "numpy-float", "str", "list-with-a-float"],
)
def test_a_nodata_that_is_no_integer_is_refused_by_both_functions(tmp_path, value, error):
    a = np.array([[1, 2, 2], [1, 1, 2]], dtype=np.uint8)
    with pytest.raises(error):
        veldr.border_map(a, nodata=value)
    image = pytest.importorskip("PIL.Image")
    image.fromarray(a).save(tmp_path / "in.png")
    # convert() takes one str, 'auto': any other is a wrong value of the right type.
    with pytest.raises(ValueError if isinstance(value, str) else error):
        veldr.convert(tmp_path / "in.png", tmp_path / "map.png", nodata=value)
    assert not (tmp_path / "map.png").exists()


@pytest.mark.parametrize("value,as_int", [(np.int64(2), 2), (np.uint8(2), 2), (True, 1), (False, 0)])
def test_a_nodata_of_any_integer_kind_is_its_value_in_both_functions(tmp_path, value, as_int):
    a = labels(np.random.default_rng(9), 9, 11)
    np.testing.assert_array_equal(veldr.border_map(a, nodata=value), expected_map(a, as_int))
    image = pytest.importorskip("PIL.Image")
    image.fromarray(a).save(tmp_path / "in.png")
    veldr.convert(tmp_path / "in.png", tmp_path / "map.png", nodata=value)
    np.testing.assert_array_equal(np.array(image.open(tmp_path / "map.png")), expected_map(a, as_int))


def test_bool_labels_take_a_nodata_of_false_or_true():
    a = np.random.default_rng(4).integers(0, 2, size=(12, 13)).astype(bool)
    for v in (False, True, 0, 1):
        np.testing.assert_array_equal(veldr.border_map(a, nodata=v), expected_map(a, bool(v)))
    np.testing.assert_array_equal(veldr.border_map(a, nodata=None), expected_map(a))
    for outside in (2, -1):
        with pytest.raises(ValueError, match="outside the range of bool labels"):
            veldr.border_map(a, nodata=outside)


def test_out_takes_the_map_or_is_refused():
    a = labels(np.random.default_rng(3), 30, 40)
    out = np.full((29, 39), 7, dtype=np.uint8)
    assert veldr.border_map(a, out=out) is out
    np.testing.assert_array_equal(out, expected_map(a))
    room = np.zeros((40, 50), dtype=np.uint8)
    for bad, words in [
        (np.zeros((29, 40), dtype=np.uint8), "shape"),
        (np.zeros((29, 39), dtype=np.int16), "uint8"),
        (np.zeros((39, 29), dtype=np.uint8).T, "C-contiguous"),
        (room[:29, :39], "C-contiguous"),
    ]:
        with pytest.raises(ValueError, match=words):
            veldr.border_map(a, out=bad)
    shared = np.zeros((30, 40), dtype=np.uint8)
    inside = shared.reshape(-1)[: 29 * 39].reshape(29, 39)  # C-contiguous, in the labels' own memory
    with pytest.raises(ValueError, match="overlap"):
        veldr.border_map(shared, out=inside)


def test_the_docstring_on_find_boundaries_holds():
    segmentation = pytest.importorskip("skimage.segmentation")
    rng = np.random.default_rng(11)
    low = np.kron(rng.integers(0, 255, (40, 40)), np.ones((3, 3))).astype(np.uint8)[:100, :100]
    subpixel = segmentation.find_boundaries(low, mode="subpixel")[1::2, 1::2]
    np.testing.assert_array_equal(np.where(subpixel, 255, 0), veldr.border_map(low))
    high = np.kron(rng.integers(200, 256, (40, 40)), np.ones((3, 3))).astype(np.uint8)[:100, :100]
    subpixel = segmentation.find_boundaries(high, mode="subpixel")[1::2, 1::2]
    differ = np.where(subpixel, 255, 0) != veldr.border_map(high)
    assert differ.any()
    np.testing.assert_array_equal(veldr.border_map(high), expected_map(high))  # the plain reading sides with veldr
    around = np.zeros_like(differ)
    for di in (0, 1):
        for dj in (0, 1):
            around |= high[di : di + 99, dj : dj + 99] == 255
    assert not (differ & ~around).any()  # every difference is at a block holding 255
    for mode in ("thick", "inner", "outer", "subpixel"):
        assert segmentation.find_boundaries(low, mode=mode).shape != (99, 99)
    assert "half a pixel" in veldr.border_map.__doc__ and "subpixel" in veldr.border_map.__doc__


def test_several_threads_at_once():
    rng = np.random.default_rng(9)
    arrays = [labels(rng, 400, 300 + i) for i in range(8)]
    wants = [expected_map(a) for a in arrays]
    results = [None] * len(arrays)

    def work(i):
        for _ in range(20):
            results[i] = veldr.border_map(arrays[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, wants):
        np.testing.assert_array_equal(got, want)


# Files.

def bitmap(rows, compression=0, data=None):
    """An 8-bit bitmap, bottom-up, with a 40-byte info header and a grey palette."""
    h, w = len(rows), len(rows[0])
    pad = (4 - w % 4) % 4
    pixels = data if data is not None else b"".join(bytes(r) + b"\0" * pad for r in rows)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, compression, len(pixels), 0, 0, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + 1024 + len(pixels), 0, 0, 14 + 40 + 1024)
    return head + info + palette + pixels


def program_output(tmp_path, src):
    """What the veldr program writes for the same input: the module must give the same bytes."""
    out = tmp_path / "by-program.bmp"
    subprocess.run([os.environ["VELDR_PROGRAM"], str(src), str(out)], check=True)
    return out.read_bytes()


def test_convert_writes_what_the_program_writes(tmp_path):
    rows = labels(np.random.default_rng(3), 7, 9).tolist()
    src = tmp_path / "in.bmp"
    src.write_bytes(bitmap(rows))
    for name in (str(tmp_path / "a.bmp"), tmp_path / "b.bmp", os.fsencode(tmp_path / "c.bmp")):
        veldr.convert(src, name)
    want = program_output(tmp_path, src)
    for n in "abc":
        assert (tmp_path / f"{n}.bmp").read_bytes() == want
    # The map in the file is border_map of the rows in the order they are stored.
    out = (tmp_path / "a.bmp").read_bytes()
    got = np.frombuffer(out[1078:], dtype=np.uint8).reshape(6, 8)
    np.testing.assert_array_equal(got, veldr.border_map(np.array(rows, dtype=np.uint8)))


def test_each_kind_of_failure_raises_its_class_with_the_message(tmp_path):
    good = tmp_path / "good.bmp"
    good.write_bytes(bitmap([[1, 1, 2], [1, 1, 2]]))
    text = tmp_path / "text.bmp"
    text.write_bytes(b"hello")
    cut = tmp_path / "cut.bmp"
    cut.write_bytes(bitmap([[1] * 8] * 8)[:-9])
    cases = [
        (tmp_path / "missing.bmp", tmp_path / "o.bmp", veldr.InputError, veldr.Outcome.cannot_open_input,
         "Unable to open file."),
        (text, tmp_path / "o.bmp", veldr.FormatError, veldr.Outcome.not_bmp, "Not a BMP File"),
        (cut, tmp_path / "o.bmp", veldr.DamagedError, veldr.Outcome.truncated, "Input file is truncated"),
        (good, tmp_path / "no" / "o.bmp", veldr.OutputError, veldr.Outcome.output_refused,
         "Error opening output file"),
        (good, good, veldr.OutputError, veldr.Outcome.same_file, "Input and output are the same file"),
    ]
    for src, dst, cls, outcome, message in cases:
        with pytest.raises(cls) as caught:
            veldr.convert(src, dst)
        assert isinstance(caught.value, veldr.Error)
        assert caught.value.outcome == outcome
        # A refusal of the system's adds its reason on a second line (test_the_system_refusing_a_file_...).
        assert str(caught.value).split("\n")[0] == message
    assert not (tmp_path / "o.bmp").exists()


def test_the_system_refusing_a_file_raises_the_oserror_of_its_errno(tmp_path):
    good = tmp_path / "good.bmp"
    good.write_bytes(bitmap([[1, 1, 2], [1, 1, 2]]))
    missing = tmp_path / "missing.bmp"
    opening, writing = "Error opening output file", "Error writing output file"
    # (input, output, the veldr class, the builtin class, errno, the file named, the program's message)
    cases = [
        (missing, tmp_path / "o.bmp", veldr.InputError, FileNotFoundError, errno.ENOENT, str(missing),
         "Unable to open file."),
        (os.fsencode(missing), tmp_path / "o.bmp", veldr.InputError, FileNotFoundError, errno.ENOENT,
         os.fsencode(missing), "Unable to open file."),
        (tmp_path, tmp_path / "o.bmp", veldr.InputError, IsADirectoryError, errno.EISDIR, str(tmp_path),
         "Unable to open file."),
        (good, tmp_path / "no" / "o.bmp", veldr.OutputError, FileNotFoundError, errno.ENOENT,
         str(tmp_path / "no" / "o.bmp"), opening),
        (good, str(good / "o.bmp"), veldr.OutputError, NotADirectoryError, errno.ENOTDIR, str(good / "o.bmp"),
         opening),
        (good, tmp_path, veldr.OutputError, IsADirectoryError, errno.EISDIR, str(tmp_path), opening),
    ]
    if pathlib.Path("/dev/full").exists():
        cases.append((good, "/dev/full", veldr.OutputError, OSError, errno.ENOSPC, "/dev/full", writing))
    if os.geteuid() != 0:  # the folder's mode holds root back from nothing
        locked = tmp_path / "locked"
        locked.mkdir(mode=0o500)
        cases.append((good, locked / "o.bmp", veldr.OutputError, PermissionError, errno.EACCES,
                      str(locked / "o.bmp"), opening))
    for src, dst, base, builtin, code, filename, message in cases:
        with pytest.raises(builtin) as caught:
            veldr.convert(src, dst)
        e = caught.value
        assert isinstance(e, base) and isinstance(e, veldr.Error)
        assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), filename)
        assert str(e) == message + "\n" + str(builtin(code, os.strerror(code), filename))
        again = pickle.loads(pickle.dumps(e))  # as a worker process hands it back
        assert type(again) is type(e) and again.outcome == e.outcome and again.filename == filename
        assert str(again) == str(e)
    assert not (tmp_path / "o.bmp").exists()
    # Refusals of the program's, of the file or of its data, are no OSError.
    text = tmp_path / "text.bmp"
    text.write_bytes(b"hello")
    for src, dst, cls in [(good, good, veldr.OutputError), (text, tmp_path / "o.bmp", veldr.FormatError)]:
        with pytest.raises(cls) as caught:
            veldr.convert(src, dst)
        assert not isinstance(caught.value, OSError)


def test_formats_known_but_not_read_or_written_are_named(tmp_path):
    gif = tmp_path / "in.gif"
    gif.write_bytes(b"GIF89a" + bytes(20))
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(gif, tmp_path / "o.bmp")
    assert caught.value.outcome == veldr.Outcome.gif_not_read
    first, second = str(caught.value).split("\n")
    assert first == "Not a BMP File"
    assert second.startswith("The input is a GIF image; BMP")
    good = tmp_path / "good.bmp"
    good.write_bytes(bitmap([[1, 1, 2], [1, 1, 2]]))
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(good, tmp_path / "o.jpg")
    assert caught.value.outcome == veldr.Outcome.format_not_written
    assert not (tmp_path / "o.jpg").exists()
    veldr.convert(good, tmp_path / "o.pgm")
    assert (tmp_path / "o.pgm").read_bytes() == b"P5\n2 1\n255\n\xff\x00"


def test_png_out_and_a_damaged_png_in(tmp_path):
    src = tmp_path / "in.bmp"
    rows = [[1, 1, 2], [1, 1, 2], [3, 3, 3]]
    src.write_bytes(bitmap(rows))
    veldr.convert(src, tmp_path / "map.png")
    png = (tmp_path / "map.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    cut = tmp_path / "cut.png"
    cut.write_bytes(png[:-20])
    with pytest.raises(veldr.DamagedError) as caught:
        veldr.convert(cut, tmp_path / "again.bmp")
    assert caught.value.outcome == veldr.Outcome.png_cut_short
    assert not (tmp_path / "again.bmp").exists()


def test_tiff_out_and_in(tmp_path):
    src = tmp_path / "in.bmp"
    src.write_bytes(bitmap([[1, 1, 2, 2], [1, 1, 2, 2], [3, 3, 3, 3]]))
    veldr.convert(src, tmp_path / "map.tif")
    assert (tmp_path / "map.tif").read_bytes()[:4] in (b"II*\0", b"MM\0*")
    veldr.convert(tmp_path / "map.tif", tmp_path / "again.bmp")  # a TIFF is read too
    with pytest.raises(veldr.OutputError) as caught:
        veldr.convert(src, tmp_path)  # a folder cannot take a map
    assert caught.value.outcome == veldr.Outcome.output_refused


def test_stacks_pages_and_the_declared_nodata(tmp_path):
    image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(11)
    pages = [rng.choice(np.array([7, 258, 513, 65535], dtype=np.uint16), size=shape) for shape in [(9, 8), (6, 11)]]
    stack = tmp_path / "stack.tif"
    frames = [image.fromarray(p) for p in pages]
    frames[0].save(stack, save_all=True, append_images=frames[1:], tiffinfo={42113: "7"})  # GDAL's nodata tag

    def read_pages(path):
        with image.open(path) as tif:
            maps = []
            for k in range(tif.n_frames):
                tif.seek(k)
                maps.append(np.array(tif))
            return maps

    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(stack, tmp_path / "map.png")
    assert caught.value.outcome == veldr.Outcome.stack_needs_page
    assert "a stack of 2 pages" in str(caught.value)
    veldr.convert(stack, tmp_path / "second.tif", page=2)
    [second] = read_pages(tmp_path / "second.tif")
    np.testing.assert_array_equal(second, expected_map(pages[1]))
    veldr.convert(stack, tmp_path / "every.tif", nodata="auto")
    every = read_pages(tmp_path / "every.tif")
    assert len(every) == 2
    for got, labels in zip(every, pages):
        np.testing.assert_array_equal(got, expected_map(labels, nodata=7))
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(stack, tmp_path / "map.tif", page=3)
    assert caught.value.outcome == veldr.Outcome.no_such_page
    for bad in [0, -1]:  # refused as the program refuses --page 0
        with pytest.raises(veldr.FormatError) as caught:
            veldr.convert(stack, tmp_path / "map.tif", page=bad)
        assert caught.value.outcome == veldr.Outcome.no_such_page
        assert str(caught.value) == "There is no such page: the input holds 2"
    with pytest.raises(ValueError):
        veldr.convert(stack, tmp_path / "map.tif", nodata="none")
    plain = tmp_path / "plain.tif"
    frames[0].save(plain)
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(plain, tmp_path / "map.tif", nodata="auto")
    assert caught.value.outcome == veldr.Outcome.nodata_not_declared


def test_a_full_disk_keeps_the_old_output(tmp_path):
    if not pathlib.Path("/dev/full").exists():
        pytest.skip("no /dev/full")
    src = tmp_path / "good.bmp"
    src.write_bytes(bitmap([[1, 2], [3, 4]]))
    with pytest.raises(veldr.OutputError, match="Error writing output file") as caught:
        veldr.convert(src, "/dev/full")
    assert caught.value.outcome == veldr.Outcome.write_failed


def test_damaged_data_warns_and_writes_the_whole_output(tmp_path):
    src = tmp_path / "rle.bmp"
    src.write_bytes(bitmap([[0] * 4] * 3, compression=1, data=bytes([4, 1, 0, 0])))  # no end of bitmap
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        veldr.convert(src, tmp_path / "out.bmp")
    assert [str(w.message) for w in caught] == ["Warning: damaged RLE8 data, missing pixels set to index 0"]
    assert issubclass(caught[0].category, veldr.DamagedDataWarning)
    assert len((tmp_path / "out.bmp").read_bytes()) == 1078 + 4 * 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(veldr.DamagedDataWarning):
            veldr.convert(src, tmp_path / "again.bmp")


def test_docstrings_and_version():
    assert "2-D array of integer" in veldr.border_map.__doc__
    assert "veldr.Error" in veldr.convert.__doc__
    assert veldr.__version__.count(".") == 2


def test_the_documented_example_runs_as_it_says(tmp_path, monkeypatch, capsys):
    page = (pathlib.Path(__file__).parents[2] / "docs" / "python.md").read_text()
    example = page.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "map.bmp").write_text("a text file")
    exec(compile(example, "docs/python.md", "exec"), {})
    assert capsys.readouterr().out == "Not a BMP File Outcome.not_bmp\n"
    labels = np.array([[1, 1, 2], [1, 1, 2], [3, 3, 3]], dtype=np.uint8)
    assert veldr.border_map(labels).tolist() == [[0, 255], [255, 255]]


def test_the_readme_example_runs_as_it_says(tmp_path, monkeypatch):
    tifffile = pytest.importorskip("tifffile")
    image = pytest.importorskip("PIL.Image")
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    cells = np.zeros((7, 9), dtype=np.uint16)  # two touching cells on the background
    cells[1:4, 1:5] = 300
    cells[4:6, 2:8] = 301
    tifffile.imwrite(tmp_path / "cells.tif", cells)
    monkeypatch.chdir(tmp_path)
    exec(compile(example, "README.md", "exec"), {})
    with image.open(tmp_path / "outlines.png") as im:
        np.testing.assert_array_equal(np.asarray(im), expected_map(cells, nodata=0))


def test_an_array_that_cannot_be_copied_raises_memory_error():
    # Rows of one broadcast value are not contiguous: the copy, a terabyte, cannot be had.
    huge = np.broadcast_to(np.uint8(1), (1 << 20, 1 << 20))
    with pytest.raises(MemoryError):
        veldr.border_map(huge)


def test_a_name_with_a_nul_byte_is_refused_as_open_refuses_it(tmp_path):
    good = tmp_path / "good.bmp"
    good.write_bytes(bitmap([[1, 1, 2], [1, 1, 2]]))
    for src, dst in ((str(good) + "\0zz", tmp_path / "o.bmp"), (good, "/dev/null\0x"), (good, b"o.bmp\0")):
        with pytest.raises(ValueError, match="embedded null byte"):
            veldr.convert(src, dst)
    assert not (tmp_path / "o.bmp").exists()


def large_bitmap(path, width=4000, height=4000):
    """A bitmap of a few stripes, large enough for a run of many blocks of rows."""
    row = bytes((x // 100) % 3 for x in range(width))
    pixels = row * height
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 0, 0, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + 1024 + len(pixels), 0, 0, 14 + 40 + 1024)
    path.write_bytes(head + info + palette + pixels)
    return path


def temporaries(folder):
    return [p for p in folder.iterdir() if ".veldr-" in p.name]


def test_progress_is_told_and_an_exception_it_raises_stops_the_run(tmp_path):
    src = large_bitmap(tmp_path / "in.bmp")
    told = []
    veldr.convert(src, tmp_path / "map.bmp", progress=lambda done, rows: told.append((done, rows)))
    assert len(told) > 2
    assert all(rows == 3999 for _, rows in told)
    assert [d for d, _ in told] == sorted(d for d, _ in told) and told[-1][0] == 3999
    assert (tmp_path / "map.bmp").read_bytes() == program_output(tmp_path, src)

    def stop(done, rows):
        raise RuntimeError("enough")

    for name in ("old.png", "old.csv"):  # a map, and the table of which labels meet
        old = tmp_path / name
        old.write_bytes(b"keep")
        with pytest.raises(RuntimeError, match="enough"):
            veldr.convert(src, old, progress=stop)
        assert old.read_bytes() == b"keep"
        assert not temporaries(tmp_path)


@pytest.fixture
def sigint_interrupts():
    """SIGINT raises KeyboardInterrupt during the test, as it does unless the
    process was started with it ignored (as a background job is)."""
    held = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, held)


@pytest.mark.parametrize("name", ["map.png", "map.bmp", "map.tif", "pairs.csv"])
def test_an_interrupt_stops_the_run_and_leaves_no_output(tmp_path, name, sigint_interrupts):
    """SIGINT raised in the middle of the run, from its own progress callback
    at its second report: the run is told of no row after it, the interrupt
    goes on as KeyboardInterrupt, and no output is left."""
    src = large_bitmap(tmp_path / "in.bmp")
    out = tmp_path / name
    told = []

    def interrupt_at_the_second_report(done, rows):
        told.append(done)
        if len(told) == 2:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        veldr.convert(src, out, progress=interrupt_at_the_second_report)
    assert len(told) == 2 and 0 < told[0] < told[1] < 3999
    assert not out.exists()
    assert not temporaries(tmp_path)


INTERRUPTED_RUN = """
import signal, sys, veldr
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    veldr.convert(sys.argv[1], sys.argv[2])
except KeyboardInterrupt:
    print("interrupted")
"""


def test_an_interrupt_while_the_library_runs_stops_it_at_its_next_report(tmp_path):
    """SIGINT that arrives while the library is running and no callback was
    given (raised just after the map's temporary file is made, by a hook
    loaded into the interpreter): the run stops at its next report of rows,
    KeyboardInterrupt goes on, and no output is left."""
    preload = os.environ.get("VELDR_SIGNAL_PRELOAD")
    if not preload:
        pytest.skip("no signal hook to load into the interpreter")
    src = large_bitmap(tmp_path / "in.bmp")
    out = tmp_path / "map.png"
    hooked = dict(os.environ, LD_PRELOAD=preload, VELDR_SIGINT_AT_TEMP="1")
    ran = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_RUN, str(src), str(out)], env=hooked, capture_output=True, text=True
    )
    assert ran.stdout == "interrupted\n", ran.stderr
    assert not out.exists()
    assert not temporaries(tmp_path)


def test_the_stub_names_every_outcome_the_module_has():
    stub = pathlib.Path(veldr.__file__).with_name("_veldr.pyi").read_text()
    block = stub.split("class Outcome(enum.Enum):\n", 1)[1].split("\n\n", 1)[0]
    named = [line.strip().split(":")[0] for line in block.splitlines() if line.strip()]
    assert named == list(veldr.Outcome.__members__)


def test_the_stub_declares_every_exception_class_with_its_bases():
    stub = pathlib.Path(veldr.__file__).with_name("_veldr.pyi").read_text()
    declared = dict(re.findall(r"^class (\w+)\(([\w, ]+)\):", stub, re.M))
    classes = {n: c for n, c in vars(veldr).items() if isinstance(c, type) and issubclass(c, BaseException)}
    assert set(classes) == set(declared)
    for name, cls in classes.items():
        assert [b.__name__ for b in cls.__bases__] == [b.strip() for b in declared[name].split(",")], name
        assert cls.__module__ == "veldr"


def test_a_message_names_what_the_run_found(tmp_path):
    image = pytest.importorskip("PIL.Image")
    pages = [image.new("L", (5, 4), v) for v in (1, 2, 3)]
    pages[0].save(tmp_path / "stack.tif", save_all=True, append_images=pages[1:])
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(tmp_path / "stack.tif", tmp_path / "o.bmp")
    assert caught.value.outcome == veldr.Outcome.stack_needs_page
    assert str(caught.value).startswith("The input is a stack of 3 pages:")


@pytest.mark.parametrize(
    "options,error,outcome",
    [
        # Ints past 64 bits are values no sample or page holds: refused as the run refuses those.
        (dict(nodata=2**70), veldr.FormatError, "nodata_out_of_range"),
        (dict(nodata=-(2**70)), veldr.FormatError, "nodata_out_of_range"),
        (dict(page=2**40), veldr.FormatError, "no_such_page"),
        (dict(page=2**70), veldr.FormatError, "no_such_page"),
        # What is no int is no label and no page.
        (dict(nodata=1.5), TypeError, None),
        (dict(nodata=1.0), TypeError, None),
        (dict(page=1.5), TypeError, None),
        (dict(page="1"), TypeError, None),
    ],
)
def test_convert_arguments_out_of_any_range_are_refused_by_what_they_are(tmp_path, options, error, outcome):
    image = pytest.importorskip("PIL.Image")
    src = tmp_path / "in.tif"
    image.fromarray(labels(np.random.default_rng(5), 6, 7).astype(np.uint8)).save(src)
    with pytest.raises(error) as caught:
        veldr.convert(src, tmp_path / "map.tif", **options)
    if outcome is not None:
        assert caught.value.outcome == getattr(veldr.Outcome, outcome)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif"]


EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "map.bmp"  # 240 x 160: a 239 x 159 map

# Every option's bound: the program's options, convert()'s, the input (the example, or a stack of pages of
# 40 x 30 and 5 x 4), the output's suffix, and the outcome both give.
BOUNDS = [
    (["--tiles", "65536"], dict(tiles=65536), "example", ".tif", "tiles_too_large"),
    (["--tiles", "65552"], dict(tiles=65552), "example", ".tif", "tiles_too_large"),
    (["--tiles", "4294967280"], dict(tiles=4294967280), "example", ".tif", "tiles_too_large"),
    (["--tiles", "256"], dict(tiles=256), "example", ".tif", "tiles_too_large"),
    (["--tiles", "48"], dict(tiles=48), "stack", ".tif", "tiles_too_large"),
    (["--tiles", "100"], dict(tiles=100), "example", ".tif", "tiles_not_written"),
    (["--tiles", "32"], dict(tiles=32), "example", ".png", "tiles_not_written"),
    (["--bits", "2"], dict(bits=2), "example", ".tif", "map_bits_not_written"),
    (["--bits", "1"], dict(bits=1), "example", ".bmp", "map_bits_not_written"),
    (["--bigtiff"], dict(bigtiff=True), "example", ".png", "bigtiff_not_written"),
    (["--cog"], dict(cog=True), "example", ".pgm", "cog_not_written"),
    (["--format", "jpg"], dict(format="jpg"), "example", ".tif", "format_not_written"),
    (["--page", "0"], dict(page=0), "example", ".tif", "no_such_page"),
    (["--page", "-1"], dict(page=-1), "example", ".tif", "no_such_page"),
    (["--page", "3"], dict(page=3), "stack", ".tif", "no_such_page"),
    ([], dict(), "stack", ".png", "stack_needs_page"),
    (["--cog"], dict(cog=True), "stack", ".tif", "stack_not_cloud_optimized"),
    (["--nodata", "256"], dict(nodata=256), "example", ".tif", "nodata_out_of_range"),
    (["--nodata", "-1"], dict(nodata=-1), "example", ".tif", "nodata_out_of_range"),
    (["--nodata", str(2**70)], dict(nodata=2**70), "example", ".tif", "nodata_out_of_range"),
    (["--nodata", "auto"], dict(nodata="auto"), "example", ".tif", "nodata_not_declared"),
    (["--nodata", "0,1,256"], dict(nodata=[0, 1, 256]), "example", ".tif", "nodata_out_of_range"),
    (["--nodata", "7", "--nodata", "-1"], dict(nodata=(7, -1)), "example", ".tif", "nodata_out_of_range"),
    (["--nodata", "3,auto"], dict(nodata=[3, "auto"]), "example", ".tif", "nodata_not_declared"),
    (["--volume", "--page", "1"], dict(volume=True, page=1), "stack", ".tif", "volume_options_conflict"),
    (["--volume", "--slices"], dict(volume=True, slices=True), "stack", ".tif", "volume_options_conflict"),
    (["--slices", "--page", "1"], dict(slices=True, page=1), "example", ".tif", "volume_options_conflict"),
    (["--volume"], dict(volume=True), "stack", ".tif", "volume_pages_differ"),
    (["--volume"], dict(volume=True), "stack", ".png", "volume_not_written"),
    (["--volume", "--cog"], dict(volume=True, cog=True), "stack", ".tif", "volume_not_cloud_optimized"),
    (["--volume"], dict(volume=True), "example", ".tif", "empty_map"),
]


@pytest.mark.parametrize("args,options,source,suffix,outcome", BOUNDS, ids=[" ".join(b[0]) + b[3] for b in BOUNDS])
def test_every_options_bound_is_refused_as_the_program_refuses_it(tmp_path, args, options, source, suffix, outcome):
    image = pytest.importorskip("PIL.Image")
    src = EXAMPLE
    if source == "stack":
        src = tmp_path / "stack.tif"
        pages = [image.new("L", (40, 30), 3), image.fromarray(np.arange(20, dtype=np.uint8).reshape(4, 5))]
        pages[0].save(src, save_all=True, append_images=pages[1:])
    kept, fresh = tmp_path / ("kept" + suffix), tmp_path / ("new" + suffix)
    kept.write_bytes(b"keep")
    before = sorted(p.name for p in tmp_path.iterdir())
    for out in (kept, fresh):
        ran = subprocess.run([os.environ["VELDR_PROGRAM"], *args, str(src), str(out)], capture_output=True, text=True)
        assert ran.returncode == 1
        with pytest.raises(veldr.FormatError) as caught:
            veldr.convert(src, out, **options)
        assert caught.value.outcome == getattr(veldr.Outcome, outcome)
        assert ran.stdout == str(caught.value) + "\n"
    assert kept.read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_a_tile_side_may_reach_the_maps_side_rounded_up(tmp_path):
    with pytest.raises(veldr.FormatError) as caught:
        veldr.convert(EXAMPLE, tmp_path / "map.tif", tiles=65552)
    assert str(caught.value) == (
        "Tiles too large for the map: a tile side may be at most the map's longer side, 239, "
        "rounded up to a multiple of 16, and at most 65536"
    )
    veldr.convert(EXAMPLE, tmp_path / "map.tif", tiles=240)
    tifffile = pytest.importorskip("tifffile")
    with tifffile.TiffFile(tmp_path / "map.tif") as t:
        assert (t.pages[0].tilewidth, t.pages[0].tilelength) == (240, 240)
        assert t.pages[0].shape == (159, 239)


@pytest.mark.parametrize(
    "dtype,shape,tile,nodata",
    [
        (np.uint8, (2, 2, 2), None, None),
        (np.uint16, (2, 1000, 3), None, None),
        (np.int16, (5, 37, 41), (16, 16), -32768),
        (np.uint32, (37, 41, 43), (16, 16), None),
        (np.int32, (4, 70, 90), (32, 32), 5),
    ],
)
def test_a_stack_read_as_a_volume_gives_the_map_of_its_voxels(tmp_path, dtype, shape, tile, nodata):
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(sum(shape))
    info = np.iinfo(dtype)
    pool = np.array([info.min, info.max, 5, 6], dtype=dtype)
    labels = pool[rng.integers(0, 4, size=shape)]
    tifffile.imwrite(tmp_path / "stack.tif", labels, tile=tile, compression="zlib" if tile else None,
                     photometric="minisblack")
    veldr.convert(tmp_path / "stack.tif", tmp_path / "map.tif", nodata=nodata, volume=True)
    with tifffile.TiffFile(tmp_path / "map.tif") as t:
        pages = np.stack([p.asarray() for p in t.pages])
    np.testing.assert_array_equal(pages, expected_volume_map(labels, nodata=nodata))
