#!/usr/bin/env python3
"""Draws the About box's turning logo at build time: a cartoon fish on a diamond, seen from twelve
angles a twelfth of a turn apart, written as 256-colour RLE8 bitmaps with the resource script that
links them into the DLL, so that no picture from elsewhere ever enters the repository.

    makelogo.py DIR
        writes frame00.bmp ... frame11.bmp, logo.rc (frame k is bitmap resource 115 + k) and
        logo-frames.png, a contact sheet of the twelve frames enlarged for people to look at.

The fish is a small scene of solids (an ellipsoid body, thin slabs for the fins, spheres for the
eyes) turned about the vertical axis and cast onto the picture with parallel rays, one through
the centre of each pixel, with cel shading in a few palette colours and a dark outline. Frame 0
shows its left flank with the head to the left, frame 3 its face, frame 6 its right flank and
frame 9 its tail. The output is the same byte for byte on every run.
"""
import argparse
import math
import os
import struct
import sys
import zlib

SIZE = 63
CENTRE = SIZE // 2
FRAMES = 12
FIRST_RESOURCE_ID = 115

# The diamond touches the middle of each edge of the picture. Its outermost rings are a frame
# drawn round it; the fish stays well inside them.
DIAMOND_RADIUS = CENTRE
BORDER_RINGS = 2


class Palette:
    """Hands out palette indices in order; a colour added twice gets two entries, so that every
    part of the picture keeps an index of its own."""

    def __init__(self):
        self.colours = []

    def add(self, rgb):
        self.colours.append(tuple(max(0, min(255, round(c))) for c in rgb))
        return len(self.colours) - 1

    def entries(self):
        # The unused entries stay black: the bitmap still carries a full table of 256.
        return self.colours + [(0, 0, 0)] * (256 - len(self.colours))


# Colours. Index 0 lies outside the diamond, in the corners: a light grey near that of a dialog.
palette = Palette()
OUTSIDE = palette.add((240, 240, 240))
BORDER = [palette.add((18, 40, 92)), palette.add((214, 236, 250))]
WATER_TOP, WATER_BOTTOM = (120, 200, 238), (24, 86, 168)
WATER_STEPS = 21
WATER = [palette.add([t + (b - t) * k / (WATER_STEPS - 1) for t, b in zip(WATER_TOP, WATER_BOTTOM)])
         for k in range(WATER_STEPS)]

# Cel shading: each material in shadow, half light and full light.
SHADES = (0.66, 0.86, 1.0)
MATERIAL_COLOURS = {
    "body": (255, 128, 24),
    "stripe": (250, 250, 244),
    "seam": (34, 30, 34),
    "fin": (242, 96, 26),
    "fin-edge": (40, 30, 34),
    "eye": (255, 255, 255),
    "pupil": (16, 16, 24),
    "mouth": (150, 36, 24),
}
MATERIALS = {name: [palette.add([c * s for c in rgb]) for s in SHADES]
             for name, rgb in MATERIAL_COLOURS.items()}
HIGHLIGHT = palette.add((255, 248, 228))
OUTLINE = palette.add((28, 16, 20))


def _sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def _along(point, direction, t):
    return tuple(p + t * d for p, d in zip(point, direction))


def _dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def _cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def _normalised(v):
    n = math.sqrt(_dot(v, v))
    return tuple(c / n for c in v)


# Light from the upper left, in front of the picture; the viewer looks along -z. A surface
# facing halfway between the two shows the light's highlight.
LIGHT = _normalised((-0.5, 0.62, 0.6))
HALF_VECTOR = _normalised((LIGHT[0], LIGHT[1], LIGHT[2] + 1.0))


class Ellipsoid:
    """A solid ellipsoid about its own orthonormal axes. Its material is a name, or a function
    of the hit point in the ellipsoid's unit-sphere coordinates."""

    def __init__(self, centre, radii, material, glossy=True, axes=((1, 0, 0), (0, 1, 0), (0, 0, 1))):
        self.centre, self.radii, self.material, self.glossy, self.axes = centre, radii, material, glossy, axes

    def unit(self, v, offset=True):
        rel = _sub(v, self.centre) if offset else v
        return [_dot(rel, e) / r for e, r in zip(self.axes, self.radii)]

    def hit(self, origin, direction):
        o, d = self.unit(origin), self.unit(direction, offset=False)
        a, b, c = _dot(d, d), 2.0 * _dot(o, d), _dot(o, o) - 1.0
        disc = b * b - 4.0 * a * c
        if disc < 0.0:
            return None
        t = (-b - math.sqrt(disc)) / (2.0 * a)
        if t <= 0.0:
            return None
        local = self.unit(_along(origin, direction, t))
        normal = _normalised([sum(e[k] * q / r for e, q, r in zip(self.axes, local, self.radii))
                              for k in range(3)])
        material = self.material(local) if callable(self.material) else self.material
        return t, material, normal, self.glossy


