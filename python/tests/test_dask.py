"""veldr.border_map of a dask array: lazy, and exactly the map of the whole array whatever the chunks."""
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import veldr
from oracle import expected_map, expected_volume_map

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"


def steps_at(edges, n):
    """A label that changes at every chunk edge of an axis of n labels, and nowhere else."""
    return np.searchsorted(np.cumsum(edges), np.arange(n), side="right")


def random_chunks(rng, n, largest):
    """Chunks of 1 to largest labels that add up to n."""
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(min(rng.integers(1, largest + 1), n - sum(sizes))))
    return tuple(sizes)


H, W = 23, 19
CHUNKS = [
    ((23,), (19,)),  # one chunk
    ((10, 13), (7, 12)),  # uneven
    ((22, 1), (18, 1)),  # a last chunk of one label: its map chunk is empty
    ((1,) * 23, (1,) * 19),  # every label a chunk of its own
    ((2,) * 11 + (1,), (2,) * 9 + (1,)),  # chunks of two
    ((1, 2, 1, 5, 2, 12), (2, 1, 1, 15)),  # ones and twos between larger ones
    ((5, 5, 5, 5, 3), (19,)),  # chunked down one axis only
    ((23,), (1,) * 19),  # columns one pixel wide, rows whole
    ((1,) * 23, (19,)),  # rows one pixel high
    ((1, 22), (1, 18)),  # a first chunk of one label
    ((12, 11), (10, 9)),  # halves
] + [
    (random_chunks(np.random.default_rng(seed), H, 6), random_chunks(np.random.default_rng(seed + 50), W, 6))
    for seed in range(9)
]


def labels_for(chunks):
    rng = np.random.default_rng(len(chunks[0]) * 100 + len(chunks[1]))
    random = rng.integers(0, 3, size=(H, W), dtype=np.uint8)
    # Borders exactly at the chunk edges, and only there: an edge off by one moves every one of them.
    steps = (steps_at(chunks[0], H)[:, None] * 7 + steps_at(chunks[1], W)[None, :]).astype(np.int32)
    return random, steps


@pytest.mark.parametrize("chunks", CHUNKS, ids=[str(c) for c in range(len(CHUNKS))])
def test_every_chunking_gives_the_whole_arrays_map(chunks):
    for a in labels_for(chunks):
        m = veldr.border_map(da.from_array(a, chunks=chunks))
        assert isinstance(m, da.Array) and m.shape == (H - 1, W - 1) and m.dtype == np.uint8
        assert m.chunks == tuple(axis[:-1] + (axis[-1] - 1,) for axis in chunks)
        # Each block is the shape its chunks declare, which is where da.store writes it.
        where = list(np.ndindex(m.numblocks))
        blocks = dask.compute(*[m.blocks[i] for i in where])
        assert [b.shape for b in blocks] == [tuple(c[k] for c, k in zip(m.chunks, i)) for i in where]
        got = m.compute()
        assert got.tobytes() == veldr.border_map(a).tobytes()
        np.testing.assert_array_equal(got, expected_map(a))


@pytest.mark.parametrize("dtype", ["u1", ">u2", "i4", "<i8", "?"])
def test_labels_of_any_dtype_and_a_nodata_label(dtype):
    rng = np.random.default_rng(4)
    a = rng.integers(0, 4, size=(31, 27)).astype(dtype)
    chunks = ((8, 1, 20, 2), (2, 13, 1, 11))
    m = veldr.border_map(da.from_array(a, chunks=chunks)).compute()
    np.testing.assert_array_equal(m, expected_map(a))
    nodata = True if dtype == "?" else 3
    m = veldr.border_map(da.from_array(a, chunks=chunks), nodata=nodata).compute()
    np.testing.assert_array_equal(m, expected_map(a, nodata=nodata))


def test_numpy_stays_numpy_and_nothing_is_computed_until_asked():
    a = np.random.default_rng(6).integers(0, 3, size=(12, 10), dtype=np.uint16)
    assert type(veldr.border_map(a)) is np.ndarray
    calls = []

    def counted(block):
        calls.append(block.shape)
        return block

    m = veldr.border_map(da.from_array(a, chunks=5).map_blocks(counted, meta=np.empty((0, 0), a.dtype)))
    assert calls == [] and isinstance(m, da.Array)
    np.testing.assert_array_equal(m.compute(), expected_map(a))
    assert len(calls) == 6  # each of the 3 x 2 chunks of labels read once, though the blocks above and left borrow from it


