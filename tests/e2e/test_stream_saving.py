"""Saving streams while they play, end to end: the stand-in player plays a live stream through the
real DLL with "fsave" on, and the Vorbis tools judge the file it leaves in "dumpdir" (ogginfo and
oggz-validate find nothing wrong, its audio is what the player played). A real icecast2 on
loopback gives a radio stream joined in the middle of a chained file; a scripted server gives
streams named by hostile titles, a stream that never sends its headers, and a long one for a
disk that fills up. With "ssave_songs" on, each song of a stream of three songs gets a file of
its own: whole songs in "dumpdir", the same audio as the song alone, and the song joined in its
middle and the one broken off in "dumpdir/incomplete".

Ogg Opus streams are saved the same way, into ".opus" files that the Opus tools judge (opusinfo
clean, opusdec decoding exactly the samples the last granule position counts less the pre-skip,
whole songs sample for sample those of the source's song files); a station that changes codec
is saved into one ".ogg" file that plays link by link, also when the recording began as ".opus".
The Opus files are test_opus.py's, made by opusenc when the module starts."""
import array
import concurrent.futures
import os
import re
import shutil
import struct
import tempfile
import unittest
import urllib.parse

import netbed
from hostile_server import HostileServer
from hostrun import fixture, oggdec, read_wav, record_file, win_path
from netbed import ogg_pages
from smalldisk import mount_small_disk
from test_opus import MIXED, SONGS as OPUS_SONGS, SONGS_CHAIN, make_fixtures as make_opus_fixtures, opusdec, \
    opusinfo, path_of as opus_path, reference_of
from test_rewrite import assert_valid, decoded, host, ogginfo

LIVE = "/live.ogg"
LONG = "/long.ogg"
# Loops test_opus.py's three Opus songs (8, 2 and 3 s).
RADIO_OPUS = "/radio.opus"
# The longest a source waits for the player to connect.
OPUS_HOLD_S = 40
# Stations that change codec: Vorbis (5 s), Opus (2 s), Vorbis (5 s); and Opus (2 s), Vorbis (5 s).
SWITCH_TO_OPUS = "/switch.ogg"
SWITCH_TO_VORBIS = "/switch.opus"
SWITCHES = {SWITCH_TO_OPUS: "mixed_vorbis_opus.ogg", SWITCH_TO_VORBIS: "mixed_opus_vorbis.opus"}
OPUS_RATE = 48000
# The samples of one pass of stereo44.ogg.
WHOLE_LINK = 441000
RATE = 44100
# The fewest samples a page of the mount carries (icecast's pages hold some 22,000).
PAGE_SAMPLES = 20000
# Dither off: the same samples give the same output, so that a recording can be compared with
# what the player played.
EXACT = ("--set", "dither=0")
BUFFERING = ("--set", "prebuf1=10", "--set", "prebuf2=10")
servers = {}


def setUpModule():
    make_opus_fixtures()
    # A burst on connect smaller than a page: a new listener starts at the mount's latest page.
    mounts = {LIVE: ("chained_same.ogg", {}), LONG: ("stereo44.ogg", {}), RADIO_OPUS: (opus_path(SONGS_CHAIN), {}),
              **{mount: (opus_path(name), {}) for mount, name in SWITCHES.items()}}
    # A source may hold for as long as a player takes to connect (see LiveRecording.record).
    servers["icecast"] = netbed.start(netbed.Icecast(mounts=mounts, burst_size=2048, source_timeout=OPUS_HOLD_S + 10))
    scripted = HostileServer(time_limit=1800)
    scripted.start()
    unittest.addModuleCleanup(scripted.stop)
    servers["scripted"] = scripted


def saving_into(folder, *more):
    return ("--set", "fsave=1", "--set", "dumpdir=" + win_path(folder), *more)


def recordings(folder):
    """The files in folder, hidden temporary ones included (Wine shows those under their own
    names)."""
    return sorted(os.listdir(folder))


def links_of(path):
    """Per logical stream of an Ogg file, in order: (serial, [granule positions of its pages])."""
    with open(path, "rb") as f:
        pages = ogg_pages(f.read())
    links = []
    for page in pages:
        serial = struct.unpack_from("<I", page.raw, 14)[0]
        if page.bos:
            links.append((serial, []))
        links[-1][1].append(page.granule)
    return links


