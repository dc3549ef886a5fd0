"""The resolution carried between BMP (pixels per metre), PNG (pHYs) and
TIFF (resolution tags), read back from the bytes and tags themselves."""
import os
import struct
import subprocess

import pytest

Image = pytest.importorskip("PIL.Image")

PROGRAM = os.environ["VELDR_PROGRAM"]


def fixture(path, dpi):
    """A small palette image of three regions, with its resolution in dots per inch where dpi is given."""
    im = Image.new("L" if path.suffix == ".pgm" else "P", (6, 5))
    if im.mode == "P":
        im.putpalette([0, 0, 0, 255, 255, 255, 255, 0, 0] + [0] * (253 * 3))
    im.putdata([(x >= 3) + (y >= 3) for y in range(5) for x in range(6)])
    im.save(path, **({"dpi": dpi} if dpi else {}))
    if path.suffix == ".bmp" and not dpi:  # Pillow always says 96 dpi: none is zero
        data = bytearray(path.read_bytes())
        data[38:46] = bytes(8)
        path.write_bytes(bytes(data))
    return path


def bmp_resolution(data):
    across, down = struct.unpack_from("<ii", data, 38)
    return None if across <= 0 or down <= 0 else (float(across), float(down))


def png_resolution(data):
    at = 8
    while at < len(data):
        size, kind = struct.unpack_from(">I4s", data, at)
        if kind == b"pHYs":
            across, down, unit = struct.unpack_from(">IIB", data, at + 8)
            assert unit == 1  # per metre
            return float(across), float(down)
        at += 12 + size
    return None


def tiff_resolution(path):
    with Image.open(path) as im:
        tags = im.tag_v2
        if 282 not in tags:
            return None
        per_metre = {2: 100 / 2.54, 3: 100.0}[tags.get(296, 2)]
        return float(tags[282]) * per_metre, float(tags[283]) * per_metre


def resolution(path):
    """Pixels per metre along a row and down, as the file holds them; None where it holds none."""
    data = path.read_bytes()
    if path.suffix == ".bmp":
        return bmp_resolution(data)
    if path.suffix == ".png":
        return png_resolution(data)
    if path.suffix == ".tif":
        return tiff_resolution(path)
    return None


def bitmap_map_header(width, height):
    """A BMP map's 1078 bytes in front of its rows, as the bitmap rules give them field by field."""
    stride = (width + 3) // 4 * 4
    fields = struct.pack(
        "<2sIIIIiiHHIIiiII",
        b"BM", 1078 + stride * abs(height), 0, 1078,  # signature, file size, reserved, pixel offset
        40, width, height, 1, 8,  # info size, width, height, planes, bits a pixel
        0, 0, 0, 0, 0, 0,  # compression, image size, both resolutions, colours used and important
    )
    return fields + b"".join(bytes((255 - i, 255 - i, 255 - i, 0)) for i in range(256))


@pytest.mark.parametrize("source", [".bmp", ".png", ".tif"])
@pytest.mark.parametrize("target", [".png", ".tif"])
def test_resolution_travels(tmp_path, source, target):
    src = fixture(tmp_path / ("in" + source), (96, 150))
    dst = tmp_path / ("map" + target)
    subprocess.run([PROGRAM, str(src), str(dst)], check=True, capture_output=True)
    want, got = resolution(src), resolution(dst)
    assert want is not None and got is not None
    # PNG holds whole pixels per metre; TIFF a per-centimetre rational.
    assert got == pytest.approx(want, abs=0.51)
    assert got[0] != pytest.approx(got[1], abs=1)  # the two axes kept apart


@pytest.mark.parametrize("source", [".bmp", ".png", ".tif"])
@pytest.mark.parametrize("dpi", [(96, 150), None])
def test_a_bitmap_map_has_the_header_of_its_size_alone(tmp_path, source, dpi):
    src = fixture(tmp_path / ("in" + source), dpi)
    dst = tmp_path / "map.bmp"
    subprocess.run([PROGRAM, str(src), str(dst)], check=True, capture_output=True)
    # A bitmap's rows lie bottom first; PNG and TIFF rows come top first, a top-down map of negative height.
    height = 4 if source == ".bmp" else -4
    assert dst.read_bytes()[:1078] == bitmap_map_header(5, height)


@pytest.mark.parametrize("source", [".bmp", ".png", ".tif", ".pgm"])
@pytest.mark.parametrize("target", [".bmp", ".png", ".tif"])
def test_no_resolution_stays_none(tmp_path, source, target):
    src = fixture(tmp_path / ("in" + source), None)
    dst = tmp_path / ("map" + target)
    subprocess.run([PROGRAM, str(src), str(dst)], check=True, capture_output=True)
    assert resolution(src) is None
    assert resolution(dst) is None
