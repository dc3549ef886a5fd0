"""Border maps of label images.

A border map has one pixel for every 2 x 2 block of an image's labels:
0 where the four carry one label, 255 where they do not.
"""
import os
import sys
from typing import Any, Optional, Union

from . import _veldr
from ._veldr import *  # noqa: F401,F403 (every class and function of the extension, as veldr.NAME)
from ._veldr import __version__  # noqa: F401

__all__ = [name for name in vars(_veldr) if not name.startswith("_")]  # border_map is this package's, below

# The extension's classes are known by the package's name, as its exceptions
# already are, so that a pickle or a repr names what users import.
Outcome.__module__ = "veldr"  # noqa: F405


def _is_instance(value, module, name):
    """Whether value is module.name, without importing a module the caller has not (nor made such a value)."""
    imported = sys.modules.get(module)
    return imported is not None and isinstance(value, getattr(imported, name))


def border_map(labels: Any, *, nodata: Any = None, out: Any = None, **keywords: Any) -> Any:
    if _is_instance(labels, "xarray", "DataArray"):
        from . import _xarray

        return _xarray.border_map(labels, nodata=nodata, out=out, **keywords)
    if _is_instance(labels, "dask.array", "Array"):
        from . import _dask

        return _dask.border_map(labels, nodata=nodata, out=out, **keywords)
    return _veldr.border_map(labels, nodata=nodata, out=out, **keywords)


border_map.__doc__ = _veldr.border_map.__doc__ + """

A dask array of labels gives a lazy dask array: its map, chunk by chunk,
each chunk's interior as it is read and its last row and column (of a
volume, its last plane along each axis) from the first ones of its
neighbours below and to the right, the same bytes whatever the chunks; the
map's chunks are the labels' with the last of each axis one smaller. out is refused there (ValueError): store the map with
dask.array.store or to_zarr. A task of it is a function of this package,
which a process cluster can pickle. Each chunk is mapped on its task's own
thread (threads=1), as the scheduler runs tasks side by side already,
unless threads= is given.

An xarray DataArray of dims (y, x), or (band, y, x) with one band, gives a
DataArray: the map's coordinates are the midpoints of the labels' (half a
pixel off, as the program's georeferencing of the map is), attrs that still
hold are kept, and a rioxarray grid mapping's transform is shifted by half a
pixel with its CRS kept. Lazy where the DataArray is dask-backed."""


def ome_zarr_border_labels(
    image: Union[str, "os.PathLike[str]", Any],
    name: str,
    *,
    borders: Optional[str] = None,
    nodata: Any = None,
    overwrite: bool = False,
) -> str:
    """Writes the border map of the OME-Zarr label image labels/NAME of image beside it, as
    labels/BORDERS (NAME_borders unless given), and returns BORDERS.

    image is the OME-Zarr image group: a path, a store, or a zarr group.
    Each resolution level's map is made from that level's labels, over the
    space axes longer than one pixel (each time point and channel on its
    own), lazily with dask on whatever scheduler is current (a
    dask.distributed Client's, where one is); its chunks are the labels'.
    The new group is a label image (OME-NGFF 0.4): multiscales with the
    labels' axes and paths, each level's scale and its translation moved by
    half that level's pixel on the mapped axes (map pixel i lies between
    labels i and i + 1), image-label metadata with 0 drawn transparent and
    255 white, and listed in labels/.zattrs "labels". nodata is as for
    border_map. Raises ValueError where labels/NAME is missing or has no
    multiscales, FileExistsError where labels/BORDERS exists unless overwrite.
    """
    from . import _ome_zarr

    return _ome_zarr.ome_zarr_border_labels(image, name, borders=borders, nodata=nodata, overwrite=overwrite)


__all__.append("ome_zarr_border_labels")