def opus_links_of(path):
    """Per logical stream of an Ogg file, in order: its codec ("opus" or "vorbis") and, for Opus,
    its pre-skip and the granule position of its last page (0 for Vorbis)."""
    with open(path, "rb") as f:
        pages = ogg_pages(f.read())
    links = []
    for page in pages:
        if page.bos:
            opus = page.body[:8] == b"OpusHead"
            links.append(["opus" if opus else "vorbis", struct.unpack_from("<H", page.body, 10)[0] if opus else 0, 0])
        if page.granule > 0:
            links[-1][2] = page.granule
    return [tuple(link) for link in links]


def assert_opus_clean(test, path):
    """opusinfo reports neither an error nor a warning, and opusdec decodes exactly the samples
    the links' last granule positions count, less their pre-skips."""
    code, report, _ = opusinfo(path)
    test.assertEqual(code, 0, report)
    test.assertIsNone(re.search(r"(?i)\b(warning|error)", report), report)
    _, channels, _, samples = opusdec(path)
    links = opus_links_of(path)
    test.assertEqual(len(samples) // channels, sum(last - pre_skip for _, pre_skip, last in links), links)


def samples_of(out):
    """All 16-bit samples the output received over every open of the device."""
    samples = []
    for path in netbed.wav_files(out):
        samples += read_wav(path)[3]
    return samples


def scratch():
    return tempfile.mkdtemp(prefix="corvalen-save-")


def play(target, *options, workdir=None):
    """Plays a URL, or a local file by its path; the output lands in workdir/out.wav (and
    out-N.wav for later opens of the device)."""
    workdir = workdir or scratch()
    out = os.path.join(workdir, "out.wav")
    if "://" not in target:
        target = win_path(target)
    run = host("play", target, "--out", win_path(out), "--quiet", *options, workdir=workdir)
    run.out = out
    return run


class LiveRecording(unittest.TestCase):
    """Recordings of the icecast2 mounts. /long.ogg loops stereo44.ogg, one link of 10 s; icecast
    passes every loop on under a new serial number and in pages of its own making. The player
    joins it a few seconds into a pass, so the first link of the recording is cut from a longer
    one and the next is whole. /live.ogg loops chained_same.ogg, whose two links have titles.
    /radio.opus loops three Opus songs (8, 2 and 3 s; icecast passes Opus pages on as they come),
    joined in the first; /switch.ogg and /switch.opus are stations that change codec."""

    def setUp(self):
        self.icecast = servers["icecast"]
        for mount in (LONG, LIVE, RADIO_OPUS, *SWITCHES):
            netbed.wait_for(lambda: not self.icecast.listeners(mount), "listeners of an earlier test to leave", 10)
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def record(self, mount, stop_ms, *options):
        if mount == LONG:
            # Mid-link when the player connects (its start takes anything from a fraction of a
            # second to two), and the next link still begins within the seconds the recording
            # lasts. icecast may let the listener in a page or more before the page the source
            # sent last (a join at 1.5 s was seen, every time on one machine, with the source
            # at 2.5 s), so the wait leaves that much room before the 2 s the test below needs.
            source = self.icecast.sources[LONG]
            netbed.wait_for(lambda: 4.5 * RATE < source.last_granule < 6.5 * RATE, "the mount to be mid-link", 15)
        args = (self.icecast.url(mount), "--timeout", "40", "--at", "%d:stop" % stop_ms, *BUFFERING, *EXACT,
                *saving_into(self.folder), *options)
        if mount == RADIO_OPUS:
            # The source holds three seconds into the first song until the player is connected:
            # icecast lets a listener in at the latest page (its burst is smaller than a page, and
            # an Opus page holds a second), so the recording joins the song a few seconds in
            # however long the player takes to start, and the next song begins while it records.
            source = self.icecast.restart_source(RADIO_OPUS, hold_at=(0, 3.0))
            netbed.wait_for(source.held.is_set, "the mount to hold in its first song", 20)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                playing = pool.submit(play, *args)
                netbed.wait_for(lambda: self.icecast.listeners(RADIO_OPUS) or playing.done(), "the player to connect",
                                OPUS_HOLD_S)
                source.release()
                run = playing.result()
        else:
            run = play(*args)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.errors(), [])
        return run

    def test_the_recording_is_valid_and_holds_what_played(self):
        run = self.record(LONG, 9000)
        # The default format names it after the URL's file name.
        self.assertEqual(recordings(self.folder), ["long.ogg"])
        saved = os.path.join(self.folder, "long.ogg")
        assert_valid(self, saved)

        links = links_of(saved)
        self.assertGreaterEqual(len(links), 2, links)
        self.assertEqual(len({serial for serial, _ in links}), len(links), "a serial number of its own per link")
        # The first link was joined in the middle: it now starts near zero and ends where the
        # cut made it end. The whole link after it keeps its positions.
        # Where icecast lets a listener in is its own affair (a join 1 s into the link was seen
        # although the mount was further on): the cut link is shorter than a whole one by at
        # least a page, and unrebased positions would end at the whole link's last sample.
        first = [g for g in links[0][1] if g > 0]
        self.assertLess(first[0], RATE, links)
        self.assertLessEqual(first[-1], WHOLE_LINK - PAGE_SAMPLES, links)
        second = [g for g in links[1][1] if g > 0]
        self.assertLess(second[0], RATE, links)
        if len(links) > 2:
            self.assertEqual(second[-1], WHOLE_LINK, links)

        # What the player played is the start of what the recording plays.
        played = samples_of(run.out)
        again = play(saved, "--fast", *EXACT)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        recorded = samples_of(again.out)
        self.assertGreaterEqual(len(played), 8.9 * RATE * 2)
        self.assertGreaterEqual(len(recorded), len(played))
        self.assertTrue(recorded[:len(played)] == played, "the recording does not start with what was played")
        # The reference decoder finds the same samples in it, to its own rounding.
        _, _, _, reference = oggdec(saved)
        self.assertEqual(len(reference), len(recorded))
        self.assertLessEqual(max(abs(a - b) for a, b in zip(reference, recorded)), 2)

    def test_without_the_fix_the_positions_are_the_streams(self):
        self.record(LONG, 9000, "--set", "fix0r=0")
        saved = os.path.join(self.folder, "long.ogg")
        assert_valid(self, saved)
        links = links_of(saved)
        self.assertGreaterEqual(len(links), 2, links)
        first = [g for g in links[0][1] if g > 0]
        self.assertGreater(first[0], 2 * RATE, links)
        self.assertEqual(first[-1], WHOLE_LINK, links)

    def test_a_chained_stream_gives_one_file_with_its_links_and_titles(self):
        self.record(LIVE, 7000)
        saved = os.path.join(self.folder, "live.ogg")
        assert_valid(self, saved)
        self.assertGreaterEqual(len(links_of(saved)), 3)
        _, report = ogginfo(saved)
        self.assertIn("TITLE=Same Format One", report)
        self.assertIn("TITLE=Same Format Two", report)

    def test_an_opus_recording_joined_in_the_middle_is_clean_and_as_long_as_what_played(self):
        run = self.record(RADIO_OPUS, 9000)
        self.assertEqual(recordings(self.folder), ["radio.opus"])
        saved = os.path.join(self.folder, "radio.opus")
        assert_valid(self, saved)
        assert_opus_clean(self, saved)
        links = links_of(saved)
        self.assertGreaterEqual(len(links), 2, links)
        self.assertEqual(len({serial for serial, _ in links}), len(links), "a serial number of its own per link")
        # The first song was joined in the middle: it now starts with its pre-skip, its first
        # page ending where its packets end (a page holds about a second), as a stream encoded
        # from there would; the songs after it keep their positions.
        first = [g for g in links[0][1] if g > 0]
        self.assertLess(first[0], 1.5 * OPUS_RATE, links)
        self.assertLess(first[-1], OPUS_SONGS["song_opening.opus"][2] * OPUS_RATE - OPUS_RATE / 2, links)

        # opusinfo's length is within a second of what the player played, and the recording
        # plays that first.
        played = samples_of(run.out)
        _, _, length = opusinfo(saved)
        self.assertAlmostEqual(length, len(played) / 2 / OPUS_RATE, delta=1.0)
        again = play(saved, "--fast", *EXACT)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        recorded = samples_of(again.out)
        self.assertGreaterEqual(len(played), 8.9 * OPUS_RATE * 2)
        self.assertTrue(recorded[:len(played)] == played, "the recording does not start with what was played")

    def test_a_station_that_changes_codec_is_saved_as_one_ogg_file_that_plays_link_by_link(self):
        # The source starts its file anew, so that the player joins in its first link, and the
        # player stops a second after the second link ended. The file is named when the decoder
        # has the first link's headers (".ogg" or ".opus"); one that began as ".opus" becomes
        # ".ogg" when the Vorbis link begins. The second link arrived whole: it plays as its
        # codec's reference decoder decodes its source file.
        rows = [(SWITCH_TO_OPUS, 8000, ["vorbis", "opus"], [["44100", "1", "16"], ["48000", "2", "16"]]),
                (SWITCH_TO_VORBIS, 8000, ["opus", "vorbis"], [["48000", "1", "16"], ["44100", "1", "16"]])]
        for mount, stop_ms, codecs, formats in rows:
            with self.subTest(mount):
                folder = scratch()
                self.addCleanup(shutil.rmtree, folder, True)
                self.icecast.restart_source(mount)
                run = play(self.icecast.url(mount), "--timeout", "40", "--at", "%d:stop" % stop_ms, *BUFFERING,
                           *EXACT, *saving_into(folder))
                self.assertEqual(run.returncode, 0, netbed.run_report(run))
                self.assertEqual(run.errors(), [], netbed.run_report(run))
                self.assertEqual(recordings(folder), ["switch.ogg"])
                saved = os.path.join(folder, "switch.ogg")
                assert_valid(self, saved)
                self.assertEqual([codec for codec, _, _ in opus_links_of(saved)][:2], codecs)
                again = play(saved, "--fast", *EXACT)
                self.assertEqual(again.returncode, 0, netbed.run_report(again))
                self.assertEqual(again.named("open")[:2], formats, netbed.run_report(again))
                outs = netbed.wav_files(again.out)
                self.assertGreater(len(read_wav(outs[0])[3]), 0)
                part = MIXED[SWITCHES[mount]][1]
                _, channels, _, ours = read_wav(outs[1])
                _, _, _, reference = reference_of(part)
                self.assertEqual(len(ours), len(reference), part)
                self.assertLessEqual(max(abs(a - b) for a, b in zip(ours, reference)), 2, part)

    def test_a_second_recording_with_the_same_name_keeps_the_first(self):
        self.record(LIVE, 2500)
        with open(os.path.join(self.folder, "live.ogg"), "rb") as f:
            first = f.read()
        self.record(LIVE, 2500)
        self.assertEqual(recordings(self.folder), ["live (2).ogg", "live.ogg"])
        with open(os.path.join(self.folder, "live.ogg"), "rb") as f:
            self.assertEqual(f.read(), first)
        assert_valid(self, os.path.join(self.folder, "live (2).ogg"))


