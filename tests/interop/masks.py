"""Label rasters of a few large blobs, written as real writers write them
(GDAL, Pillow), and the border map they must make, from the array that GDAL
or Pillow reads back.

Run as a script, it writes every fixture of a given side into a folder,
converts each with the program and checks its map:
    python3 masks.py PROGRAM FOLDER [SIDE [BLOBS]]"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))
from oracle import expected_map  # noqa: E402

BLOBS = 200


def blobs(width, height, count=BLOBS, seed=25):
    """Labels 1..count in ellipses on a background of 0, later ones over earlier ones."""
    rng = np.random.default_rng(seed)
    labels = np.zeros((height, width), dtype=np.uint8)
    for label in range(1, count + 1):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        rx = rng.uniform(0.0005, 0.005) * width + 1
        ry = rng.uniform(0.0005, 0.005) * height + 1
        x0, x1 = max(0, int(cx - rx)), min(width, int(cx + rx) + 1)
        y0, y1 = max(0, int(cy - ry)), min(height, int(cy + ry) + 1)
        if x0 >= x1 or y0 >= y1:
            continue
        ys = ((np.arange(y0, y1) - cy) / ry) ** 2
        xs = ((np.arange(x0, x1) - cx) / rx) ** 2
        inside = ys[:, None] + xs[None, :] <= 1.0
        labels[y0:y1, x0:x1][inside] = label
    return labels


def gdal_tiff(path, labels, options, nbits=None, driver="GTiff"):
    """labels as a one-band byte raster of GDAL's, through an in-memory copy for the COG driver."""
    from osgeo import gdal

    gdal.UseExceptions()
    height, width = labels.shape
    opts = list(options) + ([f"NBITS={nbits}"] if nbits else [])
    if driver == "GTiff":
        ds = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, gdal.GDT_Byte, opts)
        ds.GetRasterBand(1).WriteArray(labels)
        ds = None
        return path
    mem = gdal.GetDriverByName("MEM").Create("", width, height, 1, gdal.GDT_Byte)
    mem.GetRasterBand(1).WriteArray(labels)
    gdal.GetDriverByName(driver).CreateCopy(str(path), mem, options=opts)
    mem = None
    return path


def pillow_mask(path, labels, **save):
    """labels > 0 as Pillow's 1-bit image, saved as the suffix says."""
    from PIL import Image

    Image.MAX_IMAGE_PIXELS = None
    Image.fromarray(labels > 0).save(str(path), **save)
    return path


# name, suffix, writer: the masks real writers make, 8-bit labels and 1-bit masks
FIXTURES = [
    ("zstd_geotiff", ".tif", lambda p, a: gdal_tiff(p, a, ["COMPRESS=ZSTD", "TILED=YES"])),
    ("zstd_cog", ".tif", lambda p, a: gdal_tiff(p, a, ["COMPRESS=ZSTD"], driver="COG")),
    ("lerc_zstd_cog", ".tif", lambda p, a: gdal_tiff(p, a, ["COMPRESS=LERC_ZSTD"], driver="COG")),
    ("pillow_png_1bit", ".png", lambda p, a: pillow_mask(p, a)),
    ("pillow_group4", ".tif", lambda p, a: pillow_mask(p, a, compression="group4")),
    ("gdal_nbits1_deflate", ".tif", lambda p, a: gdal_tiff(p, (a > 0).astype(np.uint8), ["COMPRESS=DEFLATE"], nbits=1)),
    ("gdal_fax4", ".tif", lambda p, a: gdal_tiff(p, (a > 0).astype(np.uint8), ["COMPRESS=CCITTFAX4"], nbits=1)),
    ("gdal_png_1bit", ".png", lambda p, a: gdal_tiff(p, (a > 0).astype(np.uint8), [], nbits=1, driver="PNG")),
    ("gdal_nbits1_zstd", ".tif", lambda p, a: gdal_tiff(p, (a > 0).astype(np.uint8), ["COMPRESS=ZSTD"], nbits=1)),
    # a sparse mosaic: the tiles of background alone left out of the file
    ("sparse_deflate_tiles", ".tif", lambda p, a: gdal_tiff(p, a, ["COMPRESS=DEFLATE", "TILED=YES", "SPARSE_OK=TRUE"])),
]


def read_back(path):
    """The labels as GDAL reads them (TIFF), or Pillow (PNG)."""
    if str(path).endswith(".png"):
        from PIL import Image

        Image.MAX_IMAGE_PIXELS = None
        with Image.open(str(path)) as im:
            return np.asarray(im).astype(np.uint8)
    from osgeo import gdal

    gdal.UseExceptions()
    ds = gdal.Open(str(path))
    return ds.GetRasterBand(1).ReadAsArray()


def map_matches(map_path, labels, band=4096):
    """The map, read back by GDAL a band of rows at a time, is the 2 x 2 rule's: black where it holds."""
    from osgeo import gdal

    gdal.UseExceptions()
    ds = gdal.Open(str(map_path))
    rows, cols = labels.shape[0] - 1, labels.shape[1] - 1
    if (ds.RasterYSize, ds.RasterXSize) != (rows, cols):
        return False
    b = ds.GetRasterBand(1)
    for y in range(0, rows, band):
        n = min(band, rows - y)
        got = b.ReadAsArray(0, y, cols, n) != 0
        if not np.array_equal(got, expected_map(labels[y : y + n + 1]) != 0):
            return False
    return True


def pixels_a_byte(path, labels):
    return labels.size / os.path.getsize(path)


def png_declaring(path, rows):
    """The PNG at path with its header declaring rows rows, its checksum made right."""
    import struct
    import zlib

    data = bytearray(open(path, "rb").read())
    assert data[12:16] == b"IHDR"
    data[20:24] = struct.pack(">I", rows)
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(data[12:29])))
    open(path, "wb").write(data)


def main(argv):
    program, folder = argv[1], argv[2]
    side = int(argv[3]) if len(argv) > 3 else 20000
    count = int(argv[4]) if len(argv) > 4 else BLOBS
    os.makedirs(folder, exist_ok=True)
    labels = blobs(side, side, count)
    failed = 0
    for name, suffix, write in FIXTURES:
        path = os.path.join(folder, name + suffix)
        write(path, labels)
        back = read_back(path)
        out = os.path.join(folder, name + "_map.tif")
        run = subprocess.run([program, "--bits", "1", path, out], capture_output=True, text=True)
        exact = run.returncode == 0 and map_matches(out, back)
        failed += not exact
        print(f"{name:26} {os.path.getsize(path):>10} bytes {pixels_a_byte(path, back):>9.0f} px/byte "
              f"status {run.returncode} {'exact' if exact else 'WRONG ' + (run.stdout + run.stderr).strip()}", flush=True)
        if os.path.exists(out):
            os.remove(out)
        os.remove(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
