#!/usr/bin/env python3
"""Paints the brand mark at the icon sizes and writes them as one .ico of PNGs.

Usage: make_icon.py OUT.ico
The mark: a light rounded tile with the envelope symbol, drawn on a 1000-unit
design grid. Only the standard library is used, so the build needs no imaging
package.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SUBROWS = 5  # vertical samples per pixel; horizontal coverage is exact


def argb(value):
    return ((value >> 16) & 255, (value >> 8) & 255, value & 255, (value >> 24) & 255)


def quad(points, start, control, end, steps=16):
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        points.append((u * u * start[0] + 2 * u * t * control[0] + t * t * end[0],
                       u * u * start[1] + 2 * u * t * control[1] + t * t * end[1]))


def path(start, *segments):
    """Segments are ('L', P) lines or ('Q', C, P) quadratic curves."""
    points = [start]
    for segment in segments:
        if segment[0] == 'L':
            points.append(segment[1])
        else:
            quad(points, points[-1], segment[1], segment[2])
    return points


def rounded_rect(left, top, right, bottom, radius, steps=8):
    radius = min(radius, (right - left) / 2, (bottom - top) / 2)
    corners = ((right - radius, top + radius, -90), (right - radius, bottom - radius, 0),
               (left + radius, bottom - radius, 90), (left + radius, top + radius, 180))
    points = []
    for cx, cy, start in corners:
        for i in range(steps + 1):
            angle = math.radians(start + 90 * i / steps)
            points.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    return points


def circle(cx, cy, radius):
    return rounded_rect(cx - radius, cy - radius, cx + radius, cy + radius, radius)


def coverage(polygons, size):
    cov = [[0.0] * size for _ in range(size)]
    edges = []
    for polygon in polygons:
        for i, (x0, y0) in enumerate(polygon):
            x1, y1 = polygon[(i + 1) % len(polygon)]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    share = 1.0 / SUBROWS
    for py in range(size):
        row = cov[py]
        for s in range(SUBROWS):
            y = py + (s + 0.5) * share
            xs = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                        for x0, y0, x1, y1 in edges if (y0 <= y < y1) or (y1 <= y < y0))
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    row[ia] += (b - a) * share
                    continue
                row[ia] += (ia + 1 - a) * share
                for i in range(ia + 1, min(ib, size)):
                    row[i] += share
                if ib < size:
                    row[ib] += (b - ib) * share
    return cov


def gradient(start, end, colours):
    """A clamped linear gradient in design units with evenly spread stops."""
    dx, dy = end[0] - start[0], end[1] - start[1]
    length = dx * dx + dy * dy
    stops = [argb(c) for c in colours]

    def paint(x, y):
        t = min(max(((x - start[0]) * dx + (y - start[1]) * dy) / length, 0.0), 1.0)
        position = t * (len(stops) - 1)
        i = min(int(position), len(stops) - 2)
        f = position - i
        return tuple(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * f for k in range(4))
    return paint


def solid(colour):
    value = argb(colour)
    return lambda x, y: value


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied

    def fill(self, polygons, paint, to_device, to_design):
        cov = coverage([[to_device(p) for p in polygon] for polygon in polygons], self.size)
        for py, row in enumerate(cov):
            for px, c in enumerate(row):
                if c <= 0:
                    continue
                r, g, b, a = paint(*to_design(px + 0.5, py + 0.5))
                alpha = a / 255 * min(c, 1.0)
                pixel = self.pixels[py * self.size + px]
                keep = 1 - alpha
                pixel[0] = r / 255 * alpha + pixel[0] * keep
                pixel[1] = g / 255 * alpha + pixel[1] * keep
                pixel[2] = b / 255 * alpha + pixel[2] * keep
                pixel[3] = alpha + pixel[3] * keep

    def png(self):
        raw = bytearray()
        for py in range(self.size):
            raw.append(0)
            for px in range(self.size):
                r, g, b, a = self.pixels[py * self.size + px]
                if a <= 0:
                    raw += b'\0\0\0\0'
                    continue
                raw += bytes(min(255, round(v / a * 255)) for v in (r, g, b)) + bytes([min(255, round(a * 255))])

        def chunk(kind, data):
            return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
        header = struct.pack('>IIBBBBB', self.size, self.size, 8, 6, 0, 0, 0)  # 8-bit RGBA
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(bytes(raw), 9))
                + chunk(b'IEND', b''))


def mark(size):
    canvas = Canvas(size)
    identity = (lambda p: p, lambda x, y: (x, y))
    radius = 0.23 * size
    canvas.fill([rounded_rect(0, 0, size, size, radius)], solid(0xFF8EB9E7), *identity)
    canvas.fill([rounded_rect(1, 1, size - 1, size - 1, radius - 1)], solid(0xFFEDF6FF), *identity)

    unit = size / 1000

    def to_device(p):
        return ((1.2 * p[0] - 25) * unit, (1.2 * p[1] - 100) * unit)

    def to_design(x, y):
        return ((x / unit + 25) / 1.2, (y / unit + 100) / 1.2)

    def fill(polygons, paint):
        canvas.fill(polygons, paint, to_device, to_design)

    fill([rounded_rect(90, 344, 181, 365, 12), rounded_rect(115, 400, 191, 420, 10),
          rounded_rect(155, 460, 213, 479, 10), circle(77, 413, 13)],
         gradient((50, 370), (350, 370), (0xFF076FFE, 0xFF00D8FA)))
    fill([path((238, 296), ('L', (748, 296)), ('Q', (764, 298), (751, 322)), ('L', (524, 695)),
               ('Q', (495, 738), (471, 692)), ('L', (236, 319)), ('Q', (226, 302), (238, 296)))],
         gradient((230, 295), (770, 730), (0xFF04D1FB, 0xFF0774F9, 0xFF1234BA)))
    fill([[(246, 326), (494, 533), (490, 714)]], gradient((240, 320), (494, 715), (0xFF00C8FF, 0xFF057CF6)))
    fill([path((494, 533), ('L', (740, 324)), ('L', (513, 703)), ('Q', (499, 727), (490, 711)))],
         gradient((490, 321), (740, 714), (0xFF197DFB, 0xFF132AAA)))
    fill([path((251, 292), ('L', (732, 292)), ('Q', (749, 293), (743, 311)), ('L', (508, 512)),
               ('Q', (496, 522), (482, 511)), ('L', (244, 309)), ('Q', (239, 297), (251, 292)))],
         gradient((495, 291), (495, 515), (0xFFFFFFFF, 0xFFF6FBFF, 0xFFB1DDFB)))
    fill([rounded_rect(259 - 5.5, 292 - 5.5, 730 + 5.5, 292 + 5.5, 5.5)], solid(0xFF03C7FA))
    return canvas.png()


def ico(images):
    header = struct.pack('<HHH', 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b'', b''
    for size, png in images:
        dimension = 0 if size == 256 else size  # 0 stands for 256
        entries += struct.pack('<BBBBHHII', dimension, dimension, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], 'wb') as out:
        out.write(ico([(size, mark(size)) for size in SIZES]))


if __name__ == '__main__':
    main()