class NamesFromTheNetwork(unittest.TestCase):
    """Streams from the scripted server, named by the titles it sends ("icy-name") or by the
    title format. Each lands in the folder under the expected safe name, and nothing lands
    elsewhere."""

    def record(self, path, *options):
        parent = scratch()
        self.addCleanup(shutil.rmtree, parent, True)
        folder = os.path.join(parent, "dump")
        os.mkdir(folder)
        url = servers["scripted"].url(path)
        run = play_url_fast(url, folder, *options)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(sorted(os.listdir(parent)), ["dump"], "a file beside the folder")
        # The whole of a stream that ends, played as fast as it comes: the same file every time.
        for name in recordings(folder):
            record_file("saved file", os.path.join(folder, name))
        return folder, recordings(folder)

    def test_hostile_titles(self):
        long_title = "Long " * 60
        rows = [
            ("../../escaped", ".._.._escaped.ogg"),
            ("..\\..\\Windows\\escaped", ".._.._Windows_escaped.ogg"),
            ("C:\\autoexec.bat", "C__autoexec.bat.ogg"),
            ("CON", "_CON.ogg"),
            ("com1.ogg", "_com1.ogg.ogg"),
            ("....", "stream.ogg"),
            ("Show: \"Who?\" <live> | *now*", "Show_ _Who__ _live_ _ _now_.ogg"),
            ("tab\there", "tab_here.ogg"),
            (long_title, None),
        ]
        for title, expected in rows:
            with self.subTest(title[:40]):
                query = urllib.parse.urlencode({"name": title})
                folder, saved = self.record("/live/mono.ogg?" + query, "--set", "ssave_format=%streamtitle%")
                self.assertEqual(len(saved), 1, saved)
                if expected is None:
                    # Cut to fit the path limit with room for a number; the spaces at its end go.
                    self.assertTrue(long_title.strip().startswith(saved[0][:-4]), saved[0])
                    self.assertGreater(len(saved[0]), 100)
                    self.assertLessEqual(len(win_path(folder)) + 1 + len(saved[0]) + 6, 259)
                else:
                    self.assertEqual(saved[0], expected)
                assert_valid(self, os.path.join(folder, saved[0]))

    def test_titles_from_the_format(self):
        rows = [
            # Text outside the ANSI code page is kept whole in the wide mode.
            ("Radio \U0001F3B5 \u0416", "Radio \U0001F3B5 \u0416.ogg"),
            # A format that gives nothing.
            ("[%nosuchfield%]", "stream.ogg"),
            # The stream's own comments, in UTF-8 there.
            ("%artist% - %title%", "A, B - Café Ünïcødé ☕.ogg"),
        ]
        for text, expected in rows:
            with self.subTest(text):
                folder, saved = self.record("/live/comments.ogg", "--set", "ssave_format=" + text)
                self.assertEqual(saved, [expected])

    def test_a_stream_that_never_got_going_leaves_no_file(self):
        # The identification header only, then silence until the player stops; and a body that
        # is not Ogg at all.
        for path, options in [("/first-page", ("--stop-after", "1500")), ("/not-ogg", ())]:
            with self.subTest(path):
                folder, saved = self.record(path, *options)
                self.assertEqual(saved, [])


