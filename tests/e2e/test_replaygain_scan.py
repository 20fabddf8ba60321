"""The plug-in's ReplayGain scanner through the stand-in player's rgscan command, end to end:
loudgain (libebur128 behind an FFmpeg decoder) judges the loudness and gains of tracks, links of
a chain and albums; the written tags are read back with vorbiscomment, ogginfo finds nothing
wrong with the file and oggdec decodes the same audio; the written file, played with ReplayGain
on, comes out at -18 LUFS. Bad input gets a line of its own and is left untouched."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from hostrun import HOST, DLL, HOST_STATUSES, WINE, fixture, oggdec, play, record, run_windows, win_path

# 1, 2 and 6 channels, 8 to 96 kHz, quiet and loud.
TRACK_FIXTURES = ["demo.ogg", "stereo44.ogg", "mono.ogg", "rate8k.ogg", "rate96k.ogg", "six.ogg",
                  "rg_loud.ogg", "rg_quiet.ogg"]
ALBUM_FIXTURES = ["demo.ogg", "mono.ogg", "rate96k.ogg", "six.ogg", "rg_quiet.ogg"]
RG_TAGS = ["REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"]

# loudgain prints two decimals, and so do we: each side rounds a value that libebur128 gives
# both, so the two may differ by one step in the last place, never more.
GAIN_TOLERANCE = 0.01 + 1e-9


def scratch():
    return tempfile.mkdtemp(prefix="corvalen-rgscan-")


def rgscan(*args):
    """Runs rgscan (see winerun.py): (exit status, its lines split at tabs, its stderr)."""
    cmd = [WINE, HOST, "rgscan", *[win_path(a) if os.path.exists(a) else a for a in args], "--dll", win_path(DLL)]
    run = run_windows(cmd, 600, statuses=HOST_STATUSES, universal=False)
    lines = [line.split("\t") for line in run.stdout.splitlines() if line]
    return run.returncode, lines, run.stderr


def by_file(lines, kind="track"):
    """{(base name, link): fields} of the lines of one kind."""
    return {(line[1].split("\\")[-1], line[2]): line for line in lines if line[0] == kind}


def loudgain(paths, album=False):
    """{base name or "Album": (loudness, gain)} as loudgain measures them."""
    out = subprocess.run(["loudgain", "-q", "-O", *(["-a"] if album else []), *paths],
                         capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines()[1:]:
        fields = line.split("\t")
        name = "Album" if fields[0] == "Album" else os.path.basename(fields[0])
        result[name] = (float(fields[1].split()[0]), float(fields[8].split()[0]))
    return result


def vorbis_comments(path):
    out = subprocess.run(["vorbiscomment", "-l", path], capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def ogg_links(path):
    """The file's pages grouped into one byte string per logical stream, in order."""
    with open(path, "rb") as f:
        data = f.read()
    links, serials, at = [], [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS", "not a page at %d" % at
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        serial = struct.unpack_from("<I", data, at + 14)[0]
        if not serials or serials[-1] != serial:
            serials.append(serial)
            links.append(b"")
        links[-1] += data[at:at + size]
        at += size
    return links


class MeasuresAsLoudgainDoes(unittest.TestCase):
    def test_track_gains_match_loudgain(self):
        paths = [fixture(name) for name in TRACK_FIXTURES]
        code, lines, err = rgscan(*paths)
        self.assertEqual(code, 0, err)
        record("lines", "\n".join("\t".join(line[2:]) for line in lines))
        ours = by_file(lines)
        theirs = loudgain(paths)
        for name in TRACK_FIXTURES:
            with self.subTest(name):
                line = ours[(name, "1")]
                self.assertEqual(line[6], "measured")
                self.assertLessEqual(abs(float(line[3]) - theirs[name][0]), GAIN_TOLERANCE)
                self.assertLessEqual(abs(float(line[4]) - theirs[name][1]), GAIN_TOLERANCE)
                # The gain is what brings the track to -18 LUFS.
                self.assertAlmostEqual(float(line[4]), -18 - float(line[3]), delta=0.011)

    def test_album_is_measured_over_all_files_together(self):
        paths = [fixture(name) for name in ALBUM_FIXTURES]
        code, lines, err = rgscan("--album", *paths)
        self.assertEqual(code, 0, err)
        album = [line for line in lines if line[0] == "album"]
        self.assertEqual(len(album), 1, lines)
        theirs = loudgain(paths, album=True)
        self.assertLessEqual(abs(float(album[0][3]) - theirs["Album"][0]), GAIN_TOLERANCE)
        self.assertLessEqual(abs(float(album[0][4]) - theirs["Album"][1]), GAIN_TOLERANCE)
        # The album peak is the largest track peak.
        peaks = [float(line[5]) for line in lines if line[0] == "track"]
        self.assertEqual(float(album[0][5]), max(peaks))
        # And tracks of an album scan are still measured one by one.
        for name, (loudness, _) in loudgain(paths).items():
            self.assertLessEqual(abs(float(by_file(lines)[(name, "1")][3]) - loudness), GAIN_TOLERANCE)

    def test_each_link_of_a_chain_is_a_track(self):
        folder = scratch()
        parts = []
        for i, data in enumerate(ogg_links(fixture("chained.ogg"))):
            parts.append(os.path.join(folder, "link%d.ogg" % (i + 1)))
            with open(parts[-1], "wb") as f:
                f.write(data)
        code, lines, err = rgscan(fixture("chained.ogg"))
        self.assertEqual(code, 0, err)
        tracks = [line for line in lines if line[0] == "track"]
        self.assertEqual([line[2] for line in tracks], ["1", "2", "3"])
        theirs = loudgain(parts)
        for line, part in zip(tracks, parts):
            with self.subTest(link=line[2]):
                self.assertLessEqual(abs(float(line[3]) - theirs[os.path.basename(part)][0]), GAIN_TOLERANCE)


class WritesTheTags(unittest.TestCase):
    def test_album_write_adds_four_tags_and_keeps_the_rest(self):
        folder = scratch()
        names = ["demo.ogg", "chained.ogg", "rg_track.ogg"]
        paths = []
        for name in names:
            paths.append(os.path.join(folder, name))
            shutil.copyfile(fixture(name), paths[-1])
        before = {p: vorbis_comments(p) for p in paths}
        pcm_before = {p: oggdec(p) for p in paths}
        code, lines, err = rgscan("--album", "--write", *paths)
        self.assertEqual(code, 0, err)
        tracks = by_file(lines)
        album = [line for line in lines if line[0] == "album"][0]
        for path in paths:
            name = os.path.basename(path)
            with self.subTest(name):
                comments = vorbis_comments(path)
                kept = [c for c in before[path] if c.split("=")[0].upper() not in RG_TAGS]
                self.assertEqual([c for c in comments if c.split("=")[0].upper() not in RG_TAGS], kept)
                line = tracks[(name, "1")]
                self.assertEqual(line[6], "written")
                tags = dict(c.split("=", 1) for c in comments if c.split("=")[0] in RG_TAGS)
                self.assertEqual(set(tags), set(RG_TAGS))
                self.assertEqual(float(tags["REPLAYGAIN_TRACK_GAIN"].split()[0]), float(line[4]))
                self.assertEqual(tags["REPLAYGAIN_TRACK_PEAK"], line[5])
                self.assertEqual(float(tags["REPLAYGAIN_ALBUM_GAIN"].split()[0]), float(album[4]))
                self.assertEqual(tags["REPLAYGAIN_ALBUM_PEAK"], album[5])
                self.assertRegex(tags["REPLAYGAIN_TRACK_GAIN"], r"^[+-]\d+\.\d\d dB$")
                ogginfo = subprocess.run(["ogginfo", path], capture_output=True, text=True)
                self.assertEqual(ogginfo.returncode, 0, ogginfo.stdout)
                self.assertNotIn("WARNING", ogginfo.stdout)
                self.assertEqual(oggdec(path), pcm_before[path])
                record(name, "\n".join(comments))
        # Every link of the chain got its own track values.
        chain = subprocess.run(["ogginfo", paths[1]], capture_output=True, text=True).stdout
        for link in ("2", "3"):
            self.assertIn("REPLAYGAIN_TRACK_GAIN=" + "%+.2f dB" % float(tracks[("chained.ogg", link)][4]), chain)

    def test_track_scan_leaves_album_tags_alone(self):
        folder = scratch()
        path = os.path.join(folder, "song.ogg")
        shutil.copyfile(fixture("rg_album.ogg"), path)
        code, lines, err = rgscan("--write", path)
        self.assertEqual(code, 0, err)
        comments = vorbis_comments(path)
        self.assertIn("REPLAYGAIN_ALBUM_GAIN=-9.00 dB", comments)
        self.assertIn("REPLAYGAIN_ALBUM_PEAK=0.8", comments)
        self.assertNotIn("REPLAYGAIN_TRACK_GAIN=-6.00 dB", comments)
        self.assertEqual(sum(c.startswith("REPLAYGAIN_TRACK_GAIN=") for c in comments), 1)

    def test_written_file_plays_at_the_reference_loudness(self):
        folder = scratch()
        for name in ("rg_quiet.ogg", "demo.ogg"):
            with self.subTest(name):
                path = os.path.join(folder, name)
                shutil.copyfile(fixture(name), path)
                code, _, err = rgscan("--write", path)
                self.assertEqual(code, 0, err)
                run = play(path, "--fast", "--set", "rg=1", "--set", "rg_mode=0", "--set", "rg_noclip=0",
                           "--set", "preamp=0", "--set", "bps=2")
                self.assertEqual(run.returncode, 0, run.stderr)
                loudness = loudgain([run.out])[os.path.basename(run.out)][0]
                self.assertAlmostEqual(loudness, -18.0, delta=0.1)


class BadInputIsReportedAndLeftAlone(unittest.TestCase):
    def test_each_bad_file_gets_its_own_line_and_the_others_are_written(self):
        folder = scratch()
        names = ["notogg.ogg", "empty.ogg", "damaged.ogg", "silence.ogg", "cutheaders.ogg", "stereo44.ogg"]
        paths = []
        for name in names:
            paths.append(os.path.join(folder, name))
            shutil.copyfile(fixture(name), paths[-1])
        readonly = os.path.join(folder, "readonly.ogg")
        shutil.copyfile(fixture("mono.ogg"), readonly)
        os.chmod(readonly, 0o444)
        missing = os.path.join(folder, "missing.ogg")
        before = {}
        for path in paths + [readonly]:
            with open(path, "rb") as f:
                before[path] = f.read()
        code, lines, err = rgscan("--album", "--write", *paths, readonly, win_path(missing))
        self.assertEqual(code, 9, err)
        failed = {line[1].split("\\")[-1]: line[6] for line in lines if line[0] == "failed"}
        tracks = by_file(lines)
        self.assertEqual(failed["notogg.ogg"], "not an Ogg Vorbis file")
        self.assertEqual(failed["empty.ogg"], "the file is empty")
        self.assertEqual(failed["cutheaders.ogg"], "not an Ogg Vorbis file")
        self.assertRegex(failed["damaged.ogg"], r"^damaged: the audio breaks off at \d+\.\d\d s$")
        self.assertEqual(failed["missing.ogg"], "no such file")
        self.assertEqual(tracks[("silence.ogg", "1")][3:], ["-", "-", "0.000000", "silent"])
        self.assertTrue(tracks[("readonly.ogg", "1")][6].startswith("not written: "), lines)
        self.assertEqual(tracks[("stereo44.ogg", "1")][6], "written")
        for path in paths + [readonly]:
            if os.path.basename(path) == "stereo44.ogg":
                continue
            with open(path, "rb") as f:
                self.assertEqual(f.read(), before[path], path)
        record("failed", "\n".join(sorted("%s: %s" % item for item in failed.items())))

    def test_an_album_with_nothing_measured_says_so(self):
        # Only refused files: nothing was measured, so there is no peak to give. Only silent
        # files: the album is silent, its peak that of the silence.
        folder = scratch()
        cases = [(["notogg.ogg", "empty.ogg"], ["-", "-", "-", "nothing measured"]),
                 (["silence.ogg"], ["-", "-", "0.000000", "silent"])]
        for names, expected in cases:
            with self.subTest(names):
                paths = []
                for name in names:
                    paths.append(os.path.join(folder, name))
                    shutil.copyfile(fixture(name), paths[-1])
                code, lines, err = rgscan("--album", *paths)
                album = [line for line in lines if line[0] == "album"]
                self.assertEqual(len(album), 1, lines)
                self.assertEqual(album[0][3:], expected, lines)


if __name__ == "__main__":
    unittest.main()