def _polygon_spans(polygon, y):
    """The x intervals where the horizontal line at y crosses the inside of the polygon."""
    xs = []
    for (x0, y0), (x1, y1) in zip(polygon, polygon[1:] + polygon[:1]):
        if (y0 <= y < y1) or (y1 <= y < y0):
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    xs.sort()
    return list(zip(xs[0::2], xs[1::2]))


class Fin:
    """A fin in the fish's middle plane z = 0: a polygon thickened to a thin slab, so that it
    still shows as a line when seen edge on. Every ray is horizontal, so within the fin's
    height it meets a few boxes in the x-z plane. The material is a function of x and y."""

    HALF_THICKNESS = 0.55

    def __init__(self, polygon, material):
        self.polygon, self.material = polygon, material

    def hit(self, origin, direction):
        best = None
        for x0, x1 in _polygon_spans(self.polygon, origin[1]):
            enter, leave = 0.0, math.inf
            for o, d, lo, hi in ((origin[0], direction[0], x0, x1),
                                 (origin[2], direction[2], -self.HALF_THICKNESS, self.HALF_THICKNESS)):
                if abs(d) < 1e-12:
                    if not lo <= o <= hi:
                        enter, leave = 1.0, 0.0
                    continue
                t0, t1 = sorted(((lo - o) / d, (hi - o) / d))
                enter, leave = max(enter, t0), min(leave, t1)
            if enter <= leave and (best is None or enter < best):
                best = enter
        if best is None:
            return None
        p = _along(origin, direction, best)
        # Both faces look the same: the fin is lit on the face turned to the viewer.
        normal = (0.0, 0.0, 1.0 if direction[2] <= 0.0 else -1.0)
        return best, self.material(p[0], p[1]), normal, False


# The fish, in pixels, in its own frame: head towards -x, back towards +y, flanks towards +z
# (the left one) and -z. It turns about the y axis through the origin, which sits between the
# middle of its body and its tail, so that it stays centred in every view.
BX, BY = -4.0, -1.0
A, B, C = 13.0, 8.6, 6.0


def body_material(local):
    """Two white bands with dark seams across the orange body, bowed towards the tail, and a
    mouth at the tip of the nose."""
    u, v = local[0], local[1]
    if u < -0.93 and -0.42 < v < -0.04:
        return "mouth"
    bowed = u - 0.22 * v * v
    for start, end in ((-0.26, -0.06), (0.24, 0.42)):
        if start - 0.07 <= bowed <= end + 0.07:
            return "stripe" if start <= bowed <= end else "seam"
    return "body"


def _surface_point(u, v, side):
    """The point of the body's surface at fractions u (along) and v (up) of its half-axes, and
    the surface's outward normal there."""
    w = side * math.sqrt(max(0.0, 1.0 - u * u - v * v))
    return (BX + u * A, BY + v * B, w * C), _normalised((u / A, v / B, w / C))


def _eye(side):
    """An eye on the flank near the head, its pupil turned a little forward."""
    centre, normal = _surface_point(-0.64, 0.3, side)
    radius, pupil_radius = 2.7, 1.5
    look = _normalised((normal[0] + 0.2, normal[1] - 0.1, normal[2]))
    pupil = _along(centre, look, radius - 0.55 * pupil_radius)
    # A slightly larger dark ball behind the white one draws a rim round the eye.
    return [Ellipsoid(centre, (radius,) * 3, "eye"), Ellipsoid(pupil, (pupil_radius,) * 3, "pupil"),
            Ellipsoid(_along(centre, normal, -0.9), (radius + 0.5,) * 3, "seam", glossy=False)]


def _pectoral_fin(side):
    """A flat paddle behind the gills, swept back and held away from the flank."""
    root, _ = _surface_point(-0.28, -0.32, side)
    length, width, thickness = 3.6, 1.9, 0.5
    along = _normalised((0.95, -0.3, side * 0.75))
    up = _normalised(_sub((0.0, 1.0, 0.0), tuple(c * along[1] for c in along)))
    across = _cross(along, up)
    return Ellipsoid(_along(root, along, 0.75 * length), (length, width, thickness),
                     lambda local: "fin-edge" if local[0] > 0.55 else "fin", glossy=False,
                     axes=(along, up, across))


