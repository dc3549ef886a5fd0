"""The map that labels must give, read plainly with numpy and nothing of veldr's:
what every Python test checks a map against.

    from oracle import expected_map
"""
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