def test_refusals_come_when_the_map_is_asked_for_not_when_it_is_computed():
    """What no chunk can map is refused at once, with the message numpy's labels get."""
    cases = [
        (da.zeros((4, 4), dtype=np.float32, chunks=2), {}, TypeError, "integer or bool labels, not float32"),
        (da.zeros((4, 4), dtype=np.uint8, chunks=2), dict(nodata=300), ValueError, "outside the range of uint8"),
        (da.zeros((4, 4), dtype=np.uint8, chunks=2), dict(nodata=1.5), TypeError, None),
        (da.zeros((4,), dtype=np.uint8, chunks=2), {}, ValueError, "not one of 1 dimensions"),
        (da.zeros((4, 4), dtype=np.uint8, chunks=2), dict(out=np.zeros((3, 3), np.uint8)), ValueError, "dask"),
        (da.zeros((4, 4), dtype=np.uint8, chunks=2), dict(colour=True), TypeError, None),
    ]
    for labels, keywords, error, text in cases:
        with pytest.raises(error, match=text):
            veldr.border_map(labels, **keywords)
        if "out" not in keywords:  # the same refusal as numpy's labels
            with pytest.raises(error, match=text):
                veldr.border_map(np.zeros(labels.shape, labels.dtype), **keywords)


def test_one_row_one_column_or_none_gives_the_map_numpy_labels_give():
    for shape, chunks in [((1, 9), (1, 4)), ((9, 1), (2, 1)), ((0, 5), (1, 2)), ((5, 0), (2, 1)), ((1, 1), 1)]:
        a = np.zeros(shape, np.uint8)
        m = veldr.border_map(da.from_array(a, chunks=chunks))
        assert m.shape == veldr.border_map(a).shape == m.compute().shape


def test_the_tasks_pickle_without_the_extension_in_them():
    """A process cluster ships each task by pickle: none may hold an extension function."""
    a = np.random.default_rng(3).integers(0, 3, size=(9, 8), dtype=np.uint8)
    m = veldr.border_map(da.from_array(a, chunks=4), nodata=2)
    again = pickle.loads(pickle.dumps(m))
    np.testing.assert_array_equal(again.compute(scheduler="sync"), expected_map(a, nodata=2))


def volume_map(a, nodata=None, out=None, threads=None):
    """The map of an n-D array of labels, plainly: 255 where a 2 x ... x 2 block holds two labels."""
    a = np.asarray(a)
    corners = [a[tuple(slice(o, n - 1 + o) for o, n in zip(offset, a.shape))] for offset in np.ndindex(*(2,) * a.ndim)]
    border = np.zeros(corners[0].shape, dtype=bool)
    for c in corners[1:]:
        border |= c != corners[0]
    m = np.where(border, 255, 0).astype(np.uint8)
    if out is not None:
        out[...] = m
    return m


@pytest.mark.parametrize("chunks", [((7,), (6,), (5,)), ((3, 4), (1, 5), (2, 1, 2)), ((1,) * 7, (6,), (4, 1)),
                                    ((2, 2, 3), (3, 3), (1, 1, 1, 1, 1))])
def test_the_chunks_of_a_volume_meet_as_the_whole_volumes_map(chunks, monkeypatch):
    """Generic over dimensions: with a plain n-D map in the extension's place, chunks of a volume give its map."""
    import veldr._dask

    monkeypatch.setattr(veldr._dask, "_veldr", type("Plain", (), {"border_map": staticmethod(volume_map)}))
    rng = np.random.default_rng(sum(map(len, chunks)))
    a = rng.integers(0, 2, size=(7, 6, 5), dtype=np.uint16)
    m = veldr._dask.border_map(da.from_array(a, chunks=chunks))
    assert m.chunks == tuple(axis[:-1] + (axis[-1] - 1,) for axis in chunks)
    assert m.compute(scheduler="sync").tobytes() == volume_map(a).tobytes()


def colours_are_read():
    try:
        veldr.border_map(np.zeros((2, 2, 3), np.uint8), channels=-1)
    except TypeError:
        return False
    return True


def packed(colours, axis):
    """Each pixel's colour as one number, the first sample highest: 0xRRGGBB."""
    c = np.moveaxis(colours, axis, -1).astype(np.uint64)
    return sum(c[..., k] << np.uint64(8 * (c.shape[-1] - 1 - k)) for k in range(c.shape[-1]))


@pytest.mark.skipif(not colours_are_read(), reason="the extension reads no colours")
@pytest.mark.parametrize("axis,samples", [(-1, 3), (2, 4), (0, 3), (-3, 1)])
def test_colours_in_chunks_map_as_the_whole_colour_image(axis, samples):
    rng = np.random.default_rng(samples * 10 + axis)
    palette = rng.integers(0, 256, size=(4, samples), dtype=np.uint8)
    palette[1, 0] = palette[0, 0]  # colours alike but for one sample are two labels
    rgb = np.moveaxis(palette[rng.integers(0, 4, size=(17, 13))], -1, axis)
    spatial = iter([(5, 12), (4, 1, 8)])  # the 17 rows and the 13 columns, wherever the colour's axis lies
    chunks = tuple((samples,) if a == axis % 3 else next(spatial) for a in range(3))
    nodata = int(packed(palette[2:3], -1)[0])
    for keywords in ({}, {"nodata": nodata}):
        m = veldr.border_map(da.from_array(rgb, chunks=chunks), channels=axis, **keywords)
        assert isinstance(m, da.Array)
        np.testing.assert_array_equal(m.compute(), expected_map(packed(rgb, axis), **keywords))
        np.testing.assert_array_equal(m.compute(), veldr.border_map(rgb, channels=axis, **keywords))
    with pytest.raises(TypeError):
        veldr.border_map(da.from_array(rgb.astype(np.uint16)), channels=axis)