FISH = [
    Ellipsoid((BX, BY, 0.0), (A, B, C), body_material, glossy=False),
    # Tail, forked.
    Fin([(BX + A - 3.0, BY + 2.6), (BX + A + 6.5, BY + 8.8), (BX + A + 8.6, BY + 7.6),
         (BX + A + 5.4, BY), (BX + A + 8.6, BY - 7.6), (BX + A + 6.5, BY - 8.8),
         (BX + A - 3.0, BY - 2.6)],
        lambda x, y: "fin-edge" if x > BX + A + 4.4 + 0.35 * abs(y - BY) else "fin"),
    # Dorsal fin, swept back.
    Fin([(BX - 6.5, BY + B - 2.0), (BX - 3.0, BY + B + 4.2), (BX + 1.0, BY + B + 4.6),
         (BX + 7.5, BY + B + 0.2), (BX + 7.0, BY + B - 3.5)],
        lambda x, y: "fin-edge" if y > BY + B + 2.6 - 0.2 * (x - BX) else "fin"),
    # Anal fin.
    Fin([(BX + 3.0, BY - B + 2.0), (BX + 6.0, BY - B - 2.6), (BX + 9.0, BY - B - 1.8),
         (BX + 9.5, BY - B + 3.5)],
        lambda x, y: "fin-edge" if y < BY - B - 0.6 else "fin"),
] + _eye(1) + _eye(-1) + [_pectoral_fin(1), _pectoral_fin(-1)]


def shade_index(material, normal, glossy):
    """The palette entry for a material lit on a surface with the given normal (viewer's
    frame): three bands of diffuse light, and a highlight on glossy parts."""
    if glossy and _dot(normal, HALF_VECTOR) > 0.985:
        return HIGHLIGHT
    diffuse = _dot(normal, LIGHT)
    level = 0 if diffuse < 0.15 else 1 if diffuse < 0.55 else 2
    return MATERIALS[material][level]


def render_fish(angle):
    """Casts the fish turned by angle (radians; 0 faces left, pi/2 faces the viewer) onto a
    SIZE x SIZE grid: a palette index per pixel, None where the ray misses it."""
    cos_a, sin_a = math.cos(angle), math.sin(angle)
    # A ray leaves the viewer's side along -z; in the fish's frame it runs along this direction.
    direction = (sin_a, 0.0, -cos_a)
    far = 100.0

    def to_view(n):
        return (n[0] * cos_a + n[2] * sin_a, n[1], -n[0] * sin_a + n[2] * cos_a)

    grid = [[None] * SIZE for _ in range(SIZE)]
    for row in range(SIZE):
        y = CENTRE - row
        for col in range(SIZE):
            x = col - CENTRE
            origin = (x * cos_a - far * sin_a, y, x * sin_a + far * cos_a)
            hits = [h for h in (solid.hit(origin, direction) for solid in FISH) if h is not None]
            if hits:
                _, material, normal, glossy = min(hits, key=lambda h: h[0])
                grid[row][col] = shade_index(material, to_view(normal), glossy)
    return grid


def backdrop(row, col):
    """The diamond: water darkening downwards inside a two-ring frame, and the corners."""
    ring = abs(row - CENTRE) + abs(col - CENTRE)
    if ring > DIAMOND_RADIUS:
        return OUTSIDE
    if ring > DIAMOND_RADIUS - BORDER_RINGS:
        return BORDER[DIAMOND_RADIUS - ring]
    return WATER[row * WATER_STEPS // SIZE]


def draw_frame(k):
    """Frame k: the fish turned by k twelfths of a turn, outlined, on the diamond."""
    fish = render_fish(2.0 * math.pi * k / FRAMES)
    pixels = [[backdrop(row, col) for col in range(SIZE)] for row in range(SIZE)]
    for row in range(SIZE):
        for col in range(SIZE):
            if fish[row][col] is None:
                continue
            # A pixel of the fish that borders the water is part of its outline.
            edge = any(not (0 <= r < SIZE and 0 <= c < SIZE) or fish[r][c] is None
                       for r, c in ((row - 1, col), (row + 1, col), (row, col - 1), (row, col + 1)))
            pixels[row][col] = OUTLINE if edge else fish[row][col]
    return pixels


def rle8_row(row):
    """One row in RLE8: runs of three or more as (count, index) pairs, stretches of other
    pixels in absolute mode (0, n, n indices, padded to a 16-bit boundary) where n >= 3 and
    as short runs where fewer, then the end-of-line mark."""
    out = bytearray()
    literal = []

    def flush_literal():
        while literal:
            chunk = literal[:255]
            del literal[:255]
            if len(chunk) >= 3:
                out.extend((0, len(chunk)))
                out.extend(chunk)
                if len(chunk) % 2:
                    out.append(0)
            else:
                # Absolute mode cannot hold one or two pixels: 0,1 and 0,2 are escapes.
                start = 0
                while start < len(chunk):
                    end = start
                    while end < len(chunk) and chunk[end] == chunk[start]:
                        end += 1
                    out.extend((end - start, chunk[start]))
                    start = end

    pos = 0
    while pos < len(row):
        end = pos
        while end < len(row) and row[end] == row[pos] and end - pos < 255:
            end += 1
        if end - pos >= 3:
            flush_literal()
            out.extend((end - pos, row[pos]))
        else:
            literal.extend(row[pos:end])
        pos = end
    flush_literal()
    out.extend((0, 0))
    return out


def encode_bmp(pixels, colours):
    """A bottom-up 8-bit BMP file compressed as RLE8, with a full palette of 256 entries."""
    data = bytearray()
    for row in reversed(pixels):
        data += rle8_row(row)
    data += bytes((0, 1))
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in colours)
    offset = 14 + 40 + len(table)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    # 2835 pixels per metre is 72 dpi; BI_RLE8 is 1.
    info_header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 8, 1, len(data), 2835, 2835,
                              len(colours), 0)
    return file_header + info_header + table + bytes(data)


