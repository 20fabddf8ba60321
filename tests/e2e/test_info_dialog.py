"""The info dialog and tag editor through the real DLL, opened by the stand-in player as the
player opens them and driven by window messages (the host's --step actions) and by real keys
(xdotool) on the virtual display. vorbiscomment, ogginfo and oggz-validate judge what Update
wrote. Screenshots of every dialog and page go to the build tree (screenshots/), where
scripts/screenshots.sh takes the README's from."""
import os
import shutil
import subprocess
import tempfile
import unittest

from hostile_server import HostileServer
from hostrun import DLL, HOST, HOST_STATUSES, WINE, Run, fixture, run_windows, win_path, wine
from test_dialog_driver import control, dumps, environment, host, host_with_input, numbers, play_keys, read_png, \
    report, steps
from test_rewrite import assert_valid

INFO = "Ogg Vorbis info"
# Control ids of the dialogs (res/resource.h).
UPDATE, CLOSE = 1, 2
TITLE, ARTIST, ALBUM, GENRE, DATE, COMMENT, TRACK = 1002, 1003, 1004, 1005, 1006, 1001, 1028
TAG_LIST, ADD_NEW, DELETE, INFO_TEXT, FILE_NAME, MODE, NEXT, PREVIOUS = 1008, 1010, 1011, 1007, 1012, 1053, 1054, 1055
TAG_NAME, TAG_VALUE = 1009, 1010
SHOTS = os.path.join(os.path.dirname(DLL), "screenshots")


def scratch():
    folder = tempfile.mkdtemp(prefix="corvalen-infodlg-")
    return folder


def copy_of(name, folder, as_name="song.ogg"):
    path = os.path.join(folder, as_name)
    shutil.copyfile(fixture(name), path)
    return path


def infodlg(path, *actions, options=()):
    """The info dialog of path, from a player beside it, so that the list files it writes stay
    in the test's folder."""
    return host_beside(os.path.dirname(path), "infodlg", win_path(path), *options, *steps(*actions))


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    return "shot " + win_path(os.path.join(SHOTS, name + ".png"))


def assert_pictured(test, name):
    """The screenshot is a real picture of a window: its size, and far from one flat colour."""
    width, height, rows = read_png(os.path.join(SHOTS, name + ".png"))
    test.assertGreater(width, 300, name)
    test.assertGreater(height, 150, name)
    test.assertGreater(len({bytes(r) for r in rows}), 20, name + " looks empty")


def listed_comments(path):
    """The first link's comments as vorbiscomment lists them, its escapes (line breaks in values)
    undone."""
    out = subprocess.run(["vorbiscomment", "-l", "-R", "-e", path], capture_output=True, check=True).stdout
    simple = {"n": "\n", "r": "\r", "0": "\0", "\\": "\\"}
    comments = []
    for line in out.decode("utf-8").split("\n")[:-1]:
        text, at = "", 0
        while at < len(line):
            if line[at] == "\\" and at + 1 < len(line):
                text += simple.get(line[at + 1], line[at + 1])
                at += 2
            else:
                text += line[at]
                at += 1
        comments.append(text)
    return comments


def host_beside(folder, *args):
    """tarvoxhost ARGS run from a copy in folder: the plug-in keeps its list files ("tags.txt",
    "genres.txt") beside the player's program."""
    copy = os.path.join(folder, os.path.basename(HOST))
    if not os.path.exists(copy):
        shutil.copy2(HOST, copy)
    return Run(run_windows([WINE, copy, *args, "--dll", win_path(DLL)], 180, statuses=HOST_STATUSES,
                           env=environment(), universal=False), None, None)


