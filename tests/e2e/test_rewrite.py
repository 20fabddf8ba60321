"""The stand-in player's rewrite command and its --at T:rewrite steps, end to end: the plug-in's
rewriter writes new comments or fixes the seeking information of copies of the fixtures, and the
Vorbis tools and oggz judge the result (vorbiscomment lists the comments, ogginfo and
oggz-validate find nothing wrong, oggdec decodes the same audio). A file rewritten while it plays
is swapped under the decode thread, and the output is sample for sample that of a play without
the rewrite. Last, faults on a real 1 MB disk: a disk that fills up during the copy, no room
beside the file, no temp folder, a read-only file."""
import collections
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from hostile_server import ogg_crc
from hostrun import DLL, HOST, HOST_STATUSES, WINE, Run, fixture, oggdec, read_wav, record, record_file, run_windows, \
    win_path
from smalldisk import fill, free_bytes, mount_small_disk

# A value of 100 KB: the comment header then spans many pages, and no command line carries it.
BIG_VALUE = "x" * (100 * 1024)
# Text outside the basic plane, two values of one name, '=' inside a value, an empty value.
TAGS = ["TITLE=Caf\u00e9 \U0001F3B5 live", "ARTIST=One", "ARTIST=Two", "COMMENT=a=b=c", "EMPTY=", "NOTES=" + BIG_VALUE]


# ---------------------------------------------------------------------------------------------
# Running the host, and the peers that judge its work.

def scratch():
    return tempfile.mkdtemp(prefix="corvalen-rewrite-")


def copy_of(name, folder):
    path = os.path.join(folder, "song.ogg")
    shutil.copyfile(fixture(name), path)
    return path


def tags_file(folder, comments, name="tags.txt"):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(c + "\n" for c in comments))
    return path


def run_wine(cmd, events=None, workdir=None, statuses=None):
    """Runs cmd, a Windows program under Wine, through winerun (output in files, an end it cannot
    explain explained)."""
    return Run(run_windows(cmd, 180, statuses=statuses, universal=False), events, workdir)


def host(*args, workdir=None):
    """tarvoxhost ARGS with this build's DLL; a play keeps its event log in workdir."""
    cmd = [WINE, HOST, *args, "--dll", win_path(DLL)]
    events = None
    if args[0] == "play":
        events = os.path.join(workdir, "events.txt")
        cmd += ["--events", win_path(events)]
    return run_wine(cmd, events, workdir, HOST_STATUSES)


def play(path, *options, workdir=None):
    """Plays path; the output lands in run.workdir/out.wav (and out-N.wav for later opens)."""
    workdir = workdir or scratch()
    out = os.path.join(workdir, "out.wav")
    run = host("play", win_path(path), "--out", win_path(out), "--quiet", *options, workdir=workdir)
    run.out = out
    return run


def rewrite(path, *options):
    """tarvoxhost rewrite PATH OPTIONS; run.result is its "rewrite: ..." line."""
    run = host("rewrite", win_path(path), *options)
    run.result = next((line for line in run.stdout.splitlines() if line.startswith("rewrite: ")), None)
    return run


def listed_comments(path):
    """What vorbiscomment lists for the file's first link, in UTF-8 as written."""
    out = subprocess.run(["vorbiscomment", "-l", "-R", path], capture_output=True, check=True).stdout
    return out.decode("utf-8").split("\n")[:-1]


def ogginfo(path, tool="ogginfo"):
    proc = subprocess.run([tool, path], capture_output=True, text=True, errors="replace")
    return proc.returncode, proc.stdout + proc.stderr


def assert_valid(test, path, tool="ogginfo"):
    """ogginfo (or the info tool named, opusinfo for Opus files) reports neither an error nor a
    warning, and oggz-validate passes."""
    code, report = ogginfo(path, tool)
    test.assertEqual(code, 0, report)
    test.assertIsNone(re.search(r"(?i)\b(warning|error)", report), report)
    proc = subprocess.run(["oggz-validate", path], capture_output=True, text=True, errors="replace")
    test.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


def decoded(path):
    """The reference decoder's 16-bit WAV of every link of the file, as bytes. The decoder
    stops at a link whose format differs from the first, so each link is decoded alone."""
    links = {}
    for page in pages_of(read_bytes(path)):
        links.setdefault(bytes(page[14:18]), bytearray()).extend(page)
    folder = scratch()
    try:
        wavs = []
        for k, link in enumerate(links.values()):
            name = os.path.join(folder, "%d.ogg" % k)
            with open(name, "wb") as f:
                f.write(link)
            subprocess.run(["oggdec", "-Q", "-b", "16", "-o", name + ".wav", name], check=True)
            wavs.append(read_bytes(name + ".wav"))
        return wavs
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(path):
    return hashlib.sha256(read_bytes(path)).hexdigest()


