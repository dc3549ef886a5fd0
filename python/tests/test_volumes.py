"""Border maps of 3-D label arrays against the numpy 2 x 2 x 2 oracle."""
import concurrent.futures

import numpy as np
import pytest

import veldr
from oracle import expected_volume_map

DTYPES = ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", ">u2", ">i4", ">u8", "<i8", "?"]
SIZES = [(2, 2, 2), (2, 1000, 3), (37, 41, 43), (3, 2, 17), (5, 17, 2)]


def volume_of(dtype, rng, shape, k=3):
    """Labels at the ends of the type, next to each other, and with their bytes each other's reversed, in
    blobs of a few voxels so that flat blocks occur as well as borders."""
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, size=shape).astype(bool)
    info = np.iinfo(dt)
    pool = [int(info.min), int(info.max), 0, 1, int(info.max) - 1]
    if dt.itemsize >= 2:
        pool += [0x0102, 0x0201]
    coarse = rng.integers(0, len(pool), size=tuple(n // k + 1 for n in shape))
    picks = np.kron(coarse, np.ones((k, k, k), dtype=coarse.dtype))[: shape[0], : shape[1], : shape[2]]
    picks = np.where(rng.random(shape) < 0.05, rng.integers(0, len(pool), size=shape), picks)  # and scattered ones
    return np.array(pool, dtype=dt)[picks]


@pytest.mark.parametrize("shape", SIZES, ids=["x".join(map(str, s)) for s in SIZES])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_dtype_and_size_matches_the_oracle(dtype, shape):
    a = volume_of(dtype, np.random.default_rng(len(dtype) * 100 + shape[1]), shape)
    got = veldr.border_map(a)
    assert got.dtype == np.uint8 and got.shape == tuple(n - 1 for n in shape)
    np.testing.assert_array_equal(got, expected_volume_map(a))


@pytest.mark.parametrize("dtype", DTYPES[:-1])
def test_a_nodata_label_draws_no_border(dtype):
    a = volume_of(dtype, np.random.default_rng(3), (9, 11, 23), k=2)
    info = np.iinfo(a.dtype)
    for v in (int(info.min), int(info.max), 1, [int(info.min), int(info.max)], (1, 0, 1)):
        np.testing.assert_array_equal(veldr.border_map(a, nodata=v), expected_volume_map(a, nodata=v))
    # Blocks of nodata and: one label, in both slices; two labels, in the next slice; one label; nothing.
    blocks = np.full((2, 2, 5), 9, dtype=a.dtype)
    blocks[0, 0, 0] = blocks[1, 1, 1] = 5
    blocks[1, 0, 2] = 6
    assert veldr.border_map(blocks, nodata=9).tolist() == [[[0, 255, 0, 0]]]
    with pytest.raises(ValueError, match="outside the range"):
        veldr.border_map(a, nodata=int(info.max) + 1)


def test_bool_volumes_take_a_nodata_of_false_or_true():
    a = volume_of("?", np.random.default_rng(4), (6, 7, 8))
    for v in (False, True):
        np.testing.assert_array_equal(veldr.border_map(a, nodata=v), expected_volume_map(a, nodata=v))


def bytes_apart(a, row_pad, slice_pad):
    """a's labels, its rows row_pad bytes and its slices slice_pad bytes further apart than they are long:
    apart by no whole number of labels where a pad is odd."""
    d, h, w = a.shape
    row = w * a.itemsize + row_pad
    slice_ = h * row + slice_pad
    buf = np.zeros(d * slice_ + row, dtype=np.uint8)
    v = np.ndarray(a.shape, dtype=a.dtype, buffer=buf, strides=(slice_, row, a.itemsize))
    v[...] = a
    return v


@pytest.mark.parametrize(
    "view",
    [
        lambda a: bytes_apart(a, 1, 0),  # rows an odd number of bytes apart
        lambda a: bytes_apart(a, 0, 3),  # slices an odd number of bytes apart
        lambda a: a[2:9, 3:30, 5:40],  # a window: rows and slices further apart than they are long
        lambda a: a[::-1],  # slices in reverse
        lambda a: a[:, ::-1],  # rows in reverse
        lambda a: a[::-2, ::3, :],  # every other slice backwards, every third row
        lambda a: a[:, :, ::2],  # every second column: labels not adjacent
        lambda a: a[:, :, ::-1],  # columns in reverse
        lambda a: a.transpose(2, 0, 1),  # a transposed view
        lambda a: np.asfortranarray(a),  # Fortran order
        lambda a: np.broadcast_to(a[3], (5,) + a.shape[1:]),  # one slice repeated, stride 0
        lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1).reshape(a.shape),  # unaligned
    ],
    ids=["rows-odd-bytes", "slices-odd-bytes", "window", "slices-reversed", "rows-reversed", "steps", "column-step", "columns-reversed", "transposed",
         "fortran", "broadcast", "unaligned"],
)
@pytest.mark.parametrize("dtype", ["u1", ">u2", "i4", "u8"])
def test_views_strides_and_orders(view, dtype):
    a = volume_of(dtype, np.random.default_rng(5), (12, 40, 45))
    v = view(a)
    np.testing.assert_array_equal(veldr.border_map(v), expected_volume_map(v))


@pytest.mark.parametrize("shape", [(1, 5, 5), (5, 1, 5), (5, 5, 1), (0, 4, 4), (2, 0, 3), (1, 1, 1)])
def test_a_side_below_two_gives_an_empty_map(shape):
    got = veldr.border_map(np.zeros(shape, dtype=np.uint16))
    assert got.shape == tuple(max(n - 1, 0) for n in shape) and got.dtype == np.uint8


def test_a_large_volume_is_mapped_in_bands_across_its_slices():
    # Above the size where bands start: bands end inside map slices, and between them.
    a = volume_of("u4", np.random.default_rng(6), (70, 251, 247), k=4)
    np.testing.assert_array_equal(veldr.border_map(a), expected_volume_map(a))
    np.testing.assert_array_equal(veldr.border_map(a[::-1, :, :]), expected_volume_map(a[::-1, :, :]))


def test_out_takes_the_map_or_is_refused():
    a = volume_of("i2", np.random.default_rng(7), (6, 8, 10))
    out = np.full((5, 7, 9), 7, dtype=np.uint8)
    assert veldr.border_map(a, out=out) is out
    np.testing.assert_array_equal(out, expected_volume_map(a))
    room = np.zeros((6, 8, 10), dtype=np.uint8)
    for bad, words in [
        (np.zeros((7, 9), dtype=np.uint8), r"shape \(5, 7, 9\)"),  # a 2-D map for a volume
        (np.zeros((5, 7, 10), dtype=np.uint8), r"shape \(5, 7, 9\)"),
        (np.zeros((9, 7, 5), dtype=np.uint8), r"shape \(5, 7, 9\)"),
        (np.zeros((1, 5, 7, 9), dtype=np.uint8), r"shape \(5, 7, 9\)"),
        (np.zeros((5, 7, 9), dtype=np.int8), "uint8"),
        (np.zeros((9, 7, 5), dtype=np.uint8).T, "C-contiguous"),
        (room[:5, :7, :9], "C-contiguous"),
    ]:
        with pytest.raises(ValueError, match=words):
            veldr.border_map(a, out=bad)
    frozen = np.zeros((5, 7, 9), dtype=np.uint8)
    frozen.setflags(write=False)
    with pytest.raises(ValueError, match="writeable"):
        veldr.border_map(a, out=frozen)
    shared = np.zeros((6, 8, 10), dtype=np.uint8)
    inside = shared.reshape(-1)[: 5 * 7 * 9].reshape(5, 7, 9)  # C-contiguous, in the labels' own memory
    with pytest.raises(ValueError, match="overlap"):
        veldr.border_map(shared, out=inside)
    with pytest.raises(ValueError, match=r"shape \(4, 0, 2\)"):
        veldr.border_map(np.zeros((5, 1, 3), np.uint8), out=np.zeros((4, 1, 2), np.uint8))
    assert veldr.border_map(np.zeros((5, 1, 3), np.uint8), out=np.zeros((4, 0, 2), np.uint8)).shape == (4, 0, 2)


@pytest.mark.parametrize(
    "bad,error,words",
    [
        (np.zeros((3, 3, 3), dtype=np.float32), TypeError, "float32"),
        (np.zeros((2, 2, 2, 2), dtype=np.uint8), ValueError, "2-D or 3-D"),
        ([[[1, 2], [3, 4]], [[1, 2], [3, 4]]], TypeError, "numpy array"),
    ],
    ids=["float", "4-D", "nested-lists"],
)
def test_wrong_inputs_say_what_is_accepted(bad, error, words):
    with pytest.raises(error, match=words):
        veldr.border_map(bad)


def test_several_threads_at_once():
    rng = np.random.default_rng(9)
    arrays = [volume_of("u2", rng, (20, 60 + i, 70)) for i in range(6)]
    with concurrent.futures.ThreadPoolExecutor(len(arrays)) as pool:
        results = list(pool.map(lambda a: [veldr.border_map(a) for _ in range(10)], arrays))
    for maps, a in zip(results, arrays):
        want = expected_volume_map(a)
        for got in maps:
            np.testing.assert_array_equal(got, want)


def test_skimage_subpixel_boundaries_sample_the_same_corners():
    segmentation = pytest.importorskip("skimage.segmentation")
    rng = np.random.default_rng(11)
    a = np.kron(rng.integers(0, 200, (8, 8, 8)), np.ones((3, 3, 3))).astype(np.uint8)[:20, :21, :22]
    subpixel = segmentation.find_boundaries(a, mode="subpixel")[1::2, 1::2, 1::2]
    np.testing.assert_array_equal(np.where(subpixel, 255, 0), veldr.border_map(a))
