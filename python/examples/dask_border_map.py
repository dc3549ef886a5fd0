"""The border map of a .npy file of labels larger than memory, with dask.

    python3 dask_border_map.py labels.npy borders.npy [CHUNK]

maps a 2-D .npy file of integer labels, of any size, into a uint8 .npy file
of shape (h - 1, w - 1), holding only a few chunks of CHUNK x CHUNK labels
(default 4000) in memory at a time: veldr.border_map of a dask array is a
lazy dask array of the map, chunk by chunk (docs/python.md).
"""
import sys

import dask.array as da
import numpy as np

import veldr


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__.split("\n\n")[1])
    side = int(argv[3]) if len(argv) == 4 else 4000
    labels = np.load(argv[1], mmap_mode="r")  # read a chunk at a time, as dask asks for it
    borders = veldr.border_map(da.from_array(labels, chunks=(side, side)))
    out = np.lib.format.open_memmap(argv[2], mode="w+", dtype=np.uint8, shape=borders.shape)
    da.store(borders, out, lock=False)  # the map's chunks never overlap: written side by side
    out.flush()


if __name__ == "__main__":
    main(sys.argv)
