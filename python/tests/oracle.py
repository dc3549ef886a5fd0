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
    return _map_of_blocks([a[:-1, :-1], a[:-1, 1:], a[1:, :-1], a[1:, 1:]], nodata)


def expected_volume_map(labels, nodata=None):
    """255 where a 2 x 2 x 2 block holds two different labels neither of which is nodata, 0 elsewhere.

    labels: a 3-D array of any integer dtype, slices first; the map is one smaller each way.
    """
    a = np.asarray(labels)
    d, h, w = (n - 1 for n in a.shape)
    return _map_of_blocks([a[i : i + d, j : j + h, k : k + w] for i in (0, 1) for j in (0, 1) for k in (0, 1)], nodata)


def _map_of_blocks(corners, nodata):
    """255 where any two of a block's corners (arrays of one shape, a corner each) differ, neither nodata."""
    border = np.zeros(corners[0].shape, dtype=bool)
    for i, p in enumerate(corners):
        for q in corners[i + 1 :]:
            differ = p != q
            if nodata is not None:
                differ &= (p != nodata) & (q != nodata)
            border |= differ
    return np.where(border, 255, 0).astype(np.uint8)
