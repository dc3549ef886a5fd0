#!/usr/bin/env python3
"""render_png.py IN.bmp OUT.png [SCALE]: draws an 8-bit bitmap as a PNG.

Used only to make the pictures in the README; reads uncompressed 8-bit files
with a 40-byte header, which is what make_example and veldr write.
"""
import struct
import sys
import zlib


def read_bmp(path):
    data = open(path, "rb").read()
    start, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    palette = [data[54 + 4 * i: 57 + 4 * i][::-1] for i in range(256)]  # BGR0 to RGB
    stride = (width + 3) // 4 * 4
    rows = [data[start + r * stride: start + r * stride + width] for r in range(abs(height))]
    if height > 0:
        rows.reverse()  # stored bottom row first
    return width, rows, palette


def write_png(path, width, rows, palette, scale):
    raw = bytearray()
    for row in rows:
        line = b"".join(palette[i] * scale for i in row)
        for _ in range(scale):
            raw += b"\0" + line

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width * scale, len(rows) * scale, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                + chunk(b"IEND", b""))


if __name__ == "__main__":
    width, rows, palette = read_bmp(sys.argv[1])
    write_png(sys.argv[2], width, rows, palette, int(sys.argv[3]) if len(sys.argv) > 3 else 1)
