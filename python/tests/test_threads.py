"""threads=: how many threads the extension's map and count of pairs may take, and the dask path's one a chunk."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veldr
from oracle import expected_map, expected_pairs


def banded_labels():
    """4001 x 3003 labels (12 Mpx: three bands of the map's 4 Mpx at least), rows of borders across every band."""
    rng = np.random.default_rng(29)
    a = np.kron(rng.integers(0, 5, (801, 601)), np.ones((5, 5), np.int16))[:4001, :3003]
    a[1300::331, :] = 9  # whole rows of one label, some on the edges of the bands
    a[rng.random(a.shape) < 0.001] = 11
    return a


@pytest.mark.parametrize("threads", [None, 0, 1, 2, 3, 7, 1024])
def test_any_number_of_threads_gives_the_oracles_map(threads):
    a = banded_labels()
    want = expected_map(a)
    np.testing.assert_array_equal(veldr.border_map(a, threads=threads), want)
    np.testing.assert_array_equal(veldr.border_map(a, nodata=9, threads=threads), expected_map(a, nodata=9))
    np.testing.assert_array_equal(veldr.border_map(a[::-1], threads=threads), expected_map(a[::-1]))


@pytest.mark.parametrize("threads", [None, 1, 3])
def test_any_number_of_threads_gives_the_oracles_pairs(threads):
    rng = np.random.default_rng(31)
    a = np.kron(rng.integers(0, 50, (30, 30)), np.ones((60, 60), np.int32))  # 3.2 Mpx: bands of 1 Mpx
    a[599::601, :] = 77
    table = veldr.adjacency(a, threads=threads)
    assert {(int(r["a"]), int(r["b"])): (int(r["edges"]), int(r["corners"])) for r in table} == expected_pairs(a)


@pytest.mark.parametrize(
    "threads,error,words",
    [
        (-1, ValueError, "threads must be None or 0 to 1024, not -1"),
        (1025, ValueError, "not 1025"),
        (2**32 + 1, ValueError, "not 4294967297"),  # no wrap to 1 thread
        (np.int64(-4), ValueError, "not -4"),
        (2.0, TypeError, "threads must be an int or None"),
        ("4", TypeError, "threads must be an int or None"),
    ],
)
def test_a_thread_count_out_of_range_or_no_integer_is_refused(threads, error, words):
    a = np.zeros((3, 3), np.uint8)
    for function in (veldr.border_map, veldr.adjacency):
        with pytest.raises(error, match=words):
            function(a, threads=threads)


def test_one_thread_starts_none_of_the_pool_and_every_cpu_does():
    # In a process of its own, whose pool has started no thread yet: threads=1
    # maps a banded array on the caller's thread alone, threads=None does not.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: the pool has no thread to start")
    script = textwrap.dedent("""
        import os
        import numpy as np
        import veldr

        def threads():
            return len(os.listdir("/proc/self/task"))

        a = np.zeros((4000, 4000), np.uint8)
        a[::3] = 1
        before = threads()
        veldr.border_map(a, threads=1)
        veldr.adjacency(a, threads=1)
        volume = np.zeros((64, 512, 512), np.uint16)
        volume[::3] = 1
        veldr.border_map(volume, threads=1)
        after_one = threads()
        veldr.border_map(a)
        print(before, after_one, threads())
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    ran = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True)
    before, after_one, after_all = map(int, ran.stdout.split())
    assert after_one == before, ran.stdout
    assert after_all > before, ran.stdout


# The dask path: a chunk's task maps it on its own thread unless told otherwise.

@pytest.fixture
def calls(monkeypatch):
    """The threads= of every call of the extension's border_map, in this process."""
    da = pytest.importorskip("dask.array")
    from veldr import _veldr

    seen = []
    extension = _veldr.border_map

    def spy(labels, **keywords):
        seen.append(keywords.get("threads", "not given"))
        return extension(labels, **keywords)

    monkeypatch.setattr(_veldr, "border_map", spy)
    return da, seen


@pytest.mark.parametrize("given,passed", [({}, 1), ({"threads": None}, None), ({"threads": 3}, 3)])
def test_every_chunks_task_maps_on_one_thread_unless_told(calls, given, passed):
    import dask

    da, seen = calls
    a = banded_labels()[:700, :500]
    borders = veldr.border_map(da.from_array(a, chunks=(200, 150)), **given)
    seen.clear()  # the checks at the call
    with dask.config.set(scheduler="sync"):
        got = borders.compute()
    np.testing.assert_array_equal(got, expected_map(a))
    # Every chunk's interior and every seam went through the extension, each with that count.
    assert len(seen) >= 4 * 4 and set(seen) == {passed}, seen


def test_the_graphs_tasks_carry_one_thread_and_a_refused_count_is_refused_at_the_call():
    da = pytest.importorskip("dask.array")
    labels = da.zeros((50, 60), dtype=np.uint8, chunks=20)
    graph = dict(veldr.border_map(labels).__dask_graph__())
    carried = [t[0].keywords for t in graph.values() if isinstance(t, tuple) and hasattr(t[0], "keywords")]
    assert carried, graph
    assert all(k.get("threads", k.get("keywords", {}).get("threads")) == 1 for k in carried), carried
    with pytest.raises(ValueError, match="threads must be None or 0 to 1024, not -2"):
        veldr.border_map(labels, threads=-2)
