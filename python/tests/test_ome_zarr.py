"""veldr.ome_zarr_border_labels: an OME-Zarr label image's border map, written beside it as a label image.

The written group is read back with zarr and held to the rules OME-NGFF 0.4
sets for a label image (check_label_image below, one assertion a rule), and
every level's map to the plain 2 x 2 comparison of that level's labels.
"""
import pathlib
import shutil

import numpy as np
import pytest

import veldr
from oracle import expected_map, expected_volume_map

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask.array")

AXIS_ORDER = {"time": 0, "channel": 1, "space": 2}


def check_multiscales(group):
    """multiscales: axes (2 to 5, unique names, 2 or 3 of space, time then channel or custom then space),
    datasets largest first, each an array of the axes' dimensions whose transformations are one scale and at
    most one translation after it, each one value an axis; version 0.4."""
    multiscales = group.attrs["multiscales"]
    assert isinstance(multiscales, list) and multiscales
    for m in multiscales:
        axes = m["axes"]
        assert 2 <= len(axes) <= 5
        names = [a["name"] for a in axes]
        assert len(set(names)) == len(names)
        kinds = [a.get("type") for a in axes]
        assert kinds.count("space") in (2, 3) and kinds.count("time") <= 1
        assert sum(1 for k in kinds if k not in ("space", "time")) <= 1
        order = [AXIS_ORDER.get(k, 1) for k in kinds]
        assert order == sorted(order)
        assert m["version"] == "0.4"
        datasets = m["datasets"]
        assert datasets
        sizes = []
        for d in datasets:
            array = group[d["path"]]
            assert isinstance(array, zarr.Array) and array.ndim == len(axes)
            transforms = d["coordinateTransformations"]
            kinds = [t["type"] for t in transforms]
            assert set(kinds) <= {"scale", "translation"} and kinds.count("scale") == 1
            assert kinds[0] == "scale" and kinds.count("translation") <= 1
            for t in transforms:
                assert len(t[t["type"]]) == len(axes)
            sizes.append(array.size)
        assert sizes == sorted(sizes, reverse=True)


def check_label_image(image, name):
    """A label image: listed in labels/.zattrs, image-label (version, unique label-values with rgba of four
    bytes), multiscales as above of integer arrays, as many levels as the image has."""
    assert name in image["labels"].attrs["labels"]
    group = image["labels"][name]
    check_multiscales(group)
    label = group.attrs["image-label"]
    assert label["version"] == "0.4"
    values = [c["label-value"] for c in label["colors"]]
    assert len(set(values)) == len(values)
    for c in label["colors"]:
        assert len(c.get("rgba", [0] * 4)) == 4 and all(0 <= v <= 255 and int(v) == v for v in c.get("rgba", []))
    assert len({p["label-value"] for p in label["properties"]}) == len(label["properties"])
    assert label["source"]["image"] == "../../"
    for d in group.attrs["multiscales"][0]["datasets"]:
        assert np.issubdtype(group[d["path"]].dtype, np.integer)
    assert len(group.attrs["multiscales"][0]["datasets"]) == len(image.attrs["multiscales"][0]["datasets"])
    return group


