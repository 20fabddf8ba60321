"""The ReplayGain scanner in the plug-in's dialogs: the info dialog's "Scan ReplayGain" fills the
track tags, which Update writes like any edit; the configuration dialog's "Scan ReplayGain..."
takes files from the system's open dialog (typed in with real keys), scans them as an album,
shows the table and writes on confirmation, naming the file it could not write, and a scan
cancelled in its progress window writes nothing. The command line's rgscan is the yardstick for
the values the dialogs show."""
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from hostrun import fixture, record, win_path
from test_config_dialog import CONFIG
from test_dialog_driver import control, dumps, focus_window, host, play_keys, report, run_with_input, steps
from test_info_dialog import assert_pictured, infodlg, shot
from test_rewrite import assert_valid
from test_replaygain_scan import rgscan, vorbis_comments

OK, CANCEL = 1, 2
INFO = "Ogg Vorbis info - song"
HIDE_SPECIAL, SCAN_TRACK, TAG_LIST = 1058, 1100, 1008
SCAN_ALBUM, RESULTS_TABLE, WRITE, SUMMARY = 1101, 1114, 1115, 1116
FILE_LABEL, FILE_BAR, COUNT_LABEL, ALL_BAR = 1110, 1111, 1112, 1113
CHOOSER = "Select Ogg files to scan as one album"
PROGRESS = "Scanning ReplayGain"
RESULTS = "ReplayGain scan"
NOT_WRITTEN = "Not written"
MESSAGE_TEXT = 0xFFFF


def scratch():
    folder = tempfile.mkdtemp(prefix="corvalen-rgdialog-")
    return folder


# The page checksum through zlib: the Ogg CRC is zlib's CRC-32 taken MSB first, so each byte's
# bits and the result are reversed around it (init 0, no final xor).
BIT_REVERSED = bytes(int("{:08b}".format(b)[::-1], 2) for b in range(256))


def ogg_checksum(page):
    raw = zlib.crc32(page.translate(BIT_REVERSED), 0xFFFFFFFF) ^ 0xFFFFFFFF
    return int("{:032b}".format(raw)[::-1], 2)


def long_chain(path, source, links):
    """A chain of `links` copies of a one-link fixture, each with serial numbers of its own: a
    file that takes seconds to scan, made in a moment."""
    with open(fixture(source), "rb") as f:
        data = f.read()
    with open(path, "wb") as out:
        for link in range(links):
            at = 0
            while at < len(data):
                segments = data[at + 26]
                size = 27 + segments + sum(data[at + 27:at + 27 + segments])
                page = bytearray(data[at:at + size])
                struct.pack_into("<I", page, 14, (struct.unpack_from("<I", page, 14)[0] + link) & 0xFFFFFFFF)
                struct.pack_into("<I", page, 22, 0)
                struct.pack_into("<I", page, 22, ogg_checksum(bytes(page)))
                out.write(page)
                at += size


def scan_album_of(folder, typed, *after):
    """The configuration dialog's "Scan ReplayGain...", the names typed into the system's open
    dialog with real keys (the dialog opens in the folder), then the steps after."""
    def choose(printed):
        printed("dump-end")
        focus_window(CHOOSER, printed)
        play_keys([("type", typed), ("key", "Return")])

    return run_with_input(["config", *steps("wait " + CONFIG, "click %d" % SCAN_ALBUM, "wait " + CHOOSER, "dump",
                                            *after), "--timeout", "120"], choose, cwd=folder)


def rows(dump):
    """The results table's rows, each a list of its columns."""
    return [text.split("\t") for text in dump.items[RESULTS_TABLE]]


