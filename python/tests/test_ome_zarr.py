"""veldr.ome_zarr_border_labels: an OME-Zarr label image's border map, written beside it as a label image.

The written group is read back with zarr and held to the rules OME-NGFF 0.4
sets for a label image (check_label_image below, one assertion a rule), and
every level's map to the plain 2 x 2 comparison of that level's labels.
"""
import numpy as np
import pytest

import veldr
from oracle import expected_map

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
