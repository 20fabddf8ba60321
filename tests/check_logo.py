"""Checks the About box's logo: the twelve frames that tools/makelogo.py draws at build time, read
back with an RLE8 decoder of this file's own, and the bitmap resources of the built DLL.

Paths come from the environment, as the test command sets them: CORVALEN_LOGO_DIR (the frames),
CORVALEN_DLL and CORVALEN_OBJDUMP (the objdump of the DLL's target)."""
import os
import re
import struct
import subprocess
import unittest

FRAMES = 12
SIZE = 63
CENTRE = SIZE // 2
FIRST_RESOURCE_ID = 115
RT_BITMAP = 2
# The fish keeps out of the diamond's outermost rings, and every colour of the backdrop shows
# there (its frame, and the water in every row), so the colours of that band tell water from fish.
BAND = 5


class BadBitmap(Exception):
    pass


def decode_rle8(data, width, height):
    """The rows of an RLE8 bitmap, top row first. Every pixel must be given, every row must end
    with an end-of-line mark at its last pixel, and the end-of-bitmap mark must end the data."""
    rows = [[None] * width for _ in range(height)]
    x = y = pos = 0

    def put(values):
        nonlocal x
        if y >= height:
            raise BadBitmap(f"pixels after the last row (offset {pos})")
        if x + len(values) > width:
            raise BadBitmap(f"row {y} runs past its {width} pixels (offset {pos})")
        rows[y][x:x + len(values)] = values
        x += len(values)

    while True:
        if pos + 2 > len(data):
            raise BadBitmap("the data ends without an end-of-bitmap mark")
        count, value = data[pos], data[pos + 1]
        pos += 2
        if count:
            put([value] * count)
        elif value == 0:
            if y >= height:
                raise BadBitmap(f"an end-of-line mark after the last row (offset {pos - 2})")
            if x != width:
                raise BadBitmap(f"row {y} ends after {x} of {width} pixels")
            x, y = 0, y + 1
        elif value == 1:
            break
        elif value == 2:
            if pos + 2 > len(data):
                raise BadBitmap("a delta mark is cut off")
            x, y = x + data[pos], y + data[pos + 1]
            pos += 2
        else:
            # Absolute mode: value literal pixels, padded to a 16-bit boundary.
            padded = value + (value & 1)
            if pos + padded > len(data):
                raise BadBitmap(f"a literal run of {value} is cut off (offset {pos})")
            put(list(data[pos:pos + value]))
            pos += padded
    if pos != len(data):
        raise BadBitmap(f"{len(data) - pos} bytes follow the end-of-bitmap mark")
    if (x, y) != (0, height):
        raise BadBitmap(f"the bitmap ends at row {y}, pixel {x}, not after its {height} rows")
    unset = sum(v is None for row in rows for v in row)
    if unset:
        raise BadBitmap(f"{unset} pixels are never given")
    # RLE8 bitmaps are stored bottom-up.
    return rows[::-1]