def write_image(path, axes, levels, scales, translation=None, nested=False):
    """An OME-Zarr image of zeros at these levels, and its label image labels/cells of these labels."""
    root = zarr.open_group(str(path), mode="w")
    extra = {"dimension_separator": "/"} if nested else {}

    def multiscale(group, name):
        datasets = []
        for i, (level, scale) in enumerate(zip(levels, scales)):
            group.create_dataset(str(i), data=level, chunks=tuple(max(1, n // 3) for n in level.shape), **extra)
            transforms = [{"type": "scale", "scale": scale}]
            if translation is not None:
                transforms.append({"type": "translation", "translation": translation})
            datasets.append({"path": str(i), "coordinateTransformations": transforms})
        group.attrs["multiscales"] = [{"version": "0.4", "name": name, "axes": axes, "datasets": datasets}]

    multiscale(root, "image")
    labels = root.create_group("labels")
    labels.attrs["labels"] = ["cells"]
    cells = labels.create_group("cells")
    multiscale(cells, "cells")
    cells.attrs["image-label"] = {"version": "0.4", "colors": [{"label-value": 1, "rgba": [255, 0, 0, 255]}],
                                  "source": {"image": "../../"}}
    return root


def cells(rng, h, w):
    a = np.kron(rng.integers(1, 6, (h // 4 + 1, w // 4 + 1)), np.ones((4, 4), np.uint32))[:h, :w]
    a[rng.random(a.shape) < 0.02] = 9
    return a.astype(np.uint32)


def test_every_level_of_a_2d_label_image_gets_its_own_map_half_a_pixel_over(tmp_path):
    rng = np.random.default_rng(21)
    full = cells(rng, 45, 38)
    levels = [full, full[::2, ::2], full[::4, ::4]]
    scales = [[0.5, 0.25], [1.0, 0.5], [2.0, 1.0]]
    axes = [{"name": "y", "type": "space", "unit": "micrometer"}, {"name": "x", "type": "space", "unit": "micrometer"}]
    image = write_image(tmp_path / "image.zarr", axes, levels, scales, translation=[10.0, -3.0])
    assert veldr.ome_zarr_border_labels(str(tmp_path / "image.zarr"), "cells") == "cells_borders"

    image = zarr.open_group(str(tmp_path / "image.zarr"), mode="r")
    group = check_label_image(image, "cells_borders")
    assert image["labels"].attrs["labels"] == ["cells", "cells_borders"]
    m = group.attrs["multiscales"][0]
    assert m["axes"] == axes
    for d, level, scale in zip(m["datasets"], levels, scales):
        np.testing.assert_array_equal(group[d["path"]][:], expected_map(level))
        assert d["coordinateTransformations"] == [
            {"type": "scale", "scale": scale},
            {"type": "translation", "translation": [10.0 + scale[0] / 2, -3.0 + scale[1] / 2]},
        ]
    # The map of a coarser level is its own, not the finer map sampled: the test above tells them apart.
    assert not np.array_equal(expected_map(levels[1]), expected_map(full)[::2, ::2][: levels[1].shape[0] - 1])
    np.testing.assert_array_equal(image["labels"]["cells"]["0"][:], full)  # the labels are left as they were


def test_a_5d_label_image_maps_each_time_point_over_y_and_x(tmp_path):
    rng = np.random.default_rng(22)
    full = np.stack([cells(rng, 30, 26), cells(rng, 30, 26)])[:, None, None]  # t, c, z, y, x: 2, 1, 1, 30, 26
    levels = [full, full[..., ::2, ::2]]
    scales = [[1.0, 1.0, 2.0, 0.5, 0.5], [1.0, 1.0, 2.0, 1.0, 1.0]]
    axes = [{"name": "t", "type": "time", "unit": "second"}, {"name": "c", "type": "channel"},
            {"name": "z", "type": "space", "unit": "micrometer"}, {"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    write_image(tmp_path / "image.zarr", axes, levels, scales, nested=True)
    name = veldr.ome_zarr_border_labels(zarr.open_group(str(tmp_path / "image.zarr")), "cells", borders="edges",
                                        nodata=9)
    image = zarr.open_group(str(tmp_path / "image.zarr"), mode="r")
    group = check_label_image(image, name)
    for d, level, scale in zip(group.attrs["multiscales"][0]["datasets"], levels, scales):
        got = group[d["path"]]
        assert got.shape == level.shape[:3] + (level.shape[3] - 1, level.shape[4] - 1)
        assert got._dimension_separator == "/"
        for t in range(2):
            np.testing.assert_array_equal(got[t, 0, 0], expected_map(level[t, 0, 0], nodata=9))
        # Time, channel and a z of one plane keep their place; y and x move by half a pixel.
        assert d["coordinateTransformations"][1]["translation"] == [0.0, 0.0, 0.0, scale[3] / 2, scale[4] / 2]


def test_a_z_stack_is_mapped_as_a_volume_over_z_y_and_x(tmp_path):
    rng = np.random.default_rng(24)
    full = np.repeat(np.stack([cells(rng, 20, 17) for _ in range(4)]), 2, axis=0)[:7]  # z, y, x: 7, 20, 17
    levels = [full, full[:, ::2, ::2]]
    scales = [[2.0, 0.5, 0.5], [2.0, 1.0, 1.0]]
    axes = [{"name": "z", "type": "space", "unit": "micrometer"}, {"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    write_image(tmp_path / "image.zarr", axes, levels, scales)
    name = veldr.ome_zarr_border_labels(str(tmp_path / "image.zarr"), "cells", nodata=9)
    group = check_label_image(zarr.open_group(str(tmp_path / "image.zarr"), mode="r"), name)
    for d, level, scale in zip(group.attrs["multiscales"][0]["datasets"], levels, scales):
        np.testing.assert_array_equal(group[d["path"]][:], expected_volume_map(level, nodata=9))
        assert d["coordinateTransformations"][1]["translation"] == [s / 2 for s in scale]  # z moves too


def test_what_is_not_a_label_image_or_is_there_already_is_refused(tmp_path):
    rng = np.random.default_rng(23)
    axes = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    write_image(tmp_path / "image.zarr", axes, [cells(rng, 9, 8)], [[1.0, 1.0]])
    path = str(tmp_path / "image.zarr")
    with pytest.raises(ValueError, match="no label image labels/nuclei"):
        veldr.ome_zarr_border_labels(path, "nuclei")
    veldr.ome_zarr_border_labels(path, "cells")
    with pytest.raises(FileExistsError, match="labels/cells_borders exists"):
        veldr.ome_zarr_border_labels(path, "cells")
    veldr.ome_zarr_border_labels(path, "cells", overwrite=True)  # replaced, and listed once
    assert zarr.open_group(path, mode="r")["labels"].attrs["labels"] == ["cells", "cells_borders"]
    zarr.open_group(path)["labels"].create_group("plain")
    with pytest.raises(ValueError, match="labels/plain holds no multiscales"):
        veldr.ome_zarr_border_labels(path, "plain")


def python_blocks(page):
    return [b.split("```", 1)[0] for b in page.split("```python\n")[1:]]


@pytest.mark.filterwarnings("ignore:make_current is deprecated")  # tornado's, under distributed
def test_the_readme_and_documented_array_examples_run_as_they_say(tmp_path, monkeypatch):
    """The README's chunked-array lines and docs/python.md's cluster, xarray and OME-Zarr examples."""
    rasterio = pytest.importorskip("rasterio")
    pytest.importorskip("rioxarray")
    pytest.importorskip("distributed")
    from rasterio.transform import Affine

    root = pathlib.Path(__file__).parents[2]
    readme = next(b for b in python_blocks((root / "README.md").read_text()) if "ome_zarr_border_labels" in b)
    docs = python_blocks((root / "docs" / "python.md").read_text())
    examples = [readme] + [b for b in docs if "LocalCluster" in b or "open_rasterio" in b or "ome_zarr_border" in b]
    assert len(examples) == 4
    rng = np.random.default_rng(24)
    a = cells(rng, 40, 36)
    monkeypatch.chdir(tmp_path)
    zarr.open("labels.zarr", mode="w", shape=a.shape, chunks=(16, 16), dtype=a.dtype)[:] = a
    with rasterio.open("landcover.tif", "w", driver="GTiff", height=40, width=36, count=1, dtype="uint32",
                       crs="EPSG:3035", transform=Affine(10.0, 0.0, 4e6, 0.0, -10.0, 3e6)) as f:
        f.write(a, 1)
    axes = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    write_image(tmp_path / "image.ome.zarr", axes, [a, a[::2, ::2]], [[1.0, 1.0], [2.0, 2.0]])
    for example in examples:
        names = {}
        try:
            smaller = example.replace("n_workers=4", "n_workers=2, dashboard_address=':0'")
            exec(compile(smaller, "example", "exec"), names)
        finally:
            if "client" in names:  # the cluster goes with its example, not into the tests after it
                names["client"].cluster.close()
                names["client"].close()
        if "to_zarr" in example:
            np.testing.assert_array_equal(zarr.open("borders.zarr", mode="r")[:], expected_map(a))
            shutil.rmtree("borders.zarr")
        if "ome_zarr_border_labels" in example:
            group = check_label_image(zarr.open_group("image.ome.zarr", mode="r"), "cells_borders")
            np.testing.assert_array_equal(group["1"][:], expected_map(a[::2, ::2]))
            shutil.rmtree("image.ome.zarr/labels/cells_borders")
            zarr.open_group("image.ome.zarr")["labels"].attrs["labels"] = ["cells"]
    rioxarray = pytest.importorskip("rioxarray")
    np.testing.assert_array_equal(rioxarray.open_rasterio("borders.tif").values[0], expected_map(a))
