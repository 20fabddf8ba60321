"""Pictures in the info dialog through the real DLL: pictures another writer added (mutagen, the
Debian package, run by the system's own interpreter) show with their type, description, format
and size, the front cover first; Add (the system's open dialog with real keys), Replace, Remove
and Save as act on them and Update writes them through the rewriter, which mutagen, vorbiscomment,
ogginfo and oggz-validate then read back. Hostile picture comments show "picture cannot be
shown" and leave the dialog and the title query working. The images are made here: PNGs with
zlib, and a small baseline JPEG written by hand."""
import base64
import os
import re
import shutil
import struct
import subprocess
import tempfile
import textwrap
import unittest
import zlib

import hostile_server
from hostrun import fixture, oggdec, win_path
from test_dialog_driver import control, dumps, focus_window, host, numbers, play_keys, report, run_with_input, steps
from test_info_dialog import INFO, TAG_LIST, UPDATE, assert_pictured, infodlg, listed_comments, shot
from test_rewrite import assert_valid

# The picture pane (res/resource.h).
VIEW, TEXT, PREVIOUS, COUNT, NEXT, ADD, REPLACE, REMOVE, SAVE = 1121, 1122, 1123, 1124, 1125, 1126, 1127, 1128, 1129
TYPE, DESCRIPTION = 1130, 1131
CHOOSER = "Choose a picture"
DETAILS = "Picture"
# Debian's mutagen is installed for the system's interpreter, which may not be the one running
# the tests.
SYSTEM_PYTHON = "/usr/bin/python3"


