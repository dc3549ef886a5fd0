"""veldr.border_map on a process cluster: Zarr labels in, the map written back to Zarr by the workers."""
import os

import numpy as np
import pytest

import veldr
from oracle import expected_map

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=40)
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.filterwarnings("ignore:make_current is deprecated")  # tornado's, under distributed
def test_two_worker_processes_map_zarr_labels_into_zarr(client, tmp_path):
    rng = np.random.default_rng(11)
    a = np.kron(rng.integers(0, 40, (60, 45)), np.ones((5, 7), np.uint32))[:293, :311]  # 293 x 311
    a[rng.random(a.shape) < 0.01] = 7  # lone labels, some on the chunk edges
    labels = zarr.open(str(tmp_path / "labels.zarr"), mode="w", shape=a.shape, chunks=(64, 50), dtype=a.dtype)
    labels[:] = a
    for nodata in (None, 7):
        out = tmp_path / f"borders-{nodata}.zarr"
        borders = veldr.border_map(da.from_zarr(str(tmp_path / "labels.zarr")), nodata=nodata)
        with distributed.get_task_stream(client) as stream:
            client.compute(borders.to_zarr(str(out), compute=False)).result()
        # Every chunk's map was made in a worker, and both workers made some.
        mapped = {t["worker"] for t in stream.data if "border-map" in str(t["key"])}
        assert len(mapped) == 2, stream.data
        got = zarr.open(str(out), mode="r")
        assert got.shape == (292, 310) and got.dtype == np.uint8 and got.chunks == (64, 50)
        np.testing.assert_array_equal(got[:], expected_map(a, nodata=nodata))
        np.testing.assert_array_equal(got[:], veldr.border_map(a, nodata=nodata))
    # The workers are processes of their own.
    workers = client.run(os.getpid)
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
