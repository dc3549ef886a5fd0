"""The map that labels must give, read plainly with numpy and nothing of veldr's:
what every Python test checks a map against.

    from oracle import expected_map
"""
import numpy as np


def expected_map(labels, nodata=None):
    """255 where a 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 2-D array (or nested lists) of any integer or bool dtype; the map is one smaller each way.
    """
    a = np.asarray(labels)
    return _map_of_corners([a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]], nodata)


def _map_of_corners(corners, nodata):
    """255 where some pair of the blocks' corners differs and neither is nodata: every pair compared."""
    border = np.zeros(corners[0].shape, dtype=bool)
    for i, p in enumerate(corners):
        for q in corners[i + 1 :]:
            differ = p != q
            if nodata is not None:
                differ &= (p != nodata) & (q != nodata)
            border |= differ
    return np.where(border, 255, 0).astype(np.uint8)


def expected_volume_map(labels, nodata=None):
    """255 where a 2 x 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 3-D array of any integer or bool dtype, d x h x w; the map is (d - 1, h - 1, w - 1).
    All 28 pairs of each block's eight corners are compared.
    """
    a = np.asarray(labels)
    d, h, w = a.shape
    corners = [a[k : k + d - 1, i : i + h - 1, j : j + w - 1] for k in (0, 1) for i in (0, 1) for j in (0, 1)]
    return _map_of_corners(corners, nodata)