def wav_files(out):
    """out.wav and the out-N.wav files of later opens of the output, in order."""
    files = [out] if os.path.exists(out) else []
    n = 2
    while os.path.exists("%s-%d.wav" % (out[:-4], n)):
        files.append("%s-%d.wav" % (out[:-4], n))
        n += 1
    return files


def story(run):
    quiet = {"write", "vis", "vis2", "dsp"}
    lines = [" ".join(e) for e in run.events if len(e) > 1 and e[1] not in quiet]
    return "exit %d\nstdout:\n%s\nstderr:\n%s\nevents:\n%s" % (run.returncode, run.stdout[-3000:], run.stderr,
                                                               "\n".join(lines[-80:]))


def event_index(run, *words):
    """Index of the first event whose name and arguments start with words, or None."""
    return next((i for i, e in enumerate(run.events) if e[1:1 + len(words)] == list(words)), None)


# The Ogg page layer: a file saved from the middle of a stream, and a file's links.

def pages_of(data):
    pages = []
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append(bytearray(data[at:at + length]))
        at += length
    assert at == len(data), "the file is not a sequence of whole pages"
    return pages


def granule(page):
    return int.from_bytes(page[6:14], "little", signed=True)


def join_pages(pages):
    """The pages renumbered from 0 with their checksums set, as a recorder would save them."""
    out = bytearray()
    for sequence, page in enumerate(pages):
        page = bytearray(page)
        page[18:22] = sequence.to_bytes(4, "little")
        page[22:26] = b"\0\0\0\0"
        page[22:26] = ogg_crc(page).to_bytes(4, "little")
        out += page
    return bytes(out)


def playback_length(report):
    """ogginfo's playback length of the first stream, in seconds."""
    m = re.search(r"Playback length: (\d+)m:([\d.]+)s", report)
    return int(m.group(1)) * 60 + float(m.group(2)) if m else None


# ---------------------------------------------------------------------------------------------

class CommandLine(unittest.TestCase):
    def test_a_rewrite_needs_comments_or_the_fix_but_not_both(self):
        folder = scratch()
        path = copy_of("stereo44.ogg", folder)
        tags = tags_file(folder, ["TITLE=t"])
        blank = tags_file(folder, ["", ""], "blank.txt")
        bad = tags_file(folder, ["no equals sign"], "bad.txt")
        for options in [(), ("--fix", "--tag", "A=b"), ("--fix", "--tags-file", win_path(tags)), ("--tag", "=b"),
                        ("--tags-file", win_path(blank)), ("--tags-file", win_path(bad)),
                        ("--tags-file", win_path(os.path.join(folder, "missing.txt"))), ("--fix", "--out", "x.wav")]:
            with self.subTest(options):
                run = rewrite(path, *options)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIsNone(run.result)
        for args in [("play", win_path(path), "--fast", "--tag", "A=b"),
                     ("play", win_path(path), "--fast", "--at", "0:rewrite"),
                     ("info", win_path(path), "--fix")]:
            with self.subTest(args):
                self.assertEqual(host(*args, workdir=folder).returncode, 2)
        self.assertEqual(sha256(path), sha256(fixture("stereo44.ogg")))
        shutil.rmtree(folder, ignore_errors=True)

    def test_a_failed_rewrite_says_why_and_exits_9(self):
        folder = scratch()
        run = rewrite(os.path.join(folder, "missing.ogg"), "--fix")
        self.assertEqual(run.returncode, 9, run.stderr)
        self.assertTrue(run.result.startswith("rewrite: failed: "), run.stdout)
        self.assertIn("file_bytes: -1", run.stdout)
        shutil.rmtree(folder, ignore_errors=True)