# The songs of songs.ogg (8, 2 and 3 s) under the names "%artist% - %title%" gives them.
SONGS = ["First Artist - Opening Song.ogg", "Second Artist - Middle Song.ogg", "Third Artist - Closing Song.ogg"]
BY_SONG = ("--set", "ssave_songs=1", "--set", "ssave_format=%artist% - %title%")
INCOMPLETE = "incomplete"
_references = []


def song_references():
    """Each song of songs.ogg decoded alone by the reference decoder, as WAV bytes."""
    if not _references:
        _references.extend(decoded(fixture("songs.ogg")))
    return _references


def song_folders(folder):
    """(the files of dumpdir, those of dumpdir/incomplete), each sorted; no folder, no files."""
    main = sorted(n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n)))
    cut = os.path.join(folder, INCOMPLETE)
    return main, sorted(os.listdir(cut)) if os.path.isdir(cut) else []


def pcm_of(path):
    """The reference decoder's samples of a file, as bytes."""
    return array.array("h", oggdec(path)[3]).tobytes()


def assert_song_file(test, path):
    """A valid file of one link that starts at granule position 0 (an Opus link at its pre-skip):
    it decodes to exactly as many samples as its last page's position counts (less the pre-skip)."""
    assert_valid(test, path)
    links = links_of(path)
    test.assertEqual(len(links), 1, links)
    if path.endswith(".opus"):
        assert_opus_clean(test, path)
        return
    _, channels, _, samples = oggdec(path)
    test.assertEqual(len(samples) // channels, links[0][1][-1], links)


# The Opus songs as the mount has them, by the same names with ".opus".
OPUS_SONG_NAMES = [name[:-4] + ".opus" for name in SONGS]
_opus_references = []


def opus_song_references():
    """Each Opus song's source file decoded by opusdec, as 16-bit samples in bytes."""
    if not _opus_references:
        _opus_references.extend(array.array("h", opusdec(opus_path(name))[3]).tobytes() for name in OPUS_SONGS)
    return _opus_references


def opus_pcm_of(path):
    return array.array("h", opusdec(path)[3]).tobytes()


# What differs between the codecs' songs: the file the mount feeds, the rate of its granule
# positions, the songs' file names, and how a saved song is compared with the song.
SONG_STREAMS = {"vorbis": ("songs.ogg", RATE, SONGS), "opus": (opus_path(SONGS_CHAIN), OPUS_RATE, OPUS_SONG_NAMES)}


def assert_whole_song(test, codec, path, song):
    """Sample for sample the song as the source has it."""
    if codec == "vorbis":
        test.assertEqual(decoded(path), [song_references()[song]], path)
    else:
        test.assertTrue(opus_pcm_of(path) == opus_song_references()[song], path + " is not the song")


def assert_piece_of_song(test, codec, path, song):
    """A piece of the song: from where the player joined, or up to where the stream broke off."""
    if codec == "vorbis":
        piece, reference = pcm_of(path), song_references()[song]
        test.assertTrue(piece in reference, path + " is not a piece of the song")
    else:
        piece, reference = opus_pcm_of(path), opus_song_references()[song]
        # A decoder that joins an Opus stream in the middle needs a moment to settle (a frame's
        # energy is predicted from the frame before): from a second on, a piece joined in the
        # middle is the song's end sample for sample. A piece broken off is the song's start.
        settled = OPUS_RATE * 2 * 2
        test.assertTrue(reference.startswith(piece) or reference.endswith(piece[settled:]),
                        path + " is not a piece of the song")
    test.assertGreater(len(piece), 0)
    test.assertLess(len(piece), len(reference) - 44)


class SongFiles(unittest.TestCase):
    """A file per song of a live mount of songs.ogg, fed once by a source of the test's own. The
    player joins two seconds or more into the first song; the source then leaves in the middle of
    the last song, or after it, and icecast ends the stream."""

    mounts = 0

    def setUp(self):
        self.icecast = servers["icecast"]
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def record_songs(self, cut_at, *options, codec="vorbis"):
        SongFiles.mounts += 1
        mount = "/songs-%d.ogg" % SongFiles.mounts
        name, rate, _ = SONG_STREAMS[codec]
        source = self.icecast.feed(mount, name, cut_at=cut_at)
        self.addCleanup(source.stop)
        # Past the song's first audio page (some 1.2 s for Vorbis, 1 s for Opus): a listener that
        # joins now starts at a later one. The song lasts long enough for the player to connect
        # within it.
        netbed.wait_for(lambda: source.link > 0 or source.last_granule >= 2 * rate or source.ended.is_set(),
                        "the mount to be two seconds into its first song", 15)
        self.assertEqual(source.link, 0, "the mount is past its first song")
        run = play(self.icecast.url(mount), "--timeout", "60", *BUFFERING, *EXACT, *saving_into(self.folder), *options)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.errors(), [])
        self.assertIsNone(source.error)
        return run

    def test_each_song_gets_a_file_and_only_whole_ones_leave_incomplete(self):
        # The same for the Opus songs, each in a ".opus" file of its own.
        for codec in SONG_STREAMS:
            songs = SONG_STREAMS[codec][2]
            stem, extension = os.path.splitext(songs[1])
            self.check_songs(codec, [
                # what, where the source leaves, files there before, whole songs in dumpdir (name,
                # song), songs in dumpdir/incomplete (name, song)
                ("the source leaves in the middle of the last song", (2, 1.5), [],
                 [(songs[1], 1)], [(songs[0], 0), (songs[2], 2)]),
                ("the source leaves after the last song; a name is taken", None, [songs[1]],
                 [(stem + " (2)" + extension, 1), (songs[2], 2)], [(songs[0], 0)]),
            ])

    def check_songs(self, codec, rows):
        for what, cut_at, before, whole, cut in rows:
            with self.subTest(codec + ": " + what):
                for name in before:
                    with open(os.path.join(self.folder, name), "wb") as f:
                        f.write(b"an earlier recording")
                self.record_songs(cut_at, *BY_SONG, codec=codec)
                main, incomplete = song_folders(self.folder)
                self.assertEqual(main, sorted(before + [name for name, _ in whole]))
                self.assertEqual(incomplete, sorted(name for name, _ in cut))
                for name in before:
                    with open(os.path.join(self.folder, name), "rb") as f:
                        self.assertEqual(f.read(), b"an earlier recording")
                for name, song in whole:
                    path = os.path.join(self.folder, name)
                    assert_song_file(self, path)
                    assert_whole_song(self, codec, path, song)
                for name, song in cut:
                    path = os.path.join(self.folder, INCOMPLETE, name)
                    assert_song_file(self, path)
                    assert_piece_of_song(self, codec, path, song)
                shutil.rmtree(self.folder)
                os.mkdir(self.folder)

    def test_without_a_file_per_song_the_stream_stays_one_file(self):
        for codec in SONG_STREAMS:
            with self.subTest(codec):
                self.record_songs(None, "--set", "ssave_format=%artist% - %title%", codec=codec)
                main, incomplete = song_folders(self.folder)
                # Named, as always, after the link the decoder opened on.
                first = SONG_STREAMS[codec][2][0]
                self.assertEqual((main, incomplete), ([first], []))
                self.assertFalse(os.path.exists(os.path.join(self.folder, INCOMPLETE)))
                path = os.path.join(self.folder, first)
                assert_valid(self, path)
                self.assertEqual(len(links_of(path)), 3)
                if codec == "opus":
                    assert_opus_clean(self, path)
                shutil.rmtree(self.folder)
                os.mkdir(self.folder)


