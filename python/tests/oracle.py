"""The map, and the pairs of labels that meet, that labels must give, read plainly with numpy and nothing
of veldr's: what every Python test checks a map or a table against.

    from oracle import expected_map, expected_pairs
"""
from collections import Counter

import numpy as np


def expected_map(labels, nodata=None):
    """255 where a 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 2-D array (or nested lists) of any integer or bool dtype; the map is one smaller each way.
    nodata: None, one label, or a list of labels none of which draws a border.
    """
    a = np.asarray(labels)
    if isinstance(nodata, (list, tuple)):
        corners = [a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]]
        border = np.zeros(corners[0].shape, dtype=bool)
        # Each label compared as one nodata is: np.isin would take 64-bit labels through floats.
        counts = [np.logical_and.reduce([c != v for v in nodata] + [np.ones(c.shape, bool)]) for c in corners]
        for i, p in enumerate(corners):
            for j in range(i + 1, 4):
                border |= (p != corners[j]) & counts[i] & counts[j]
        return np.where(border, 255, 0).astype(np.uint8)
    corners = [a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]]
    border = np.zeros(corners[0].shape, dtype=bool)
    for i, p in enumerate(corners):
        for q in corners[i + 1 :]:
            differ = p != q
            if nodata is not None:
                differ &= (p != nodata) & (q != nodata)
            border |= differ
    return np.where(border, 255, 0).astype(np.uint8)



def expected_pairs(labels, nodata=None):
    """{(a, b): (edges, corners)} for every pair of different labels a < b that meet, neither of them nodata.

    nodata: None, one label, or a list of labels none of which meets anything.

    edges counts the pairs of pixels side by side or one above the other that hold a and b; corners
    the 2 x 2 blocks that hold both, each block counting each pair of its different labels once.
    Labels come back as Python ints, as the array holds them (uint64 ones too).
    """
    a = np.asarray(labels)
    if a.dtype == bool:
        a = a.astype(np.uint8)
    edges, corners = Counter(), Counter()
    ignored = [] if nodata is None else list(nodata) if isinstance(nodata, (list, tuple)) else [nodata]

    def counts(x):
        """Where x holds a label that meets, each compared as one nodata is."""
        keep = np.ones(x.shape, dtype=bool)
        for v in ignored:
            keep &= x != v
        return keep

    def tally(counter, p, q):
        keep = (p != q) & counts(p) & counts(q)
        for x, y in zip(p[keep].tolist(), q[keep].tolist()):
            counter[(x, y) if x < y else (y, x)] += 1

    tally(edges, a[:, :-1], a[:, 1:])
    tally(edges, a[:-1, :], a[1:, :])
    if a.shape[0] >= 2 and a.shape[1] >= 2:
        # Each block's four labels sorted: a label counts at its first place
        # only, so that a pair met twice within one block counts once.
        s = np.sort(np.stack([a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]]).reshape(4, -1), axis=0)
        first = np.ones(s.shape, dtype=bool)
        first[1:] = s[1:] != s[:-1]
        first &= counts(s)
        for i in range(4):
            for j in range(i + 1, 4):
                keep = first[i] & first[j]
                for x, y in zip(s[i][keep].tolist(), s[j][keep].tolist()):
                    corners[(x, y)] += 1
    return {k: (edges[k], corners[k]) for k in set(edges) | set(corners)}