class NewComments(unittest.TestCase):
    def test_the_tools_list_exactly_the_comments_written_and_decode_the_same_audio(self):
        # The first comment comes on the command line, the rest (the emoji and the 100 KB value
        # among them) from a tags file; together they keep the order given. Later links of a
        # chained file keep their own comments.
        cases = [
            ("stereo44.ogg", []),
            ("chained.ogg", ["TITLE=Link Two", "TITLE=Link Three"]),
        ]
        for name, later_links in cases:
            with self.subTest(name):
                folder = scratch()
                path = copy_of(name, folder)
                before = decoded(path)
                tags = tags_file(folder, TAGS[1:])
                run = rewrite(path, "--tag", "TITLE=first", "--tags-file", win_path(tags))
                self.assertEqual(run.returncode, 0, story(run))
                self.assertEqual(run.result, "rewrite: ok")
                self.assertIn("file_bytes: %d\n" % os.path.getsize(fixture(name)), run.stdout)
                self.assertRegex(run.stdout, r"rewrite_ms: \d+\.\d{3}\n")
                self.assertEqual(listed_comments(path), ["TITLE=first"] + TAGS[1:])
                record_file("rewritten file", path)
                assert_valid(self, path)
                _, report = ogginfo(path)
                self.assertEqual(re.findall(r"^\t(TITLE=Link.*)$", report, re.M), later_links)
                self.assertTrue(decoded(path) == before, "the audio changed")
                self.assertEqual(sorted(os.listdir(folder)), ["song.ogg", "tags.txt"])
                shutil.rmtree(folder, ignore_errors=True)