class Update(unittest.TestCase):
    def setUp(self):
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_edits_of_the_standard_page_are_written_and_the_tools_agree(self):
        path = copy_of("comments.ogg", self.folder)
        run = infodlg(path, "wait " + INFO, "dump", shot("info-standard"),
                      "set %d Neuer Titel \u2615" % TITLE, "set %d Ambient Dub" % GENRE,
                      "set %d two\\r\\nlines" % COMMENT, "click %d" % UPDATE, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertEqual(dump.dialog["caption"], INFO + " - song")
        self.assertEqual(control(dump, FILE_NAME)["text"], win_path(path))
        self.assertIn("File size : 14,697 bytes", control(dump, INFO_TEXT)["text"])
        self.assertEqual(control(dump, TITLE)["text"], "Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u2615")
        self.assertEqual(control(dump, ARTIST)["text"], "A")
        self.assertEqual(dump.items[TAG_LIST], ["ARTIST=B"])
        self.assertEqual(control(dump, NEXT)["visible"], "0", "one link: no chain controls")
        # The file's order stays, edited values in the places of the ones they replace (the empty
        # COMMENT the page does not write back was last).
        self.assertEqual(listed_comments(path), ["ARTIST=A", "ARTIST=B", "TITLE=Neuer Titel \u2615",
                                                 "ALBUM=Fixture Album", "DATE=2004", "GENRE=Ambient Dub",
                                                 "TRACKNUMBER=7", "COMMENT=two\r\nlines"])
        assert_valid(self, path)
        assert_pictured(self, "info-standard")

    def test_the_value_editor_refuses_bad_names_and_adds_a_tag(self):
        path = copy_of("demo.ogg", self.folder)
        run = infodlg(path, "wait " + INFO, "click %d" % MODE, "click %d" % ADD_NEW, "wait Edit Value",
                      shot("edit-value"), "set %d A=B" % TAG_NAME, "click %d" % UPDATE,
                      # MessageBox without a caption: the system's "Error".
                      "wait Error", "click 1", "wait-gone", "current Edit Value",
                      "set %d MOOD" % TAG_NAME, "set %d calm\\r\\nand slow" % TAG_VALUE, "click %d" % UPDATE,
                      "wait-gone", "current " + INFO, "dump", shot("info-tag-list"), "click %d" % UPDATE, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        items = dumps(run)[-1].items[TAG_LIST]
        self.assertEqual(items[-1], "MOOD=calm (...)")
        self.assertEqual(listed_comments(path)[-1], "MOOD=calm\r\nand slow")
        assert_valid(self, path)
        assert_pictured(self, "edit-value")
        assert_pictured(self, "info-tag-list")

    def test_a_failed_write_says_so_and_keeps_the_edits(self):
        path = copy_of("demo.ogg", self.folder)
        with open(path, "rb") as f:
            before = f.read()
        os.chmod(path, 0o444)
        self.addCleanup(os.chmod, path, 0o644)
        run = infodlg(path, "wait " + INFO, "set %d Kept" % TITLE, "click %d" % UPDATE, "wait Error", "dump",
                      "click 1", "wait-gone", "current " + INFO, "expect %d Kept" % TITLE, "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        texts = [c["text"] for c in dumps(run)[0].controls]
        self.assertTrue(any(t.startswith("write error") and "cannot be replaced" in t for t in texts), texts)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_an_update_while_the_file_plays(self):
        path = copy_of("demo.ogg", self.folder)
        run = host("play", win_path(path), "--out", win_path(os.path.join(self.folder, "out.wav")), "--quiet",
                   "--at", "1000:infodlg", *steps("wait " + INFO, "set %d While playing" % TITLE,
                                                  "click %d" % UPDATE, "wait-gone"), "--at", "3000:stop")
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(listed_comments(path), ["ARTIST=Corvalen Ensemble", "TITLE=While playing", "ALBUM=Demo"])
        assert_valid(self, path)

    def test_typed_genres_and_tag_names_are_remembered_beside_the_player(self):
        with open(os.path.join(self.folder, "genres.txt"), "wb") as f:
            f.write(b"Jazz\r\nBlues\n\n\rRock")
        path = copy_of("notags.ogg", self.folder)
        run = host_beside(self.folder, "infodlg", win_path(path),
                          *steps("wait " + INFO, "dump", "set %d Ambient Dub" % GENRE, "click %d" % ADD_NEW,
                                 "wait Edit Value", "set %d mood" % TAG_NAME, "set %d calm" % TAG_VALUE, "click 1",
                                 "wait-gone", "current " + INFO, "click %d" % UPDATE, "wait-gone"))
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(dumps(run)[0].items[GENRE], ["Blues", "Jazz", "Rock"])
        with open(os.path.join(self.folder, "genres.txt"), "rb") as f:
            self.assertEqual(f.read(), b"Ambient Dub\r\nBlues\r\nJazz\r\nRock\r\n")
        # The name box turns names into capitals.
        with open(os.path.join(self.folder, "tags.txt"), "rb") as f:
            self.assertEqual(f.read(), b"MOOD\r\n")
        self.assertEqual(listed_comments(path), ["GENRE=Ambient Dub", "MOOD=calm"])

    def test_the_ansi_mode_keeps_what_the_code_page_cannot_show(self):
        # Wine reports the 9x family to the player when its AppDefaults say win98.
        key = r"HKCU\Software\Wine\AppDefaults\tarvoxhost.exe"
        added = wine("reg", "add", key, "/v", "Version", "/d", "win98", "/f")
        self.assertEqual(added.returncode, 0)
        self.addCleanup(wine, "reg", "delete", key, "/f")
        path = copy_of("comments.ogg", self.folder)
        run = infodlg(path, "wait " + INFO, "dump", "set %d New Album" % ALBUM, "click %d" % UPDATE, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        # The dialog is an ANSI window there: the cup is not in the code page.
        self.assertEqual(control(dumps(run)[0], TITLE)["text"], "Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 ?")
        comments = listed_comments(path)
        self.assertIn("TITLE=Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u2615", comments)
        self.assertIn("ALBUM=New Album", comments)

    def test_close_writes_nothing(self):
        path = copy_of("demo.ogg", self.folder)
        with open(path, "rb") as f:
            before = f.read()
        run = infodlg(path, "wait " + INFO, "set %d Lost" % TITLE, "click %d" % CLOSE, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


class Windows(unittest.TestCase):
    def test_modeless_windows_one_per_file_and_the_host_closes_with_them_open(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        a = copy_of("demo.ogg", folder, "a.ogg")
        b = copy_of("chained.ogg", folder, "b.ogg")
        run = host("infodlg", win_path(a), "--set", "modeless=1", "--dump-settings",
                   *steps("wait %s - a" % INFO, "infodlg " + win_path(a), "infodlg " + win_path(b),
                          "wait %s - b" % INFO, shot("info-chained"), "dump", "current %s - a" % INFO, "dump",
                          "quit"))
        self.assertEqual(run.returncode, 0, report(run))
        captions = [d.dialog["caption"] for d in dumps(run)]
        self.assertEqual(captions, [INFO + " - b", INFO + " - a"])
        chained = dumps(run)[0]
        self.assertEqual(control(chained, NEXT)["enabled"], "1")
        self.assertEqual(control(chained, PREVIOUS)["enabled"], "0")
        # The windows closed with the plug-in and stored their size.
        stored = {line.split("=", 1)[0][len("setting "):]: line.split("=", 1)[1]
                  for line in run.stdout.splitlines() if line.startswith("setting ")}
        self.assertGreater(int(stored.get("infobox_sx", "0")), 0, run.stdout)

    def test_a_remembered_place_off_the_screen_is_moved_onto_it(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = copy_of("demo.ogg", folder)
        run = infodlg(path, "wait " + INFO, "print-rect", "close", "wait-gone",
                      options=("--set", "infobox_sx=700", "--set", "infobox_sy=500", "--set", "infobox_x=-40",
                               "--set", "infobox_y=5000"))
        self.assertEqual(run.returncode, 0, report(run))
        rect = numbers(next(l for l in run.stdout.splitlines() if l.startswith("window_rect: ")).split(": ")[1])
        # The virtual display is 1280 x 800.
        self.assertEqual(rect, [0, 300, 700, 800])

    def test_a_dialog_stays_at_least_as_large_as_its_template_and_lays_out_when_larger(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = copy_of("demo.ogg", folder)
        run = infodlg(path, "wait " + INFO, "print-rect", "dump",
                      "sizing left 500 100 600 200", "sizing bottomright 100 100 150 150",
                      "resize 900 600", "dump", shot("info-large"), "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        lines = run.stdout.splitlines()
        left, top, right, bottom = numbers(next(l for l in lines if l.startswith("window_rect: ")).split(": ")[1])
        width, height = right - left, bottom - top
        sized = [numbers(l.split(": ")[1]) for l in lines if l.startswith("sizing_rect: ")]
        self.assertEqual(sized[0], [600 - width, 100, 600, 200], "left edge moved back, height untouched")
        self.assertEqual(sized[1], [100, 100, 100 + width, 100 + height])
        small, large = dumps(run)
        dw = 900 - width
        for control_id in (UPDATE, CLOSE):
            before, after = numbers(control(small, control_id)["rect"]), numbers(control(large, control_id)["rect"])
            self.assertEqual(after[0] - before[0], dw, control_id)
        before, after = numbers(control(small, TITLE)["rect"]), numbers(control(large, TITLE)["rect"])
        self.assertEqual(after[0], before[0])
        self.assertEqual(after[2] - before[2], dw, "the title field widens with the window")


class PlayingItems(unittest.TestCase):
    def test_the_playing_link_is_shown_first(self):
        # chained.ogg: three links of 3 s. At 4 s the second plays.
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = copy_of("chained.ogg", folder)
        out = os.path.join(folder, "out.wav")
        run = host("play", win_path(path), "--out", win_path(out), "--quiet", "--at", "4000:infodlg",
                   *steps("wait " + INFO, "dump", "close", "wait-gone"), "--at", "4500:stop")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertEqual(control(dump, PREVIOUS)["enabled"], "1")
        self.assertEqual(control(dump, NEXT)["enabled"], "1")
        self.assertIn("Serial number: ", control(dump, INFO_TEXT)["text"])

    def test_a_stream_is_read_only(self):
        server = HostileServer(time_limit=120)
        server.start()
        self.addCleanup(server.stop)
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        run = host("play", server.url("/live/comments.ogg?loops=3"), "--out", win_path(os.path.join(folder, "o.wav")),
                   "--quiet", "--at", "1000:infodlg", *steps("wait " + INFO, "dump", shot("info-stream"), "close",
                                                             "wait-gone"), "--at", "1500:stop")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertEqual(control(dump, UPDATE)["enabled"], "0")
        self.assertEqual(control(dump, ADD_NEW)["enabled"], "0")
        self.assertEqual(control(dump, DELETE)["enabled"], "0")
        self.assertEqual(control(dump, GENRE)["class"], "Edit", "the drop-down became a read-only field")
        self.assertEqual(control(dump, TITLE)["text"], "Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u2615")
        self.assertNotIn("File size", control(dump, INFO_TEXT)["text"])


class RealKeys(unittest.TestCase):
    """A person at the keyboard: the focus starts in the first field, Tab moves on, Enter is
    Update and Escape is Close."""

    def type_into_dialog(self, path, *keys):
        return host_with_input(["infodlg", win_path(path), "--step", "wait " + INFO, "--step", "wait-gone",
                                "--step-wait", "20000", "--timeout", "40"], INFO + " - song",
                               lambda window: play_keys(keys))

    def test_typing_tab_and_enter_update_the_file(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = copy_of("notags.ogg", folder)
        run = self.type_into_dialog(path, ("type", "Typed title"), ("key", "Tab"), ("type", "Typed artist"),
                                    ("key", "Return"))
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(listed_comments(path)[:2], ["TITLE=Typed title", "ARTIST=Typed artist"])

    def test_escape_closes_without_writing(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = copy_of("notags.ogg", folder)
        with open(path, "rb") as f:
            before = f.read()
        run = self.type_into_dialog(path, ("type", "Not kept"), ("key", "Escape"))
        self.assertEqual(run.returncode, 0, report(run))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