D3, H3, W3 = 7, 6, 5
VOLUME_CHUNKS = [
    ((7,), (6,), (5,)),  # one chunk
    ((3, 4), (1, 5), (2, 1, 2)),  # uneven
    ((1,) * 7, (6,), (4, 1)),  # slices one voxel deep, and a last chunk of one column
    ((1,) * 7, (1,) * 6, (1,) * 5),  # every voxel a chunk of its own
    ((6, 1), (5, 1), (4, 1)),  # a last chunk of one plane along every axis: its map chunks are empty
    ((1, 6), (1, 5), (1, 4)),  # a first chunk of one plane
    ((2, 2, 3), (3, 3), (1, 1, 1, 1, 1)),
] + [
    tuple(random_chunks(np.random.default_rng(seed * 3 + axis), n, 3) for axis, n in enumerate((D3, H3, W3)))
    for seed in range(4)
]


@pytest.mark.parametrize("chunks", VOLUME_CHUNKS, ids=[str(c) for c in range(len(VOLUME_CHUNKS))])
def test_a_volume_in_any_chunks_gives_the_whole_volumes_map(chunks):
    rng = np.random.default_rng(sum(map(len, chunks)))
    random = rng.integers(0, 2, size=(D3, H3, W3), dtype=np.uint16)
    # Borders exactly at the chunk edges, and only there: an edge off by one along any axis moves them.
    k, i, j = (steps_at(c, n) for c, n in zip(chunks, (D3, H3, W3)))
    steps = (k[:, None, None] * 49 + i[None, :, None] * 7 + j[None, None, :]).astype(np.int32)
    for a in (random, steps):
        m = veldr.border_map(da.from_array(a, chunks=chunks))
        assert m.chunks == tuple(axis[:-1] + (axis[-1] - 1,) for axis in chunks)
        got = m.compute()
        assert got.shape == (D3 - 1, H3 - 1, W3 - 1) and got.dtype == np.uint8
        np.testing.assert_array_equal(got, veldr.border_map(a))
        np.testing.assert_array_equal(got, expected_volume_map(a))


@pytest.mark.parametrize("dtype", ["u1", ">u2", "i4", "<u8", "?"])
def test_a_volume_of_any_dtype_with_a_nodata_label_in_chunks(dtype):
    rng = np.random.default_rng(12)
    a = rng.integers(0, 4, size=(9, 8, 11)).astype(dtype)
    chunks = ((4, 1, 4), (2, 6), (5, 1, 5))
    m = veldr.border_map(da.from_array(a, chunks=chunks))
    np.testing.assert_array_equal(m.compute(), expected_volume_map(a))
    if dtype != "?":
        m = veldr.border_map(da.from_array(a, chunks=chunks), nodata=3)
        np.testing.assert_array_equal(m.compute(), veldr.border_map(a, nodata=3))
        np.testing.assert_array_equal(m.compute(), expected_volume_map(a, nodata=3))


def test_a_volume_one_voxel_deep_gives_the_empty_map_numpy_gives():
    for shape, chunks in [((1, 5, 6), (1, 2, 3)), ((5, 1, 6), (2, 1, 6)), ((4, 4, 1), 2)]:
        a = np.zeros(shape, np.uint8)
        m = veldr.border_map(da.from_array(a, chunks=chunks))
        assert m.shape == veldr.border_map(a).shape == m.compute().shape


def test_the_example_maps_a_npy_file_chunk_by_chunk(tmp_path):
    rng = np.random.default_rng(8)
    a = np.kron(rng.integers(0, 50, (70, 60)), np.ones((9, 7), dtype=np.int64)).astype(np.uint16)  # 630 x 420
    np.save(tmp_path / "labels.npy", a)
    subprocess.run([sys.executable, str(EXAMPLES / "dask_border_map.py"), str(tmp_path / "labels.npy"),
                    str(tmp_path / "borders.npy"), "100"], check=True, env=dict(os.environ))
    got = np.load(tmp_path / "borders.npy")
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, expected_map(a))


def test_the_documented_example_runs_as_it_says(tmp_path, monkeypatch):
    page = (pathlib.Path(__file__).parents[2] / "docs" / "python.md").read_text()
    blocks = [b.split("```", 1)[0] for b in page.split("```python\n")[1:]]
    example = next(b for b in blocks if "da.store" in b)
    a = np.random.default_rng(2).integers(0, 3, size=(300, 200), dtype=np.int32)
    np.save(tmp_path / "labels.npy", a)
    monkeypatch.chdir(tmp_path)
    exec(compile(example.replace("chunks=4000", "chunks=64"), "docs/python.md", "exec"), {})
    np.testing.assert_array_equal(np.load(tmp_path / "borders.npy"), expected_map(a))