class InfoDialogScan(unittest.TestCase):
    def test_scan_fills_the_track_tags_and_update_writes_them(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("rg_album.ogg"), path)
        before = vorbis_comments(path)
        run = infodlg(path, "wait " + INFO, "check %d 1" % HIDE_SPECIAL, "click %d" % SCAN_TRACK,
                      "wait-enabled %d" % OK, "dump", shot("info-rgscan"), "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        assert_pictured(self, "info-rgscan")
        (after_scan,) = dumps(run)
        # The special fields come out of hiding, so that the values are seen before they are written.
        self.assertEqual(control(after_scan, HIDE_SPECIAL)["checked"], "0")
        _, lines, _ = rgscan(fixture("rg_album.ogg"))
        gain, peak = "%+.2f dB" % float(lines[0][4]), lines[0][5]
        listed = after_scan.items[TAG_LIST]
        self.assertIn("REPLAYGAIN_TRACK_GAIN=" + gain, listed)
        self.assertIn("REPLAYGAIN_TRACK_PEAK=" + peak, listed)
        # The album tags, and every other comment, stay as they were.
        self.assertIn("REPLAYGAIN_ALBUM_GAIN=-9.00 dB", listed)
        written = vorbis_comments(path)
        self.assertEqual([c for c in written if not c.startswith("REPLAYGAIN_TRACK_")],
                         [c for c in before if not c.startswith("REPLAYGAIN_TRACK_")])
        self.assertIn("REPLAYGAIN_TRACK_GAIN=" + gain, written)
        self.assertIn("REPLAYGAIN_TRACK_PEAK=" + peak, written)

    def test_scan_and_update_while_the_file_plays(self):
        # The file is measured while the decode thread reads it, and the tags go in through the
        # swap between two of its blocks.
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("demo.ogg"), path)
        run = host("play", win_path(path), "--out", win_path(os.path.join(folder, "out.wav")), "--quiet",
                   "--at", "1000:infodlg", *steps("wait " + INFO, "click %d" % SCAN_TRACK, "wait-enabled %d" % OK,
                                                  "click %d" % OK, "wait-gone"), "--at", "3000:stop")
        self.assertEqual(run.returncode, 0, report(run))
        _, lines, _ = rgscan(fixture("demo.ogg"))
        self.assertIn("REPLAYGAIN_TRACK_GAIN=%+.2f dB" % float(lines[0][4]), vorbis_comments(path))
        assert_valid(self, path)

    def test_a_file_that_cannot_be_measured_says_why_and_stays_as_it_was(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("damaged.ogg"), path)
        with open(path, "rb") as f:
            before = f.read()
        run = infodlg(path, "wait " + INFO, "click %d" % SCAN_TRACK, "wait " + RESULTS, "dump", "click %d" % OK,
                      "wait-gone", "click %d" % CANCEL, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        (message,) = dumps(run)
        self.assertRegex(control(message, MESSAGE_TEXT)["text"],
                         r"^The file could not be measured:\r\n\r\ndamaged: the audio breaks off at \d+\.\d\d s$")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


class AlbumScanFromTheConfigurationDialog(unittest.TestCase):
    def test_pick_scan_and_confirm_with_real_keys(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        sources = {"a.ogg": "demo.ogg", "b.ogg": "chained.ogg", "c.ogg": "mono.ogg", "d.ogg": "notogg.ogg"}
        for name, source in sources.items():
            shutil.copyfile(fixture(source), os.path.join(folder, name))
        # c.ogg can be measured but not written.
        os.chmod(os.path.join(folder, "c.ogg"), 0o444)
        self.addCleanup(os.chmod, os.path.join(folder, "c.ogg"), 0o644)
        untouched = {}
        for name in ("c.ogg", "d.ogg"):
            with open(os.path.join(folder, name), "rb") as f:
                untouched[name] = f.read()

        run = scan_album_of(folder, '"a.ogg" "b.ogg" "c.ogg" "d.ogg"',
                            "wait " + RESULTS, "dump", shot("rg-results"), "click %d" % WRITE, "wait " + NOT_WRITTEN,
                            "dump", "click %d" % OK, "wait-gone", "dump", "click %d" % CANCEL, "wait-gone",
                            "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        assert_pictured(self, "rg-results")
        # Which control holds the focus when a dump is taken depends on when Wine hears of the
        # activation that follows the open dialog and the message box; the dumps are kept out of
        # the record, and what both builds must show alike is recorded by itself.
        _, results, warning, written = dumps(run, timed=True)
        record("results", "\n".join("\t".join(row) for row in rows(results)) + "\n" +
               control(results, SUMMARY)["text"])
        record("after writing", "\n".join("\t".join(row) for row in rows(written)) + "\n" +
               control(warning, MESSAGE_TEXT)["text"])

        # The table shows what the command line measures for the same files as one album.
        code, lines, err = rgscan("--album", *[os.path.join(folder, name) for name in sorted(sources)])
        self.assertEqual(code, 9, err)
        album = next(line for line in lines if line[0] == "album")
        expected = []
        for line in lines:
            name = line[1].split("\\")[-1]
            if line[0] == "failed":
                expected.append([name, "", "", "", "", "", line[6]])
            elif line[0] == "track":
                label = name + (" #" + line[2] if name == "b.ogg" else "")
                expected.append([label, line[3] + " LUFS", "%+.2f dB" % float(line[4]), line[5],
                                 "%+.2f dB" % float(album[4]), album[5], "measured"])
        self.assertEqual(rows(results), expected)
        self.assertTrue(control(results, SUMMARY)["text"].startswith(
            "Album: %s LUFS, gain %+.2f dB, peak %s." % (album[3], float(album[4]), album[5])))

        # Write: the read-only file is named with its reason, the others hold the tags.
        text = control(warning, MESSAGE_TEXT)["text"]
        self.assertIn(win_path(os.path.join(folder, "c.ogg")) + ": ", text)
        self.assertEqual(text.count(win_path(folder)), 1, text)
        statuses = {row[0]: row[6] for row in rows(written)}
        self.assertEqual(statuses["a.ogg"], "written")
        self.assertEqual(statuses["b.ogg #3"], "written")
        self.assertTrue(statuses["c.ogg"].startswith("not written: "), statuses)
        self.assertEqual(statuses["d.ogg"], "not an Ogg Vorbis file")
        self.assertFalse(control(written, WRITE)["enabled"] == "1", "Write stays off once written")
        for name in ("a.ogg", "b.ogg"):
            comments = vorbis_comments(os.path.join(folder, name))
            self.assertIn("REPLAYGAIN_ALBUM_GAIN=%+.2f dB" % float(album[4]), comments)
            self.assertIn("REPLAYGAIN_ALBUM_PEAK=" + album[5], comments)
        for name, data in untouched.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_an_album_of_files_that_cannot_be_measured_says_nothing_was_measured(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        for name, source in {"a.ogg": "notogg.ogg", "b.ogg": "empty.ogg"}.items():
            shutil.copyfile(fixture(source), os.path.join(folder, name))
        run = scan_album_of(folder, '"a.ogg" "b.ogg"', "wait " + RESULTS, "dump", "click %d" % CANCEL, "wait-gone",
                            "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        results = dumps(run, timed=True)[1]
        self.assertEqual(control(results, SUMMARY)["text"], "Album: nothing was measured. There is nothing to write.")
        self.assertEqual([row[6] for row in rows(results)], ["not an Ogg Vorbis file", "the file is empty"])
        self.assertEqual(control(results, WRITE)["enabled"], "0")

    def test_progress_shows_and_cancel_writes_nothing(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        # Ten minutes of 96 kHz audio: seconds of scanning even natively.
        path = os.path.join(folder, "long.ogg")
        long_chain(path, "rate96k.ogg", 120)
        with open(path, "rb") as f:
            before = f.read()

        # Once cancelled, no table follows: the configuration dialog is the one left to close.
        run = scan_album_of(folder, "long.ogg", "wait " + PROGRESS, "dump", shot("rg-progress"), "click %d" % CANCEL,
                            "wait-gone", "wait-enabled %d" % OK, "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        assert_pictured(self, "rg-progress")
        _, progress = dumps(run, timed=True)
        self.assertEqual(control(progress, FILE_LABEL)["text"], "Scanning " + win_path(path))
        self.assertRegex(control(progress, COUNT_LABEL)["text"], r"^0 of 1 files done$")
        self.assertLess(int(control(progress, ALL_BAR)["position"]), 1000)
        self.assertEqual(control(progress, CANCEL)["enabled"], "1")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
