"""The border map of a dask array of labels, lazily, chunk by chunk.

Map pixel (i, j) is made of labels[i:i+2, j:j+2] (and a voxel of a volume of
its 2 x 2 x 2 block), so the map of one chunk needs one more plane of labels
on the high side of every axis, from the chunks after it: map_overlap hands
every block that much of its neighbours (depth (0, 1) on each mapped axis,
no boundary added), and the map of the grown block is exactly the map of the
chunk's own pixels. The last chunk of an axis has no neighbour there, so its
map is one smaller: the map's chunks are the labels' with one taken off the
last of each mapped axis, and nothing is trimmed.

An axis left out of the mapped ones (a band, a channel, a time point) keeps
its chunks and its length: each of its planes is mapped on its own.
"""
import numpy as np

from . import _veldr


def map_block(block, mapped, **keywords):
    """The map of one block grown by its neighbours: the extension's map of each plane over mapped axes.

    A plain function of the package, not the extension's, so that a process
    cluster can pickle the task that calls it.
    """
    if len(mapped) == block.ndim:
        return _veldr.border_map(block, **keywords)
    others = [a for a in range(block.ndim) if a not in mapped]
    planes = np.moveaxis(block, others, range(len(others)))
    lead = planes.shape[: len(others)]
    out = np.empty(lead + tuple(max(0, n - 1) for n in planes.shape[len(others) :]), dtype=np.uint8)
    for index in np.ndindex(*lead):
        _veldr.border_map(planes[index], out=out[index], **keywords)
    return np.moveaxis(out, range(len(others)), others)


def map_chunks(chunks, mapped):
    """The map's chunks: the labels' with the last of each mapped axis one smaller (none of an empty axis)."""
    return tuple(c[:-1] + (max(0, c[-1] - 1),) if a in mapped else c for a, c in enumerate(chunks))


def check_labels(labels, mapped, keywords):
    """Refuses now, with the extension's own message, what every chunk would refuse once computed."""
    plane = np.zeros((2,) * len(mapped), dtype=labels.dtype)
    _veldr.border_map(plane, **keywords)


def border_map(labels, mapped=None, **keywords):
    """The border map of a dask array of labels over its mapped axes (all, by default), as a lazy dask array.

    Computed, it holds exactly the bytes of the extension's map of the whole
    array, whatever the chunks (uneven, or of one label).
    """
    import dask.array as da

    if keywords.get("out") is not None:
        raise ValueError("out takes no map of a dask array: store the lazy map with dask.array.store or to_zarr")
    keywords.pop("out", None)
    mapped = tuple(range(labels.ndim)) if mapped is None else tuple(mapped)
    check_labels(labels, mapped, keywords)
    chunks = map_chunks(labels.chunks, mapped)
    if 0 in labels.shape:
        return da.zeros(tuple(sum(c) for c in chunks), dtype=np.uint8, chunks=chunks)
    return da.map_overlap(
        map_block,
        labels,
        depth={a: (0, 1) if a in mapped else 0 for a in range(labels.ndim)},
        boundary="none",
        trim=False,
        dtype=np.uint8,
        meta=np.empty((0,) * labels.ndim, dtype=np.uint8),
        chunks=chunks,
        mapped=mapped,
        **keywords,
    )
