#!/usr/bin/env python3
"""render_arcs.py LABELS.bmp ARCS.gpkg OUT.png [SCALE]: draws the arcs over the class map.

Used only to make the README's picture of the borders as lines:

    build/release/veldr examples/map.bmp /tmp/map-arcs.gpkg
    python3 docs/render_arcs.py examples/map.bmp /tmp/map-arcs.gpkg docs/map-arcs.png 3

The labels are drawn in their palette's colours, lightened so the lines
show; each arc is a dark line along the pixel edges, its ends (the nodes)
marked in red, the vertices of closed arcs in none. Needs Pillow and GDAL's
Python bindings.
"""
import sys

from osgeo import ogr
from PIL import Image, ImageDraw


def main():
    labels, arcs, out = sys.argv[1:4]
    scale = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    picture = Image.open(labels).convert("RGB")
    picture = Image.blend(picture, Image.new("RGB", picture.size, "white"), 0.45)
    picture = picture.resize((picture.width * scale, picture.height * scale), Image.NEAREST)
    # Room for the frame's lines, which lie on the picture's outer edges.
    canvas = Image.new("RGB", (picture.width + 4, picture.height + 4), "white")
    canvas.paste(picture, (2, 2))
    draw = ImageDraw.Draw(canvas)
    ends = []
    dataset = ogr.Open(arcs)  # held while its layer is read
    for feature in dataset.GetLayer(0):
        line = feature.GetGeometryRef()
        points = [(2 + line.GetX(i) * scale, 2 + line.GetY(i) * scale) for i in range(line.GetPointCount())]
        draw.line(points, fill=(30, 30, 60), width=2)
        if points[0] != points[-1]:
            ends += [points[0], points[-1]]
    for x, y in ends:
        draw.ellipse((x - 3, y - 3, x + 3, y + 3), fill=(210, 30, 30))
    canvas.save(out, optimize=True)


if __name__ == "__main__":
    main()
