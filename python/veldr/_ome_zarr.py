"""The border map of an OME-Zarr label image, written beside it as a label image of its own.

Each resolution level's map is made from that level's labels (a map of a
coarser level is not the coarser sampling of the finer map), lazily with
dask, all levels in one computation. Map pixel i lies on the corner between
labels i and i + 1, so along each mapped axis a level's map keeps the
level's scale and moves by half its pixel: translation + scale / 2.
"""
import numpy as np

from . import _dask

BORDER_COLOURS = [{"label-value": 0, "rgba": [0, 0, 0, 0]}, {"label-value": 255, "rgba": [255, 255, 255, 255]}]
BORDER_PROPERTIES = [{"label-value": 0, "class": "inside a region"}, {"label-value": 255, "class": "border"}]


def spatial(axis):
    return axis.get("type") == "space" if "type" in axis else axis.get("name") in ("x", "y", "z")


def level_transforms(dataset, ndim):
    """A level's scale and translation, the translation 0 where it has none."""
    scale, translation = None, [0.0] * ndim
    for t in dataset.get("coordinateTransformations", []):
        if t.get("type") == "scale":
            scale = list(t["scale"])
        elif t.get("type") == "translation":
            translation = list(t["translation"])
    if scale is None or len(scale) != ndim or len(translation) != ndim:
        raise ValueError(f"level {dataset.get('path')!r} has no scale of one value an axis")
    return scale, translation


def corner_transforms(dataset, mapped, ndim):
    """The map level's transformations: the labels' scale, and their translation moved by half a pixel."""
    scale, translation = level_transforms(dataset, ndim)
    moved = [t + s / 2 if a in mapped else t for a, (s, t) in enumerate(zip(scale, translation))]
    return [{"type": "scale", "scale": scale}, {"type": "translation", "translation": moved}]


def mapped_axes(axes, first_level):
    """The space axes the map is made over: every one longer than a pixel (a z of one plane stays as it is)."""
    return tuple(a for a, axis in enumerate(axes) if spatial(axis) and first_level.shape[a] > 1)


def open_labels(image, name):
    import zarr

    root = zarr.open_group(image, mode="r+") if not isinstance(image, zarr.hierarchy.Group) else image
    if "labels" not in root or name not in root["labels"]:
        raise ValueError(f"the image holds no label image labels/{name}")
    labels = root["labels"][name]
    multiscales = labels.attrs.get("multiscales")
    if not multiscales or not multiscales[0].get("datasets") or not multiscales[0].get("axes"):
        raise ValueError(f"labels/{name} holds no multiscales metadata with axes and datasets")
    return root, labels, multiscales[0]


def ome_zarr_border_labels(image, name, *, borders=None, nodata=None, overwrite=False):
    import dask
    import dask.array as da

    root, labels, multiscale = open_labels(image, name)
    borders = f"{name}_borders" if borders is None else borders
    group = root["labels"]
    if borders in group and not overwrite:
        raise FileExistsError(f"labels/{borders} exists already; overwrite=True replaces it")
    axes, datasets = multiscale["axes"], multiscale["datasets"]
    levels = [labels[d["path"]] for d in datasets]
    mapped = mapped_axes(axes, levels[0])
    out = group.require_group(borders, overwrite=overwrite)
    stores = []
    for dataset, level in zip(datasets, levels):
        borders_map = _dask.border_map(da.from_zarr(level), mapped, nodata=nodata)
        target = out.create_dataset(
            dataset["path"], shape=borders_map.shape, chunks=level.chunks, dtype=np.uint8,
            compressor=level.compressor, dimension_separator=getattr(level, "_dimension_separator", None),
            fill_value=0, overwrite=True,
        )
        stores.append(da.store(borders_map, target, lock=False, compute=False))
    dask.compute(*stores)
    scales = {
        "version": "0.4",
        "name": borders,
        "axes": axes,
        "datasets": [
            {"path": d["path"], "coordinateTransformations": corner_transforms(d, mapped, len(axes))} for d in datasets
        ],
    }
    if "coordinateTransformations" in multiscale:  # applied to every level after its own, as the labels' are
        scales["coordinateTransformations"] = multiscale["coordinateTransformations"]
    out.attrs.update({
        "multiscales": [scales],
        "image-label": {"version": "0.4", "colors": BORDER_COLOURS, "properties": BORDER_PROPERTIES,
                        "source": labels.attrs.get("image-label", {}).get("source", {"image": "../../"})},
    })
    listed = list(group.attrs.get("labels", []))
    if borders not in listed:
        group.attrs["labels"] = listed + [borders]
    return borders