def read_bmp(path):
    """(palette, rows) of a 63 x 63, 8-bit, RLE8 BMP file with a palette of 256 colours."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 54 or data[:2] != b"BM":
        raise BadBitmap("not a BMP file")
    file_size, offset = struct.unpack_from("<I4xI", data, 2)
    (header_size, width, height, planes, bits, compression, image_size, _, _, used,
     _) = struct.unpack_from("<IiiHHIIiiII", data, 14)
    colours = used or 256
    facts = {"file size": (file_size, len(data)), "header size": (header_size, 40),
             "width": (width, SIZE), "height (bottom-up)": (height, SIZE), "planes": (planes, 1),
             "bits per pixel": (bits, 8), "compression (BI_RLE8)": (compression, 1),
             "colours": (colours, 256), "pixel data offset": (offset, 14 + 40 + 4 * 256),
             "image size": (image_size, len(data) - offset)}
    wrong = [f"{name} {got}, expected {want}" for name, (got, want) in facts.items() if got != want]
    if wrong:
        raise BadBitmap("; ".join(wrong))
    palette = [tuple(data[54 + 4 * k + c] for c in (2, 1, 0)) for k in range(256)]
    return palette, decode_rle8(data[offset:], width, height)


def ring(row, col):
    return abs(row - CENTRE) + abs(col - CENTRE)


def mirrored(mask):
    return {(row, SIZE - 1 - col) for row, col in mask}


def overlap(a, b):
    return len(a & b) / len(a | b)


class Rle8DecoderTest(unittest.TestCase):
    """The decoder itself, on hand-made data: a wrong decoder would make the checks of the
    frames worthless."""

    def test_modes_and_faults(self):
        cases = [
            ("runs, absolute mode with its pad byte, end of lines",
             bytes([2, 7, 0, 3, 1, 2, 3, 0, 0, 0]) + bytes([5, 9, 0, 0, 0, 1]),
             [[9] * 5, [7, 7, 1, 2, 3]], None),
            ("short row", bytes([4, 1, 0, 0, 5, 1, 0, 0, 0, 1]), None, "row 0 ends after 4"),
            ("row too long", bytes([6, 1, 0, 0, 0, 1]), None, "runs past"),
            ("no end of bitmap", bytes([5, 1, 0, 0, 5, 1, 0, 0]), None, "without an end-of-bitmap"),
            ("trailing bytes", bytes([5, 1, 0, 0, 5, 1, 0, 0, 0, 1, 0, 0]), None, "follow"),
            ("missing last end of line", bytes([5, 1, 0, 0, 5, 1, 0, 1]), None, "not after"),
            ("literal cut off", bytes([0, 5, 1, 2]), None, "cut off"),
            ("pixels skipped by a delta", bytes([2, 3, 0, 2, 3, 0, 0, 0, 5, 1, 0, 0, 0, 1]), None,
             "3 pixels are never given"),
        ]
        for name, data, rows, error in cases:
            with self.subTest(name):
                if error is None:
                    self.assertEqual(decode_rle8(data, 5, 2), rows)
                else:
                    with self.assertRaisesRegex(BadBitmap, error):
                        decode_rle8(data, 5, 2)


def frame_path(k):
    return os.path.join(os.environ["CORVALEN_LOGO_DIR"], f"frame{k:02d}.bmp")


class FramesReadBackTest(unittest.TestCase):
    def test_every_frame_reads_back(self):
        for k in range(FRAMES):
            with self.subTest(frame=k):
                try:
                    read_bmp(frame_path(k))
                except (OSError, BadBitmap) as e:
                    self.fail(f"{frame_path(k)}: {e}")


class LogoFramesTest(unittest.TestCase):
    """What the frames show. FramesReadBackTest says why when they do not read back."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.frames = [read_bmp(frame_path(k)) for k in range(FRAMES)]
        except (OSError, BadBitmap) as e:
            raise unittest.SkipTest(f"a frame does not read back: {e}")
        cls.backdrop = {rows[r][c] for _, rows in cls.frames for r in range(SIZE) for c in range(SIZE)
                        if CENTRE - BAND < ring(r, c) <= CENTRE}

    def fish(self, rows):
        return {(r, c) for r in range(SIZE) for c in range(SIZE)
                if ring(r, c) <= CENTRE and rows[r][c] not in self.backdrop}

    def test_twelve_distinct_pictures(self):
        pictures = {tuple(map(tuple, rows)) for _, rows in self.frames}
        self.assertEqual(len(pictures), FRAMES)

    def test_diamond_with_the_fish_inside(self):
        band = [(r, c) for r in range(SIZE) for c in range(SIZE) if CENTRE - BAND < ring(r, c) <= CENTRE]
        first = self.frames[0][1]
        outside = first[0][0]
        diamond_area = sum(ring(r, c) <= CENTRE for r in range(SIZE) for c in range(SIZE))
        for k, (_, rows) in enumerate(self.frames):
            with self.subTest(frame=k):
                shape = {(r, c) for r in range(SIZE) for c in range(SIZE) if rows[r][c] != outside}
                self.assertEqual(shape, {(r, c) for r in range(SIZE) for c in range(SIZE)
                                         if ring(r, c) <= CENTRE},
                                 "the corners' colour shows exactly outside the diamond")
                # Nothing of the fish reaches the band: it is the same in every frame.
                self.assertEqual([rows[r][c] for r, c in band], [first[r][c] for r, c in band])
                share = len(self.fish(rows)) / diamond_area
                # The narrowest view, face on, still covers about a tenth of the diamond.
                self.assertGreater(share, 0.06, "too little fish")
                self.assertLess(share, 0.5, "the fish hides the backdrop")

    def test_the_fish_turns_about_its_vertical_axis(self):
        masks = [self.fish(rows) for _, rows in self.frames]

        def width(mask):
            return max(c for _, c in mask) - min(c for _, c in mask) + 1

        # Seen in a mirror, a turn of angle a looks like a turn of half a turn minus a: frame k
        # has the outline of frame 6 - k mirrored (the lighting differs). The tolerance allows
        # for pixels whose centre lies on an edge.
        for k in range(FRAMES):
            with self.subTest(frame=k, mirror_of=(6 - k) % FRAMES):
                self.assertGreater(overlap(masks[k], mirrored(masks[(6 - k) % FRAMES])), 0.95)
        # A side view is not its own mirror image (head and tail differ); face on and from
        # behind it is, and much narrower.
        for k in (0, 6):
            self.assertLess(overlap(masks[k], mirrored(masks[k])), 0.8, f"frame {k} is symmetric")
        for k in (3, 9):
            self.assertLess(width(masks[k]), 0.6 * width(masks[0]), f"frame {k} is not face or tail on")

    def test_side_views_face_left_then_right(self):
        # The body is heavy at the head and the tail is a thin fin, so the fish's weight lies
        # towards its head, left of the middle of its extent in frame 0 and right in frame 6.
        # The shift is about one pixel; a fish facing the other way shows it with the other sign.
        for k, side in ((0, -1), (6, 1)):
            mask = self.fish(self.frames[k][1])
            cols = [c for _, c in mask]
            middle = (min(cols) + max(cols)) / 2
            centroid = sum(cols) / len(cols)
            with self.subTest(frame=k):
                self.assertGreater(side * (centroid - middle), 0.5,
                                   f"centroid {centroid:.1f}, middle of the extent {middle}")