# Digits 3 pixels wide and 5 high, a row a string, for the contact sheet's labels.
DIGITS = {
    "0": ("###", "#.#", "#.#", "#.#", "###"), "1": (".#.", "##.", ".#.", ".#.", "###"),
    "2": ("###", "..#", "###", "#..", "###"), "3": ("###", "..#", "###", "..#", "###"),
    "4": ("#.#", "#.#", "###", "..#", "..#"), "5": ("###", "#..", "###", "..#", "###"),
    "6": ("###", "#..", "###", "#.#", "###"), "7": ("###", "..#", "..#", "..#", "..#"),
    "8": ("###", "#.#", "###", "#.#", "###"), "9": ("###", "#.#", "###", "..#", "###"),
}


def encode_png(width, height, rgb):
    """An 8-bit RGB PNG of rows of (r, g, b) tuples."""
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rgb)

    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body
                + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def contact_sheet(frames, colours, scale=4, columns=6):
    """The frames side by side, enlarged with square pixels, each numbered underneath."""
    gap, label_scale = 12, 3
    cell_w = SIZE * scale
    cell_h = SIZE * scale + 5 * label_scale + gap // 2
    rows = (len(frames) + columns - 1) // columns
    width = columns * cell_w + (columns + 1) * gap
    height = rows * cell_h + (rows + 1) * gap
    sheet = [[(96, 96, 104)] * width for _ in range(height)]
    for k, pixels in enumerate(frames):
        left = gap + (k % columns) * (cell_w + gap)
        top = gap + (k // columns) * (cell_h + gap)
        for row in range(SIZE * scale):
            line = sheet[top + row]
            for col in range(SIZE * scale):
                line[left + col] = colours[pixels[row // scale][col // scale]]
        label = str(k)
        x = left + (cell_w - (4 * len(label) - 1) * label_scale) // 2
        y = top + SIZE * scale + gap // 2
        for digit in label:
            for dy, bits in enumerate(DIGITS[digit]):
                for dx, bit in enumerate(bits):
                    if bit == "#":
                        for sy in range(label_scale):
                            for sx in range(label_scale):
                                sheet[y + dy * label_scale + sy][x + dx * label_scale + sx] = (255, 255, 255)
            x += 4 * label_scale
    return encode_png(width, height, sheet)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description="Draws the About box's logo frames.")
    parser.add_argument("outdir", help="folder for frameNN.bmp, logo.rc and logo-frames.png")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)

    colours = palette.entries()
    frames = [draw_frame(k) for k in range(FRAMES)]
    lines = ["// The About box's logo, a frame a bitmap; written by tools/makelogo.py at build time.\n"]
    for k, pixels in enumerate(frames):
        name = f"frame{k:02d}.bmp"
        write_file(os.path.join(args.outdir, name), encode_bmp(pixels, colours))
        lines.append(f'{FIRST_RESOURCE_ID + k} BITMAP "{name}"\n')
    write_file(os.path.join(args.outdir, "logo.rc"), "".join(lines).encode("ascii"))
    write_file(os.path.join(args.outdir, "logo-frames.png"), contact_sheet(frames, colours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