class SeekingInfoFix(unittest.TestCase):
    RATE = 44100

    def test_a_file_saved_from_the_middle_of_a_stream_gets_its_length_and_seeks(self):
        # The header pages of stereo44.ogg, then its audio pages from 6 s on: what a recorder
        # that joined a broadcast there saved. Its positions count from the broadcast's start,
        # and by 6 s the first kept page's position is beyond what a stream starting at zero
        # could have reached with the packets before it, which is how the fix tells a cut file.
        folder = scratch()
        pages = pages_of(read_bytes(fixture("stereo44.ogg")))
        headers = [p for p in pages[:3] if granule(p) == 0]
        audio = pages[len(headers):]
        first = next(i for i, p in enumerate(audio) if granule(p) > 6 * self.RATE)
        kept = audio[first:]
        path = os.path.join(folder, "cut.ogg")
        with open(path, "wb") as f:
            f.write(join_pages(headers + kept))
        # The audio kept: the packets ending on the first kept page and after it, give or take
        # the packets begun on that page.
        shortest = (granule(kept[-1]) - granule(kept[0])) / self.RATE
        longest = (granule(kept[-1]) - granule(audio[first - 1])) / self.RATE

        run = rewrite(path, "--fix")
        self.assertEqual(run.returncode, 0, story(run))
        record_file("fixed file", path)
        _, report = ogginfo(path)
        length = playback_length(report)
        self.assertIsNotNone(length, report)
        self.assertGreaterEqual(length, shortest - 0.001, report)
        self.assertLessEqual(length, longest + 0.001, report)

        info = host("info", win_path(path))
        self.assertEqual(info.returncode, 0, info.stderr)
        length_ms = int(re.search(r"length_ms: (-?\d+)", info.stdout).group(1))
        self.assertAlmostEqual(length_ms / 1000, length, delta=0.002)

        # A seek lands where asked: after the flush the plug-in plays what the reference decoder
        # gives of the fixed file from that sample on (dither off: within two steps of its
        # rounding, as in test_playback).
        target_ms = 2000
        seek = play(path, "--speed", "8", "--set", "dither=0", "--at", "500:seek=%d" % target_ms, workdir=folder)
        self.assertEqual(seek.returncode, 0, story(seek))
        self.assertEqual(seek.named("flush"), [[str(target_ms)]], story(seek))
        flush = event_index(seek, "flush")
        after = sum(int(e[2]) for e in seek.events[flush:] if e[1] == "write") // 2
        _, _, _, ours = read_wav(seek.out)
        _, channels, _, reference = oggdec(path)
        reference = reference[target_ms * self.RATE // 1000 * channels:]
        self.assertEqual(after, len(reference), "samples after the seek: ours, the reference decoder's")
        self.assertLessEqual(max(abs(a - b) for a, b in zip(ours[-after:], reference)), 2)
        assert_valid(self, path)
        shutil.rmtree(folder, ignore_errors=True)


class SwapChecks:
    """Plays a file that is rewritten while it plays and compares the output with a play of the
    unchanged file. The Vorbis tests below use the build's fixtures and the Vorbis tools; another
    codec's tests give their own source, reader of comments and validity check."""
    reference = {}
    song = "song.ogg"

    @staticmethod
    def source(name):
        return fixture(name)

    @staticmethod
    def listed(path):
        return listed_comments(path)

    def assert_valid_file(self, path):
        assert_valid(self, path)

    @classmethod
    def reference_wavs(cls, name):
        # The same plug-in playing the unchanged fixture is the oracle: the conversion and its
        # dither are deterministic per play, and the device's speed does not change the audio.
        if name not in cls.reference:
            run = play(cls.source(name), "--fast")
            assert run.returncode == 0, story(run)
            cls.reference[name] = [read_wav(w) for w in wav_files(run.out)]
            shutil.rmtree(run.workdir, ignore_errors=True)
        return cls.reference[name]

    def check_swap(self, name, options, comments, title, rewrites=1):
        """Plays a copy of the fixture with options that rewrite it `rewrites` times, and checks
        the output, the events, the title shown and the file."""
        folder = scratch()
        path = os.path.join(folder, self.song)
        shutil.copyfile(self.source(name), path)
        tags = tags_file(folder, comments)
        run = play(path, *options, "--tags-file", win_path(tags), workdir=folder)
        self.assertEqual(run.returncode, 0, story(run))
        self.assertEqual(run.errors(), [], story(run))
        self.assertEqual(run.named("call").count(["rewrite"]), rewrites, story(run))
        self.assertEqual(run.named("rewrite"), [["ok"]] * rewrites, story(run))
        # The player was told to refresh the title, and the title shows the new file's.
        first_call = event_index(run, "call", "rewrite")
        titles = [" ".join(e[3:]) for e in run.events[first_call:] if e[1:3] == ["msg", "title"]]
        self.assertTrue(any(title in t for t in titles), story(run))

        ours = [read_wav(w) for w in wav_files(run.out)]
        reference = self.reference_wavs(name)
        self.assertEqual([w[:3] for w in ours], [w[:3] for w in reference])
        for k, (mine, theirs) in enumerate(zip(ours, reference)):
            first = next((i for i, (a, b) in enumerate(zip(mine[3], theirs[3])) if a != b), None)
            self.assertIsNone(first, "WAV file %d differs from sample %s on\n%s" % (k + 1, first, story(run)))
            self.assertEqual(len(mine[3]), len(theirs[3]))

        self.assertEqual(self.listed(path), comments)
        # What was played and written is the same whatever the timing of the swap.
        for w in wav_files(run.out):
            record_file("output " + os.path.basename(w), w)
        record_file("rewritten file", path)
        self.assert_valid_file(path)
        expected = {self.song, "tags.txt", "events.txt"} | {os.path.basename(w) for w in wav_files(run.out)}
        self.assertEqual(set(os.listdir(folder)), expected, "files left beside the song")
        shutil.rmtree(folder, ignore_errors=True)
        return run


class SwapWhilePlaying(SwapChecks, unittest.TestCase):
    def test_the_output_goes_on_at_the_same_sample(self):
        cases = [
            ("stereo44.ogg", ("--speed", "4", "--at", "1500:rewrite"), "swapped"),
            # In the second link, whose format differs from the first: the plug-in resumes at the
            # same absolute sample across links. Only the first link's comments change, so the
            # title shown is the second link's own.
            ("chained.ogg", ("--speed", "4", "--at", "4000:rewrite"), "Link Two"),
        ]
        for name, options, title in cases:
            with self.subTest(name, options=options):
                self.check_swap(name, options, ["TITLE=swapped", "ARTIST=\U0001F3B5"], title)

    def test_a_rewrite_while_paused_swaps_before_the_unpause(self):
        # The position stands still while paused, so all three steps come due at once; each
        # waits for the one before it, the unpause for the end of the rewrite.
        run = self.check_swap("stereo44.ogg", ("--speed", "4", "--at", "1000:pause", "--at", "1000:rewrite",
                                               "--at", "1000:unpause"), ["TITLE=paused"], "paused")
        order = [event_index(run, "call", "pause"), event_index(run, "rewrite", "ok"),
                 event_index(run, "call", "unpause")]
        self.assertEqual(order, sorted(order), story(run))

    def test_thirty_rewrites_during_one_play(self):
        # Every 250 ms of the 10 s file, on a device twice as fast as real time, each with the
        # 100 KB comment.
        steps = []
        for k in range(1, 31):
            steps += ["--at", "%d:rewrite" % (250 * k)]
        self.check_swap("stereo44.ogg", ("--speed", "2", *steps), ["TITLE=thirty", "NOTES=" + BIG_VALUE], "thirty",
                        rewrites=30)


# ---------------------------------------------------------------------------------------------
# Faults on a real small disk.

SMALL_DISK_BYTES = 1024 * 1024
DRIVE = "r:"


def host_with_temp(temp_folder, *args):
    """tarvoxhost with TEMP and TMP set to temp_folder. For a process started from Unix, Wine
    takes them from the prefix's registry whatever the Unix environment says, but a Windows
    parent's environment is inherited: cmd sets them and starts the host."""
    line = " ".join(["set TEMP=%s&& set TMP=%s&&" % (temp_folder, temp_folder), win_path(HOST), *args, "--dll",
                     win_path(DLL)])
    # The line passes through cmd's parser: nothing in it may be special there.
    assert not re.search(r'["^%|<>()]', line), line
    return run_wine([WINE, "cmd", "/c", line])


class SmallDisk(unittest.TestCase):
    """A tmpfs of 1 MB as drive R:. Root only; the mount and the drive are undone even after a
    failure."""

    @classmethod
    def setUpClass(cls):
        mount_small_disk(cls, SMALL_DISK_BYTES, DRIVE)

    def empty_disk(self):
        for entry in os.listdir(self.mount):
            path = os.path.join(self.mount, entry)
            os.chmod(path, 0o644)
            os.unlink(path)

    def test_faults_and_the_cross_volume_path(self):
        # Comments larger than the whole disk, from a folder of their own.
        tags_folder = scratch()
        self.addCleanup(shutil.rmtree, tags_folder, True)
        too_big = ("--tags-file", win_path(tags_file(tags_folder, ["NOTES=" + "y" * (SMALL_DISK_BYTES + 4096)])))
        Row = collections.namedtuple("Row", "label room_left temp_exists read_only options expected")
        rows = [
            # The copy passes the free-space check (the file is small); its comments do not fit.
            Row("the disk fills up during the copy", None, True, False, too_big, "could not be written"),
            # 8 KB left beside a 36 KB file: the copy is written to the temp folder, and the old
            # file is deleted before the copy is moved over from the other volume.
            Row("no room beside the file", 8192, True, False, ("--tag", "TITLE=moved"), None),
            Row("no room beside the file, no temp folder", 8192, False, False, ("--tag", "TITLE=lost"),
                "cannot be created"),
            Row("a read-only file", None, True, True, ("--tag", "TITLE=read-only"), "cannot be replaced"),
        ]
        for row in rows:
            with self.subTest(row.label):
                temp = tempfile.mkdtemp(prefix="corvalen-smalltemp-")
                try:
                    self.check_row(row, temp)
                finally:
                    self.empty_disk()
                    shutil.rmtree(temp, ignore_errors=True)

    def check_row(self, row, temp):
        path = os.path.join(self.mount, "song.ogg")
        shutil.copyfile(fixture("stereo44.ogg"), path)
        if row.room_left is not None:
            fill(self.mount, row.room_left)
            self.assertLess(free_bytes(self.mount), os.path.getsize(path))
        if row.read_only:
            attrib = run_wine([WINE, "cmd", "/c", "attrib", "+r", "R:\\song.ogg"])
            self.assertEqual(attrib.returncode, 0, attrib.stdout + attrib.stderr)
            self.assertEqual(os.stat(path).st_mode & 0o222, 0, "attrib +r did not take")
        before = sha256(path)
        temp_win = win_path(temp if row.temp_exists else os.path.join(temp, "missing"))
        run = host_with_temp(temp_win, "rewrite", "R:\\song.ogg", *row.options)
        report = "exit %d\n%s%s" % (run.returncode, run.stdout[:2000], run.stderr)
        self.assertEqual(sorted(set(os.listdir(self.mount)) - {"filler"}), ["song.ogg"], report)
        self.assertEqual(os.listdir(temp), [], report)
        if row.expected is None:
            self.assertEqual(run.returncode, 0, report)
            self.assertIn("rewrite: ok\n", run.stdout)
            self.assertEqual(listed_comments(path), ["TITLE=moved"])
            record_file("rewritten file", path)
            assert_valid(self, path)
            self.assertTrue(decoded(path) == decoded(fixture("stereo44.ogg")), "the audio changed")
        else:
            self.assertEqual(run.returncode, 9, report)
            self.assertRegex(run.stdout, r"rewrite: failed: .*%s" % re.escape(row.expected))
            self.assertEqual(sha256(path), before, "the original changed\n" + report)


if __name__ == "__main__":
    unittest.main()