class DllResourcesTest(unittest.TestCase):
    def test_dll_holds_the_frames_as_bitmap_resources(self):
        out = subprocess.run([os.environ["CORVALEN_OBJDUMP"], "-p", os.environ["CORVALEN_DLL"]],
                             check=True, capture_output=True, text=True).stdout
        section = out.split("The .rsrc Resource Directory section:", 1)
        self.assertEqual(len(section), 2, "the DLL has no resources")
        # objdump prints the resource tree depth first, one level deeper per indent: type,
        # name, language, then the leaf with the resource's size. Named entries get their name.
        entry = r"^[0-9a-f]+( +)(?:Entry: (?:ID: 0x([0-9a-f]+)|(.*?),)|Leaf: .*Size: 0x([0-9a-f]+))"
        entries = re.findall(entry, section[1], re.M)
        depths = sorted({len(indent) for indent, _, _, size in entries if not size})
        self.assertEqual(len(depths), 3, "not a tree of type, name and language")
        path, sizes = [None] * 3, {}
        for indent, ident, name, size in entries:
            if size:
                if path[0] == RT_BITMAP:
                    sizes[path[1]] = int(size, 16)
                continue
            level = depths.index(len(indent))
            path[level:] = [int(ident, 16) if ident else name] + [None] * (2 - level)
        for k in range(FRAMES):
            resource = FIRST_RESOURCE_ID + k
            with self.subTest(resource=resource):
                self.assertIn(resource, sizes, "no bitmap resource of that id")
                # A bitmap resource is the file without its 14-byte file header.
                self.assertEqual(sizes[resource], os.path.getsize(frame_path(k)) - 14)


if __name__ == "__main__":
    unittest.main()
