"""Border maps of label images."""
import enum
import os
from typing import Callable, Literal, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Name = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class Outcome(enum.Enum):
    converted: int
    not_bmp: int
    not_256_colour: int
    unsupported_header: int
    unsupported_compression: int
    rle_top_down: int
    bad_pixel_offset: int
    zero_width: int
    width_too_large: int
    zero_height: int
    truncated: int
    too_large: int
    too_wide: int
    out_of_memory: int
    cannot_open_input: int
    same_file: int
    output_refused: int
    write_failed: int
    read_failed: int
    short_input: int
    damaged_rle: int
    png_unsupported_colour: int
    png_unsupported_depth: int
    png_bad_header: int
    png_interlaced_too_large: int
    png_cut_short: int
    png_bad_checksum: int
    png_damaged: int
    png_text_too_large: int
    png_too_many_chunks: int
    too_large_compressed: int
    empty_map: int
    format_unavailable: int
    tiff_bad_header: int
    tiff_unsupported_pixels: int
    tiff_float_samples: int
    tiff_unsupported_compression: int
    tiff_unsupported_orientation: int
    tiff_bands_too_large: int
    tiff_damaged: int
    tiff_needs_file: int
    tiff_output_needs_file: int
    tiff_compression_not_read: int
    too_large_to_turn: int
    format_not_written: int
    gif_not_read: int
    jpeg_not_read: int
    webp_not_read: int
    jpeg2000_not_read: int
    exr_not_read: int
    nodata_out_of_range: int
    nodata_not_declared: int
    stack_needs_page: int
    no_such_page: int
    stack_not_cloud_optimized: int
    interrupted: int
    pgm_bad_header: int
    map_bits_not_written: int
    tiles_not_written: int
    bigtiff_not_written: int
    cog_not_written: int
    output_closed: int
    temporary_failed: int
    too_large_packed: int
    png_too_long: int
    tiles_too_large: int
    vector_output_needs_file: int
    zarr_not_read: int
    npy_not_read: int
    geopackage_not_read: int
    hdf5_not_read: int
    nrrd_not_read: int
    volume_not_written: int
    volume_pages_differ: int
    volume_options_conflict: int
    volume_not_cloud_optimized: int
    volume_bottom_up: int
    gdal_not_loaded: int

class Error(Exception):
    """A conversion failed. str() is the program's message (where the system
    refused a file, then its reason); outcome says which failure."""
    outcome: Outcome

class InputError(Error):
    """The input cannot be opened or read."""

class FormatError(Error):
    """The input is not an image that is read, or its header is refused."""

class DamagedError(Error):
    """The input's data is damaged or cut short."""

class OutputError(Error):
    """The output cannot be opened, written or put in place."""

class OutOfMemoryError(Error, MemoryError):
    """The run's buffers could not be had."""

# The system refused to open, read, write or put in place the input or the
# output: an OSError of the class its errno calls for, as open() raises, and
# the veldr class of the outcome. str() is the program's message, then the
# system's reason.
class InputFileNotFoundError(InputError, FileNotFoundError): ...
class InputPermissionError(InputError, PermissionError): ...
class InputIsADirectoryError(InputError, IsADirectoryError): ...
class InputNotADirectoryError(InputError, NotADirectoryError): ...
class InputFileExistsError(InputError, FileExistsError): ...
class InputOSError(InputError, OSError): ...
class OutputFileNotFoundError(OutputError, FileNotFoundError): ...
class OutputPermissionError(OutputError, PermissionError): ...
class OutputIsADirectoryError(OutputError, IsADirectoryError): ...
class OutputNotADirectoryError(OutputError, NotADirectoryError): ...
class OutputFileExistsError(OutputError, FileExistsError): ...
class OutputOSError(OutputError, OSError): ...

class DamagedDataWarning(UserWarning):
    """The output is complete, but the input was damaged or ended early."""

