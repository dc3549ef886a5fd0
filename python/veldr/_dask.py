"""The border map of a dask array of labels, lazily, chunk by chunk.

Map pixel (i, j) is made of labels[i:i+2, j:j+2] (and a voxel of a volume of
its 2 x 2 x 2 block), so the map of one chunk needs one more plane of labels
on the high side of every axis, from the chunks after it. A chunk's map is
made in two parts, so that no chunk of labels waits in memory for its
neighbours: its interior, the map of the chunk alone, as soon as it is read;
and its seams, the last plane of the map along each axis that has a chunk
after it, made from thin faces: the chunk's own last planes and its
neighbours' first ones, which every chunk hands on as it is read. The map's
chunks are thus the labels' with one taken off the last of each mapped axis
(that chunk has no neighbour there), and the map of each is exactly the map
of the chunk's own pixels.

An axis left out of the mapped ones (a band, a channel, a time point) keeps
its chunks and its length: each of its planes is mapped on its own.
"""
import itertools
import operator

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


def offsets(after, mapped, ndim):
    """Where the neighbours a seam takes faces from lie: 0 or 1 block on along each mapped axis with one after it."""
    choices = [(0, 1) if a in mapped and after[a] else (0,) for a in range(ndim)]
    return list(itertools.product(*choices))


def face(chunk, offset, axis):
    """What a chunk at offset from another hands to that one's seam along axis: a copy, so the chunk can go."""
    region = []
    for b, (n, o) in enumerate(zip(chunk.shape, offset)):
        if b == axis:
            region.append(slice(0, 1) if o else slice(n - 1, n))
        else:
            region.append(slice(0, 1) if o else slice(0, n))
    return np.array(chunk[tuple(region)])


def faces(chunk, mapped):
    """Every face a chunk hands on, to itself and to the chunks before it, keyed by (offset, axis)."""
    every = itertools.product(*[(0, 1) if a in mapped else (0,) for a in range(chunk.ndim)])
    return {(o, a): face(chunk, o, a) for o in every for a in mapped}


def seam(pieces, after, axis, mapped, keywords):
    """The map's last plane along axis: the map of the two planes of labels either side of the chunk's edge."""
    ndim = len(after)
    grid = np.empty((2,) * ndim, dtype=object)
    for o in offsets(after, mapped, ndim):
        grid[o] = pieces[o][(o, axis)]
    used = tuple(slice(0, 2) if a in mapped and after[a] else slice(0, 1) for a in range(ndim))
    return map_block(np.block(grid[used].tolist()), mapped, **keywords)


def assemble(interior, *pieces, after, mapped, keywords):
    """The map of a chunk grown by its neighbours: its interior, and a seam along each axis with a chunk after it."""
    ndim = len(after)
    pieces = dict(zip(offsets(after, mapped, ndim), pieces))
    shape = tuple(n + 1 if a in mapped and after[a] else n for a, n in enumerate(interior.shape))
    out = np.empty(shape, dtype=np.uint8)
    out[tuple(slice(0, n) for n in interior.shape)] = interior
    for axis in mapped:
        if after[axis]:
            where = tuple(slice(shape[a] - 1, shape[a]) if a == axis else slice(None) for a in range(ndim))
            out[where] = seam(pieces, after, axis, mapped, keywords)
    return out


def pack_block(block, axis):
    """Each pixel's samples along axis as one uint32 label, the first sample highest (0xRRGGBB), as the
    extension packs a colour, so that nodata names a colour alike in both."""
    samples = np.moveaxis(block, axis, -1).astype(np.uint32)
    packed = np.zeros(samples.shape[:-1], dtype=np.uint32)
    for k in range(samples.shape[-1]):
        packed = (packed << np.uint32(8)) | samples[..., k]
    return packed


def packed_colours(labels, channels, keywords):
    """Colours along the channels axis as one label a pixel, refused first as the extension refuses them."""
    try:
        axis = operator.index(channels) % labels.ndim
    except (TypeError, ZeroDivisionError):
        axis = None  # no axis at all: the extension says what channels must be
    probe = tuple(n if a == axis else 2 for a, n in enumerate(labels.shape))
    _veldr.border_map(np.zeros(probe, dtype=labels.dtype), channels=channels, **keywords)
    whole = labels.rechunk({axis: -1})
    return whole.map_blocks(pack_block, axis, drop_axis=axis, dtype=np.uint32,
                            meta=np.empty((0,) * (labels.ndim - 1), dtype=np.uint32))


def check_labels(labels, mapped, keywords):
    """Refuses now, with the extension's own message, what every chunk would refuse once computed."""
    plane = np.zeros((2,) * len(mapped), dtype=labels.dtype)
    _veldr.border_map(plane, **keywords)


def border_map(labels, mapped=None, **keywords):
    """The border map of a dask array of labels over its mapped axes (all, by default), as a lazy dask array.

    Computed, it holds exactly the bytes of the extension's map of the whole
    array, whatever the chunks (uneven, or of one label). Each chunk is mapped
    on its task's own thread (threads=1) unless the caller says otherwise: the
    scheduler already runs a task a core, and a chunk spread over every core
    besides would have each worker's threads contend with the others'.
    """
    import dask.array as da

    keywords.setdefault("threads", 1)

    if keywords.get("out") is not None:
        raise ValueError("out takes no map of a dask array: store the lazy map with dask.array.store or to_zarr")
    keywords.pop("out", None)
    channels = keywords.pop("channels", None)
    if channels is not None:
        labels, mapped = packed_colours(labels, channels, keywords), None
    mapped = tuple(range(labels.ndim)) if mapped is None else tuple(mapped)
    check_labels(labels, mapped, keywords)
    chunks = map_chunks(labels.chunks, mapped)
    if 0 in labels.shape:
        return da.zeros(tuple(sum(c) for c in chunks), dtype=np.uint8, chunks=chunks)
    return chunked_map(labels, mapped, keywords, chunks)


def chunked_map(labels, mapped, keywords, chunks):
    """The graph: for every chunk of labels its interior map and its faces, then its map block from both."""
    from functools import partial

    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    token = tokenize(labels, mapped, keywords)
    name, inner, edge = f"border-map-{token}", f"border-map-interior-{token}", f"border-map-faces-{token}"
    grid = labels.numblocks
    layer = {}
    for p in itertools.product(*[range(n) for n in grid]):
        after = tuple(a in mapped and p[a] < grid[a] - 1 for a in range(labels.ndim))
        layer[(inner,) + p] = (partial(map_block, mapped=mapped, **keywords), (labels.name,) + p)
        layer[(edge,) + p] = (faces, (labels.name,) + p, mapped)
        neighbours = [(edge,) + tuple(i + d for i, d in zip(p, o)) for o in offsets(after, mapped, labels.ndim)]
        layer[(name,) + p] = (partial(assemble, after=after, mapped=mapped, keywords=keywords),
                              (inner,) + p, *neighbours)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[labels])
    return da.Array(graph, name, chunks, meta=np.empty((0,) * labels.ndim, dtype=np.uint8))
