"""The border map of a label image larger than memory, or of many, with dask.

Map pixel (i, j) is made of labels[i:i+2, j:j+2], so the map of one chunk of
labels needs one row and one column more, from the chunks below and to the
right: dask.array.map_overlap hands every block that much of its neighbours
on the high side only (depth (0, 1) in each axis, no boundary added), and
border_map of the grown block is exactly the map of the chunk's own pixels.
The last chunk of an axis has no neighbour there, so its map is one
smaller: the map's chunks are the labels' chunks with one taken off the last
of each axis, and nothing is trimmed.

    python3 dask_border_map.py labels.npy borders.npy [CHUNK]

maps a 2-D .npy file of integer labels, of any size, into a uint8 .npy file
of shape (h - 1, w - 1), holding only a few chunks of CHUNK x CHUNK labels
(default 4000) in memory at a time.
"""
import sys

import dask.array as da
import numpy as np

import veldr


def map_chunks(chunks):
    """The map's chunks for labels of these chunks: the last of each axis one smaller."""
    return tuple(axis[:-1] + (axis[-1] - 1,) for axis in chunks)


def border_map(labels, *, nodata=None):
    """The border map of a 2-D dask array of integer labels, as a lazy dask array.

    Computed, it holds exactly the bytes of veldr.border_map(labels) of the
    whole array, whatever the chunks (uneven, or of one label).
    """
    labels = da.asarray(labels)
    if labels.ndim != 2:
        raise ValueError(f"border_map takes a 2-D array of labels, not one of {labels.ndim} dimensions")
    if 0 in labels.shape:
        raise ValueError("border_map takes labels of at least one row and one column")
    return da.map_overlap(
        veldr.border_map,
        labels,
        depth={0: (0, 1), 1: (0, 1)},
        boundary="none",
        trim=False,
        dtype=np.uint8,
        chunks=map_chunks(labels.chunks),
        nodata=nodata,
    )


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__.split("\n\n")[2])
    side = int(argv[3]) if len(argv) == 4 else 4000
    labels = np.load(argv[1], mmap_mode="r")  # read a chunk at a time, as dask asks for it
    borders = border_map(da.from_array(labels, chunks=(side, side)))
    out = np.lib.format.open_memmap(argv[2], mode="w+", dtype=np.uint8, shape=borders.shape)
    da.store(borders, out, lock=False)  # the map's chunks never overlap: written side by side
    out.flush()


if __name__ == "__main__":
    main(sys.argv)