def border_map(
    labels: npt.NDArray[Union[np.integer, np.bool_]],
    *,
    nodata: Union[int, Sequence[int], None] = None,
    out: Optional[npt.NDArray[np.uint8]] = None,
    channels: Optional[int] = None,
    threads: Optional[int] = None,
) -> npt.NDArray[np.uint8]:
    """The border map of a 2-D array of integer (or bool) labels, h x w: a
    uint8 array of shape (h - 1, w - 1), 0 where the 2 x 2 block is one label,
    255 otherwise; of a 3-D array, d x h x w, the volume's map of shape
    (d - 1, h - 1, w - 1), 0 where the 2 x 2 x 2 block is one label. nodata,
    where given, draws no border: an integer as convert() takes one (int,
    numpy integer, bool as 0 or 1), or a sequence of them none of which
    draws one, TypeError for anything else; out, where given, takes the map.
    Any strides and byte orders work; runs without the GIL. channels, where
    given, is the axis of a 3-D uint8 array that holds each pixel's 1 to 4
    samples (-1 for an h x w x 3 RGB or h x w x 4 RGBA array): each colour
    is then one label, packed as 0xRRGGBB (0xRRGGBBAA), the value nodata
    takes for it. threads, where given, is the most threads the map takes,
    the caller's among them (1: the caller's alone; 0 or None: the CPUs the
    process may use), at most 1024."""

def adjacency(
    labels: npt.NDArray[Union[np.integer, np.bool_]],
    *,
    nodata: Union[int, Sequence[int], None] = None,
    threads: Optional[int] = None,
) -> npt.NDArray[np.void]:
    """Which labels of a 2-D array of integer (or bool) labels meet: a
    structured array of fields a, b (int64, a < b), edges and corners
    (uint64), one record a pair, sorted by (a, b). edges: the pixel edges the
    two share (4-connected contact length); corners: the 2 x 2 blocks that
    hold both. nodata, where given, meets nothing (a sequence of them: none
    of them meets anything). Any strides and byte
    orders work; runs without the GIL; the same as the program's CSV table.
    threads, where given, caps the threads it takes, as for border_map."""


def convert(
    input: _Name,
    output: _Name,
    progress: Optional[Callable[[int, int], object]] = None,
    nodata: Union[int, Literal["auto"], Sequence[Union[int, Literal["auto"]]], None] = None,
    page: Optional[int] = None,
    georef: bool = True,
    *,
    bits: int = 8,
    tiles: int = 0,
    bigtiff: bool = False,
    cog: bool = False,
    format: Optional[str] = None,
    volume: bool = False,
    slices: bool = False,
) -> None:
    """Converts the image file named input to its border map, the file named
    output (or to the table of which labels meet, for a .csv output, as
    adjacency() gives it), as the veldr program does; raises a veldr.Error subclass carrying
    the program's message (an OSError too, FileNotFoundError say, where the
    system refused a file), warns with veldr.DamagedDataWarning when the output
    is complete but the input was damaged or ended early. progress(rows_done,
    rows) is called after every block of rows; an exception it raises, or
    KeyboardInterrupt, stops the run and leaves no output. nodata, where
    given, is the label that draws no border ('auto': the one the input
    declares), or a sequence of them, none of which draws one, as the
    program's --nodata 0,1,255 takes them; page picks one page of a multi-page TIFF, from 1; georef=False
    leaves the input's georeferencing (a GeoTIFF's, or a world file's beside
    it) behind. bits=1 writes a bilevel map
    (TIFF, PNG); tiles, bigtiff and cog lay a TIFF map out in tiles of that
    side, as a BigTIFF, or cloud-optimized with overviews; format ('png',
    'tif', ...) names the map's format whatever output's name. volume=True
    reads a stack whose pages share size and sample type as one volume, each
    map voxel from a 2 x 2 x 2 block; slices=True converts a volume slice by
    slice. Every value is checked as the program checks it, with the same
    refusal."""
