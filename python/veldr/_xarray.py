"""The border map of an xarray DataArray of labels, as a DataArray on the labels' corners.

Map pixel (i, j) lies on the corner that labels (i, j) to (i + 1, j + 1)
share, so each of its coordinates is the midpoint of two of the labels'
along every mapped dimension, and a grid mapping's transform (rioxarray's
GeoTransform) moves by half a pixel, as the program's map of a GeoTIFF does.
"""
import operator
import sys

import numpy as np

from . import _dask, _veldr

# attrs that describe the labels' values, which the map's 0 and 255 are not;
# every other attr (a title, a history, the grid mapping's name) still holds.
VALUE_ATTRS = {
    "_FillValue", "missing_value", "nodata", "scale_factor", "add_offset", "units", "valid_range",
    "valid_min", "valid_max", "actual_range", "flag_values", "flag_meanings", "flag_masks",
    "long_name", "standard_name", "description",
}


def kept_attrs(attrs):
    return {k: v for k, v in attrs.items() if k not in VALUE_ATTRS and not k.startswith("STATISTICS_")}


def mapped_dims(labels):
    """The dims the map is made over: every one, but a leading band of one band."""
    if labels.ndim == 3 and labels.dims[0] == "band":
        if labels.sizes["band"] != 1:
            raise ValueError(
                f"border_map takes a DataArray of one band, not {labels.sizes['band']}: "
                "pick one with .isel(band=[i])"
            )
        return labels.dims[1:]
    return labels.dims


def colour_dim(labels, channels):
    """The dim that holds each pixel's colour, where channels names one (an axis, as for numpy's labels)."""
    if channels is None:
        return None
    try:
        return labels.dims[operator.index(channels)]
    except (TypeError, IndexError):
        return None  # no axis of these labels: the extension refuses it with its message


def midpoints(values, axes):
    """The midpoints of neighbouring values along each of axes: one fewer along each."""
    for axis in axes:
        n = values.shape[axis]
        low = values[(slice(None),) * axis + (slice(0, max(0, n - 1)),)]
        high = values[(slice(None),) * axis + (slice(1, n),)]
        values = low + (high - low) / 2
    return values


def corner_coords(labels, mapped, colour=None):
    """The labels' coordinates on the map's corners; one that cannot be halved (text, say) is left out, and
    so is one along the colour's dim (band 1, 2, 3), which no pixel of the map has."""
    coords = {}
    for name, coord in labels.coords.items():
        axes = [i for i, d in enumerate(coord.dims) if d in mapped]
        if colour in coord.dims:
            continue
        if not axes:
            coords[name] = coord.variable
        elif np.issubdtype(coord.dtype, np.number) or np.issubdtype(coord.dtype, np.datetime64):
            coords[name] = (coord.dims, midpoints(coord.data, axes), coord.attrs)
    return coords


def shifted_geotransform(text):
    """A GDAL GeoTransform (as rioxarray writes it) moved to the corner of the first four pixels."""
    x0, a, b, y0, d, e = (float(v) for v in text.split())
    return " ".join(str(v) for v in (x0 + (a + b) / 2, a, b, y0 + (d + e) / 2, d, e))


def shift_grid_mapping(coords, labels):
    name = labels.attrs.get("grid_mapping", labels.encoding.get("grid_mapping", "spatial_ref"))
    if name in coords and "GeoTransform" in labels.coords[name].attrs:
        variable = labels.coords[name].variable.copy(deep=False)
        variable.attrs = dict(variable.attrs, GeoTransform=shifted_geotransform(variable.attrs["GeoTransform"]))
        coords[name] = variable


def border_map(labels, *, out=None, **keywords):
    import xarray as xr

    if out is not None:
        raise ValueError("out takes no map of a DataArray: the map is a DataArray of its own")
    colour = colour_dim(labels, keywords.get("channels"))
    mapped = mapped_dims(labels) if colour is None else tuple(d for d in labels.dims if d != colour)
    axes = tuple(labels.dims.index(d) for d in mapped)
    data = labels.data
    chunked = sys.modules.get("dask.array")  # dask-backed data means dask is there; without it, none is
    if chunked is not None and isinstance(data, chunked.Array):
        borders = _dask.border_map(data, None if colour else axes, **keywords)
    elif colour is not None or len(axes) == labels.ndim:
        borders = _veldr.border_map(np.asarray(data), **keywords)
    else:
        borders = _dask.map_block(np.asarray(data), axes, **keywords)
    coords = corner_coords(labels, mapped, colour)
    shift_grid_mapping(coords, labels)
    dims = labels.dims if colour is None else mapped
    return xr.DataArray(borders, dims=dims, coords=coords, attrs=kept_attrs(labels.attrs), name=labels.name)
