#!/usr/bin/python3
"""Writes a large .nii.gz label volume for the volume route's memory bench.

    /usr/bin/python3 bench/make_volume_nifti.py OUT.nii.gz [DEPTH [SIDE]]

DEPTH slices of SIDE x SIDE uint32 labels (64 x 8192 x 8192 by default,
4 Gvox), blocks of 512 x 512 pixels over 8 slices each a label of their own,
with a label per slice cut diagonally through each so that every map slice
holds borders. Each slice is deflated as a gzip member of its own on every
core (as bgzip does), so that making it takes seconds, not minutes; standard
readers read the members as one stream.
"""
import gzip
import multiprocessing
import sys

import nibabel as nib
import numpy as np


def slice_member(args):
    z, side = args
    y, x = np.mgrid[0:side, 0:side].astype(np.uint32)
    labels = (z // 8) * 1_000_000 + (y // 512) * 1000 + (x // 512)
    labels += ((x + y + 3 * z) % 1024 < 512).astype(np.uint32) * 500_000_000
    return gzip.compress(labels.astype("<u4").tobytes(), compresslevel=1)


def main():
    out = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    side = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    header = nib.Nifti1Header()
    header.set_data_shape((side, side, depth))
    header.set_data_dtype(np.uint32)
    header["vox_offset"] = 352
    head = header.binaryblock + b"\0\0\0\0"
    with open(out, "wb") as f, multiprocessing.Pool(8) as pool:
        f.write(gzip.compress(head, compresslevel=1))
        for member in pool.imap(slice_member, [(z, side) for z in range(depth)]):
            f.write(member)


if __name__ == "__main__":
    main()