def play_url_fast(url, folder, *options):
    workdir = scratch()
    run = play(url, "--fast", "--timeout", "60", *EXACT, *saving_into(folder), *options, workdir=workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    return run


class FullDisk(unittest.TestCase):
    """A disk of 512 KB fills up during a recording of a stream of about 1.1 MB (stereo44.ogg 30
    times): the recording ends there, valid, and playback goes on to the end."""

    @classmethod
    def setUpClass(cls):
        mount_small_disk(cls, 512 * 1024, "s:")

    def test_the_recording_stops_valid_and_playback_goes_on(self):
        url = servers["scripted"].url("/live/stereo44.ogg?loops=30")
        workdir = tempfile.mkdtemp(prefix="corvalen-save-out-")
        self.addCleanup(shutil.rmtree, workdir, True)
        run = play(url, "--fast", "--timeout", "120", *EXACT, "--set", "fsave=1", "--set", "dumpdir=S:\\",
                   workdir=workdir)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.errors(), [])
        self.assertGreaterEqual(len(samples_of(run.out)), 30 * 10 * RATE * 2 - RATE, "playback stopped early")
        saved = os.listdir(self.mount)
        self.assertEqual(saved, ["stereo44.ogg"])
        path = os.path.join(self.mount, saved[0])
        size = os.path.getsize(path)
        self.assertGreater(size, 256 * 1024)
        self.assertLess(size, 512 * 1024)
        assert_valid(self, path)


