"""The border map of an xarray DataArray of labels, as a DataArray on the labels' corners.

Map pixel (i, j) lies on the corner that labels (i, j) to (i + 1, j + 1)
share, so each of its coordinates is the midpoint of two of the labels'
along every mapped dimension, and a grid mapping's transform (rioxarray's
GeoTransform) moves by half a pixel, as the program's map of a GeoTIFF does.
"""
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


def midpoints(values, axes):
    """The midpoints of neighbouring values along each of axes: one fewer along each."""
    for axis in axes:
        n = values.shape[axis]
        low = values[(slice(None),) * axis + (slice(0, max(0, n - 1)),)]
        high = values[(slice(None),) * axis + (slice(1, n),)]
        values = low + (high - low) / 2
    return values


def corner_coords(labels, mapped):
    """The labels' coordinates on the map's corners; one that cannot be halved (text, say) is left out."""
    coords = {}
    for name, coord in labels.coords.items():
        axes = [i for i, d in enumerate(coord.dims) if d in mapped]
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
    mapped = mapped_dims(labels)
    axes = tuple(labels.dims.index(d) for d in mapped)
    data = labels.data
    chunked = sys.modules.get("dask.array")  # dask-backed data means dask is there; without it, none is
    if chunked is not None and isinstance(data, chunked.Array):
        borders = _dask.border_map(data, axes, **keywords)
    elif len(axes) == labels.ndim:
        borders = _veldr.border_map(np.asarray(data), **keywords)
    else:
        borders = _dask.map_block(np.asarray(data), axes, **keywords)
    coords = corner_coords(labels, mapped)
    shift_grid_mapping(coords, labels)
    return xr.DataArray(borders, dims=labels.dims, coords=coords, attrs=kept_attrs(labels.attrs), name=labels.name)
