"""The map, and the pairs of labels that meet, that labels must give, read plainly with numpy and nothing
of veldr's: what every Python test checks a map or a table against.

    from oracle import expected_map, expected_volume_map, expected_pairs
"""
from collections import Counter

import numpy as np


def expected_map(labels, nodata=None):
    """255 where a 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 2-D array (or nested lists) of any integer or bool dtype; the map is one smaller each way.
    nodata: None, one label, or a list of labels none of which draws a border.
    """
    a = np.asarray(labels)
    return _map_of_corners([a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]], nodata)


def _map_of_corners(corners, nodata):
    """255 where some pair of the blocks' corners differs and neither is nodata (one label or a list of
    them): every pair compared."""
    ignored = [] if nodata is None else list(nodata) if isinstance(nodata, (list, tuple)) else [nodata]
    # Each label compared as one nodata is: np.isin would take 64-bit labels through floats.
    counts = [np.logical_and.reduce([c != v for v in ignored] + [np.ones(c.shape, bool)]) for c in corners]
    border = np.zeros(corners[0].shape, dtype=bool)
    for i, p in enumerate(corners):
        for j in range(i + 1, len(corners)):
            border |= (p != corners[j]) & counts[i] & counts[j]
    return np.where(border, 255, 0).astype(np.uint8)


def expected_volume_map(labels, nodata=None):
    """255 where a 2 x 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 3-D array of any integer or bool dtype, d x h x w; the map is (d - 1, h - 1, w - 1).
    nodata: None, one label, or a list of labels none of which draws a border. All 28 pairs of each block's eight corners are compared.
    """
    a = np.asarray(labels)
    d, h, w = a.shape
    corners = [a[k : k + d - 1, i : i + h - 1, j : j + w - 1] for k in (0, 1) for i in (0, 1) for j in (0, 1)]
    return _map_of_corners(corners, nodata)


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