class FullDiskSongs(unittest.TestCase):
    """A disk of 512 KB fills up during a recording with a file per song of songs.ogg 20 times
    (about 1.2 MB): the whole songs before stay in the folder, the song being written is cut back
    in "incomplete" (or goes, when not one page of its audio fitted), and playback goes on."""

    @classmethod
    def setUpClass(cls):
        mount_small_disk(cls, 512 * 1024, "t:")

    def test_the_songs_before_stay_whole_and_playback_goes_on(self):
        url = servers["scripted"].url("/live/songs.ogg?loops=20")
        workdir = tempfile.mkdtemp(prefix="corvalen-save-out-")
        self.addCleanup(shutil.rmtree, workdir, True)
        run = play(url, "--fast", "--timeout", "120", *EXACT, "--set", "fsave=1", "--set", "dumpdir=T:\\",
                   "--set", "ssave_songs=1", "--set", "ssave_format=%title%", workdir=workdir)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.errors(), [])
        self.assertGreaterEqual(len(samples_of(run.out)), 20 * 13 * RATE * 2 - RATE, "playback stopped early")
        main, incomplete = song_folders(self.mount)
        titles = ["Opening Song", "Middle Song", "Closing Song"]
        references = song_references()
        self.assertGreaterEqual(len(main), 3, main)
        # The stream starts with the first song: every song up to the full disk is whole.
        for name in main:
            song = titles.index(name.split(" (")[0].replace(".ogg", ""))
            path = os.path.join(self.mount, name)
            assert_song_file(self, path)
            self.assertEqual(decoded(path), [references[song]], name)
        self.assertLessEqual(len(incomplete), 1, incomplete)
        for name in incomplete:
            assert_song_file(self, os.path.join(self.mount, INCOMPLETE, name))


if __name__ == "__main__":
    unittest.main()
