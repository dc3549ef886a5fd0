"""The dask example: the map of chunked labels is exactly the map of the whole array."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import veldr
from oracle import expected_map

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import dask_border_map  # noqa: E402


def steps_at(edges, n):
    """A label that changes at every chunk edge of an axis of n labels, and nowhere else."""
    return np.searchsorted(np.cumsum(edges), np.arange(n), side="right")


H, W = 23, 19
CHUNKS = [
    ((23,), (19,)),  # one chunk
    ((10, 13), (7, 12)),  # uneven
    ((22, 1), (18, 1)),  # a last chunk of one label: its map chunk is empty
    ((1,) * 23, (1,) * 19),  # every label a chunk of its own
    ((2,) * 11 + (1,), (2,) * 9 + (1,)),  # chunks of two
    ((1, 2, 1, 5, 2, 12), (2, 1, 1, 15)),  # ones and twos between larger ones
    ((5, 5, 5, 5, 3), (19,)),  # chunked down one axis only
]


@pytest.mark.parametrize("chunks", CHUNKS, ids=[str(c) for c in range(len(CHUNKS))])
def test_every_chunking_gives_the_whole_arrays_map(chunks):
    rng = np.random.default_rng(len(chunks[0]) * 100 + len(chunks[1]))
    random = rng.integers(0, 3, size=(H, W), dtype=np.uint8)
    # Borders exactly at the chunk edges, and only there: an edge off by one moves every one of them.
    steps = (steps_at(chunks[0], H)[:, None] * 7 + steps_at(chunks[1], W)[None, :]).astype(np.int32)
    for a in (random, steps):
        m = dask_border_map.border_map(da.from_array(a, chunks=chunks))
        assert m.shape == (H - 1, W - 1) and m.dtype == np.uint8
        assert m.chunks == tuple(axis[:-1] + (axis[-1] - 1,) for axis in chunks)
        # Each block is the shape its chunks declare, which is where da.store writes it.
        where = list(np.ndindex(m.numblocks))
        blocks = dask.compute(*[m.blocks[i] for i in where])
        assert [b.shape for b in blocks] == [tuple(c[k] for c, k in zip(m.chunks, i)) for i in where]
        got = m.compute()
        np.testing.assert_array_equal(got, veldr.border_map(a))
        np.testing.assert_array_equal(got, expected_map(a))


@pytest.mark.parametrize("dtype", ["u1", ">u2", "i4", "<i8", "?"])
def test_labels_of_any_dtype_and_a_nodata_label(dtype):
    rng = np.random.default_rng(4)
    a = rng.integers(0, 4, size=(31, 27)).astype(dtype)
    chunks = ((8, 1, 20, 2), (2, 13, 1, 11))
    m = dask_border_map.border_map(da.from_array(a, chunks=chunks)).compute()
    np.testing.assert_array_equal(m, expected_map(a))
    if dtype != "?":
        m = dask_border_map.border_map(da.from_array(a, chunks=chunks), nodata=3).compute()
        np.testing.assert_array_equal(m, veldr.border_map(a, nodata=3))
        np.testing.assert_array_equal(m, expected_map(a, nodata=3))


def test_one_row_or_one_column_gives_an_empty_map_and_no_labels_are_refused():
    for shape, chunks in [((1, 9), (1, 4)), ((9, 1), (2, 1))]:
        m = dask_border_map.border_map(da.from_array(np.zeros(shape, np.uint8), chunks=chunks))
        assert m.compute().shape == (shape[0] - 1, shape[1] - 1)
    with pytest.raises(ValueError, match="at least one row"):
        dask_border_map.border_map(da.zeros((0, 5), dtype=np.uint8))
    with pytest.raises(ValueError, match="2-D"):
        dask_border_map.border_map(da.zeros((4, 4, 4), dtype=np.uint8))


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
    example = next(b for b in blocks if "dask_border_map" in b)
    a = np.random.default_rng(2).integers(0, 3, size=(300, 200), dtype=np.int32)
    np.save(tmp_path / "labels.npy", a)
    monkeypatch.chdir(tmp_path)
    exec(compile(example.replace("chunks=4000", "chunks=64"), "docs/python.md", "exec"), {})
    np.testing.assert_array_equal(np.load(tmp_path / "borders.npy"), expected_map(a))