def png(width, height, colour):
    """A PNG of width x height, RGB, a gradient over `colour`."""
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (colour[0], (x * 255) // width, (y * 255) // height))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def jpeg(width, height, grey):
    """A baseline grey JPEG of one flat level, as small as the format allows: each 8 x 8 block is
    its DC value alone (a difference of 0 after the first) and an end of block."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    dc = (grey - 128) * 8
    size = dc.bit_length()
    value = dc if dc >= 0 else dc + (1 << size) - 1
    # Huffman codes: DC category 0 is "0", category `size` is "10"; AC end of block is "0".
    bits = "10" + format(value, "0%db" % size) + "0" + "00" * (blocks - 1)
    bits += "1" * (-len(bits) % 8)
    scan = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)).replace(b"\xff", b"\xff\x00")

    def segment(marker, data):
        return struct.pack(">BBH", 0xFF, marker, len(data) + 2) + data

    return (b"\xff\xd8" + segment(0xE0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0") +
            segment(0xDB, b"\x00" + b"\x01" * 64) +
            segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00") +
            segment(0xC4, b"\x00" + bytes([1, 1] + [0] * 14) + bytes([0, size])) +
            segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00") +
            segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + scan + b"\xff\xd9")


def block(kind, mime, description, width, height, depth, data):
    mime, description = mime.encode(), description.encode()
    return (struct.pack(">II", kind, len(mime)) + mime + struct.pack(">I", len(description)) + description +
            struct.pack(">IIIII", width, height, depth, 0, len(data)) + data)


def mutagen(script, *args):
    """Runs a few lines of Python with mutagen; returns what they print."""
    run = subprocess.run([SYSTEM_PYTHON, "-c", textwrap.dedent(script), *args], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("mutagen failed:\n" + run.stderr)
    return run.stdout


ADD_WITH_MUTAGEN = """
    import base64, sys
    from mutagen.flac import Picture
    from mutagen.oggvorbis import OggVorbis
    f = OggVorbis(sys.argv[1])
    pictures = []
    for kind, mime, desc, width, height, path in zip(*[iter(sys.argv[2:])] * 6):
        p = Picture()
        p.type, p.mime, p.desc = int(kind), mime, desc
        p.width, p.height, p.depth = int(width), int(height), 24
        p.data = open(path, "rb").read()
        pictures.append(base64.b64encode(p.write()).decode("ascii"))
    f["metadata_block_picture"] = pictures
    f.save()
"""

READ_WITH_MUTAGEN = """
    import base64, hashlib, sys
    from mutagen.flac import Picture
    from mutagen.oggvorbis import OggVorbis
    for value in OggVorbis(sys.argv[1]).get("metadata_block_picture", []):
        p = Picture(base64.b64decode(value))
        print(p.type, p.mime, p.desc, p.width, p.height, p.depth, hashlib.sha256(p.data).hexdigest(), sep="|")
"""


def mutagen_pictures(path):
    return [line.split("|") for line in mutagen(READ_WITH_MUTAGEN, path).splitlines()]


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def scratch():
    return tempfile.mkdtemp(prefix="corvalen-pictures-")


def pcm(path):
    return oggdec(path)[3]


class PicturesFromAnotherWriter(unittest.TestCase):
    def setUp(self):
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.path = os.path.join(self.folder, "song.ogg")
        shutil.copyfile(fixture("demo.ogg"), self.path)
        self.images = {"back.png": png(120, 60, (200, 0, 0)), "front.jpg": jpeg(48, 32, 200),
                       "artist.png": png(30, 90, (0, 0, 0))}
        for name, data in self.images.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        mutagen(ADD_WITH_MUTAGEN, self.path,
                "4", "image/png", "Back side", "120", "60", os.path.join(self.folder, "back.png"),
                "3", "image/jpeg", "Front of the sleeve", "48", "32", os.path.join(self.folder, "front.jpg"),
                "8", "image/png", "Portrait", "30", "90", os.path.join(self.folder, "artist.png"))

    def test_they_show_front_cover_first_and_step_through(self):
        run = infodlg(self.path, "wait " + INFO, "dump", shot("info-pictures"), "click %d" % PREVIOUS, "dump",
                      "click %d" % NEXT, "click %d" % NEXT, "dump", "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        front, back, artist = dumps(run)[:3]
        self.assertEqual(control(front, COUNT)["text"], "2 of 3")
        # Scaled to fit the view with its proportions kept.
        view = control(front, VIEW)
        drawn = re.fullmatch(r"Front cover, 48 x 32 pixels, drawn at (\d+) x (\d+)", view["text"])
        self.assertIsNotNone(drawn, view)
        width, height = int(drawn.group(1)), int(drawn.group(2))
        box = numbers(view["rect"])
        self.assertTrue(width == box[2] - box[0] or height == box[3] - box[1], (view, width, height))
        self.assertLessEqual(abs(width * 32 - height * 48), 48, (width, height))
        self.assertEqual(control(front, TEXT)["text"].split("\r\n"),
                         ["Front cover", "Front of the sleeve", "JPEG, 48 x 32", "%s bytes" % format(len(self.images["front.jpg"]), ",")])
        self.assertTrue(control(back, VIEW)["text"].startswith("Back cover, 120 x 60 pixels"), control(back, VIEW))
        self.assertTrue(control(artist, VIEW)["text"].startswith("Artist, 30 x 90 pixels"), control(artist, VIEW))
        self.assertEqual(control(artist, NEXT)["enabled"], "0")
        # The base64 text is nowhere among the tags.
        self.assertFalse(any("METADATA_BLOCK_PICTURE" in item.upper() for item in front.items.get(TAG_LIST, [])),
                         front.items)
        assert_pictured(self, "info-pictures")

    def test_remove_and_save_as_and_update_keep_the_rest_byte_for_byte(self):
        before_pcm = pcm(self.path)
        saved = os.path.join(self.folder, "saved.jpg")

        def save(printed):
            printed("dump-end")
            focus_window("Save picture as", printed)
            play_keys([("key", "ctrl+a"), ("type", os.path.basename(saved)), ("key", "Return")])

        run = run_with_input(["infodlg", win_path(self.path), *steps(
            "wait " + INFO, "click %d" % SAVE, "wait Save picture as", "dump", "wait-gone", "current " + INFO,
            "click %d" % PREVIOUS, "click %d" % REMOVE, "dump", "click %d" % UPDATE, "wait-gone"),
            "--timeout", "60"], save, cwd=self.folder)
        self.assertEqual(run.returncode, 0, report(run))
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), self.images["front.jpg"])
        self.assertEqual(control(dumps(run)[-1], COUNT)["text"], "1 of 2")
        # The back cover is gone; the other two read back in mutagen as they were written.
        self.assertEqual([p[:3] for p in mutagen_pictures(self.path)],
                         [["3", "image/jpeg", "Front of the sleeve"], ["8", "image/png", "Portrait"]])
        self.assertEqual(mutagen_pictures(self.path)[0][6], sha256(self.images["front.jpg"]))
        assert_valid(self, self.path)
        self.assertEqual(pcm(self.path), before_pcm)


class APictureInAStream(unittest.TestCase):
    def test_shows_read_only_with_only_save_as(self):
        # The stream is a copy of a fixture with a front cover, which the test server sends as a
        # live stream from a folder of the test's own.
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copyfile(fixture("stereo44.ogg"), os.path.join(folder, "covered.ogg"))
        with open(os.path.join(folder, "front.png"), "wb") as f:
            f.write(png(40, 24, (0, 90, 200)))
        mutagen(ADD_WITH_MUTAGEN, os.path.join(folder, "covered.ogg"),
                "3", "image/png", "Station logo", "40", "24", os.path.join(folder, "front.png"))
        self.addCleanup(setattr, hostile_server, "FIXTURES", hostile_server.FIXTURES)
        hostile_server.FIXTURES = folder
        server = hostile_server.HostileServer(time_limit=120)
        server.start()
        self.addCleanup(server.stop)
        run = host("play", server.url("/live/covered.ogg?loops=3"), "--out", win_path(os.path.join(folder, "o.wav")),
                   "--quiet", "--at", "1000:infodlg", *steps("wait " + INFO, "dump", "close", "wait-gone"),
                   "--at", "1500:stop")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertTrue(control(dump, VIEW)["text"].startswith("Front cover, 40 x 24 pixels"), control(dump, VIEW))
        self.assertEqual(control(dump, TEXT)["text"].split("\r\n")[:3], ["Front cover", "Station logo", "PNG, 40 x 24"])
        enabled = {name: control(dump, c)["enabled"] for name, c in
                   (("add", ADD), ("replace", REPLACE), ("remove", REMOVE), ("save", SAVE))}
        self.assertEqual(enabled, {"add": "0", "replace": "0", "remove": "0", "save": "1"})
        self.assertFalse(any("METADATA_BLOCK_PICTURE" in item.upper() for item in dump.items.get(TAG_LIST, [])),
                         dump.items)


class AddingAPicture(unittest.TestCase):
    def test_a_picture_added_with_real_keys_reads_back_in_mutagen(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("comments.ogg"), path)
        image = png(64, 64, (30, 160, 90))
        with open(os.path.join(folder, "cover.png"), "wb") as f:
            f.write(image)
        before = listed_comments(path)

        def choose(printed):
            printed("dump-end")
            focus_window(CHOOSER, printed)
            play_keys([("type", "cover.png"), ("key", "Return")])

        run = run_with_input(["infodlg", win_path(path), *steps(
            "wait " + INFO, "dump", "click %d" % ADD, "wait " + CHOOSER, "dump", "wait " + DETAILS,
            "select %d 3" % TYPE, "set %d Cover \u2615" % DESCRIPTION, shot("picture-details"), "click 1",
            "wait-gone", "current " + INFO, "dump", shot("info-picture-added"), "click %d" % UPDATE, "wait-gone"),
            "--timeout", "60"], choose, cwd=folder)
        self.assertEqual(run.returncode, 0, report(run))
        shown = dumps(run)[-1]
        self.assertEqual(control(shown, COUNT)["text"], "1 of 1")
        self.assertEqual(control(shown, TEXT)["text"].split("\r\n")[:3], ["Front cover", "Cover \u2615", "PNG, 64 x 64"])
        self.assertEqual(mutagen_pictures(path),
                         [["3", "image/png", "Cover \u2615", "64", "64", "24", sha256(image)]])
        # Every other comment as it was, in its place; the picture after them.
        after = listed_comments(path)
        self.assertEqual(after[:-1], before)
        self.assertTrue(after[-1].startswith("METADATA_BLOCK_PICTURE="))
        assert_valid(self, path)
        assert_pictured(self, "info-picture-added")


class LegacyCoverArt(unittest.TestCase):
    def test_coverart_shows_read_only_and_stays_out_of_the_tags(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("comments.ogg"), path)
        with open(os.path.join(folder, "c.txt"), "w") as f:
            f.write("TITLE=Old style\nCOVERART=%s\nCOVERARTMIME=image/png\nMOOD=calm\n"
                    % base64.b64encode(png(40, 20, (90, 90, 200))).decode())
        subprocess.run(["vorbiscomment", "-w", "-c", os.path.join(folder, "c.txt"), path], check=True)
        run = infodlg(path, "wait " + INFO, "dump", "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertEqual(control(dump, TEXT)["text"].split("\r\n")[:2],
                         ["Front cover (COVERART, read-only)", "PNG, 40 x 20"])
        self.assertEqual([control(dump, i)["enabled"] for i in (ADD, REPLACE, REMOVE, SAVE)], ["1", "0", "0", "1"])
        self.assertEqual(dump.items.get(TAG_LIST), ["MOOD=calm"])


class HostilePictures(unittest.TestCase):
    """Picture comments that lie: each shows "picture cannot be shown" with a reason, the dialog
    stays usable, the title query works, and nothing is written unless the user edits."""

    def test_each_shows_a_reason_and_nothing_breaks(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        good = png(8, 8, (1, 2, 3))
        huge_header = bytearray(png(8, 8, (1, 2, 3)))
        struct.pack_into(">II", huge_header, 16, 60000, 60000)
        cases = [
            ("lying length", base64.b64encode(block(3, "image/png", "x", 8, 8, 24, good)[:-10]).decode(), "cut short"),
            ("broken base64", "AAAA*AAA", "base64"),
            ("wrong padding", base64.b64encode(block(3, "image/png", "x", 8, 8, 24, good)).decode() + "=", "base64"),
            ("not an image", base64.b64encode(block(3, "image/png", "x", 8, 8, 24, b"just text")).decode(), "not a JPEG"),
            ("60000 x 60000", base64.b64encode(block(3, "image/png", "x", 60000, 60000, 24, bytes(huge_header))).decode(),
             "too many pixels"),
        ]
        for label, value, reason in cases:
            with self.subTest(label):
                path = os.path.join(folder, "song.ogg")
                shutil.copyfile(fixture("demo.ogg"), path)
                with open(os.path.join(folder, "c.txt"), "w") as f:
                    f.write("TITLE=Hostile\nMETADATA_BLOCK_PICTURE=%s\n" % value)
                subprocess.run(["vorbiscomment", "-w", "-c", os.path.join(folder, "c.txt"), path], check=True)
                with open(path, "rb") as f:
                    before = f.read()
                run = infodlg(path, "wait " + INFO, "dump", "click %d" % UPDATE, "wait-gone")
                self.assertEqual(run.returncode, 0, report(run))
                view = control(dumps(run)[0], VIEW)["text"]
                self.assertTrue(view.startswith("picture cannot be shown"), view)
                self.assertIn(reason, view)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before, "Update without an edit writes nothing")
                info = host("info", win_path(path))
                self.assertEqual(info.returncode, 0, report(info))
                self.assertIn("Hostile", info.stdout)

    def test_hundreds_of_pictures(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("demo.ogg"), path)
        with open(os.path.join(folder, "c.txt"), "w") as f:
            f.write("TITLE=Many\n")
            for i in range(300):
                image = png(4 + i % 5, 4, (i % 256, 0, 0))
                f.write("METADATA_BLOCK_PICTURE=%s\n" % base64.b64encode(block(i % 21, "image/png", "n%d" % i, 4 + i % 5, 4, 24, image)).decode())
        subprocess.run(["vorbiscomment", "-w", "-c", os.path.join(folder, "c.txt"), path], check=True)
        run = infodlg(path, "wait " + INFO, "dump", "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertEqual(control(dump, COUNT)["text"], "4 of 300", "the first front cover (type 3) shows first")
        self.assertTrue(control(dump, VIEW)["text"].startswith("Front cover, 7 x 4 pixels"), control(dump, VIEW))


if __name__ == "__main__":
    unittest.main()
