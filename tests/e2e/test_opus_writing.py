"""What the plug-in writes into Ogg Opus files, judged by the Opus tools and mutagen: new comments
through the stand-in player's rewrite command (mutagen reads every comment and picture back in
order, the identification header and every audio packet stay to the byte, opusinfo and
oggz-validate find nothing wrong, opusdec decodes the same PCM), the data an Opus comment header
may carry after its comments, a comment header that shares its page with audio, the seeking fix
of a file saved from the middle of a stream, and damaged files refused with the file left as it
was. The fixtures are those of test_opus, encoded by opusenc when the test starts."""
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

from hostile_server import ogg_crc
from test_opus import CHAIN, LIVE_CHAIN, make_fixtures, opusdec, path_of, rewrite_head, tone_wav
from test_dialog_driver import control, dumps, focus_window, host, play_keys, report, run_with_input, steps
from test_info_dialog import ADD_NEW, ARTIST, INFO, INFO_TEXT, TITLE, UPDATE, assert_pictured, infodlg, shot
from test_pictures import ADD, CHOOSER, COUNT, DESCRIPTION, DETAILS, TEXT, TYPE, VIEW, mutagen, png
from test_replaygain_dialogs import CANCEL, HIDE_SPECIAL, RESULTS, RESULTS_TABLE, SCAN_TRACK, SUMMARY, WRITE, rows, \
    scan_album_of
from test_replaygain_scan import by_file, loudgain, rgscan
from test_rewrite import BIG_VALUE, SwapChecks, assert_valid, granule, join_pages, pages_of, read_bytes, rewrite, sha256, \
    tags_file
from hostrun import fixture, play, record, win_path

# Text outside the basic plane, Cyrillic, two values of one name, '=' inside a value, an empty
# value, and one so long that the comment header spans many pages.
TAGS = ["TITLE=Новая песня \U0001F3B5", "ARTIST=Один", "ARTIST=Two", "COMMENT=a=b=c", "EMPTY=",
        "NOTES=" + BIG_VALUE]

READ_OPUS_TAGS = """
    import sys
    from mutagen.oggopus import OggOpus
    f = OggOpus(sys.argv[1])
    print(f.tags.vendor)
    for key, value in f.tags:
        print(key + "=" + value)
"""


def scratch():
    return tempfile.mkdtemp(prefix="corvalen-opuswrite-")


def copy_to(source, folder, name="song.opus"):
    path = os.path.join(folder, name)
    shutil.copyfile(source, path)
    return path


def packets_by_link(data):
    """[(serial, [packet, ...])] of every logical stream, in file order."""
    links = []
    partial = bytearray()
    for page in pages_of(data):
        if page[5] & 2:
            links.append((bytes(page[14:18]), []))
            partial = bytearray()
        segments = page[26]
        at = 27 + segments
        for length in page[27:27 + segments]:
            partial += page[at:at + length]
            at += length
            if length < 255:
                links[-1][1].append(bytes(partial))
                partial = bytearray()
    return links


def opus_tags(vendor, comments, tail=b""):
    out = b"OpusTags" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for comment in comments:
        out += struct.pack("<I", len(comment)) + comment
    return out + tail


def read_opus_tags(packet):
    """(vendor, [comment, ...], bytes after the comments) of an OpusTags packet."""
    at = 8
    (length,) = struct.unpack_from("<I", packet, at)
    vendor = packet[at + 4:at + 4 + length]
    at += 4 + length
    (count,) = struct.unpack_from("<I", packet, at)
    at += 4
    comments = []
    for _ in range(count):
        (length,) = struct.unpack_from("<I", packet, at)
        comments.append(packet[at + 4:at + 4 + length])
        at += 4 + length
    return vendor, comments, packet[at:]


def page(serial, sequence, flags, granule_position, packets, last_complete=True):
    """One page holding whole packets (each below 255 * 255 bytes in all)."""
    lacing = bytearray()
    for i, packet in enumerate(packets):
        lacing += b"\xff" * (len(packet) // 255)
        if i + 1 < len(packets) or last_complete:
            lacing.append(len(packet) % 255)
    header = b"OggS\0" + bytes([flags]) + struct.pack("<qII", granule_position, serial, sequence) + b"\0\0\0\0"
    raw = bytearray(header + bytes([len(lacing)]) + lacing + b"".join(packets))
    raw[22:26] = struct.pack("<I", ogg_crc(bytes(raw)))
    return bytes(raw)


def with_tags_packet(source, out, tags_packet, share_with_audio=False):
    """Copies the single-link file `source` to `out` with its comment header replaced by
    `tags_packet` on one page; with `share_with_audio` the first audio page's packets join it on
    that page (RFC 7845 forbids that, a careless muxer does it). The pages are numbered anew."""
    pages = pages_of(read_bytes(source))
    serial = struct.unpack_from("<I", pages[0], 14)[0]
    # The comment header's pages end at the first page on which a packet ends.
    at = 1
    while pages[at][27 + pages[at][26] - 1] == 255:
        at += 1
    rest = pages[at + 1:]
    if share_with_audio:
        new = page(serial, 1, 0, granule(rest[0]), [tags_packet, *_packets_of_page(rest[0])])
        rest = rest[1:]
    else:
        new = page(serial, 1, 0, 0, [tags_packet])
    with open(out, "wb") as f:
        f.write(join_pages([pages[0], new, *rest]))


def _packets_of_page(raw):
    """The packets of a page that holds whole packets only."""
    segments = raw[26]
    at = 27 + segments
    packets, partial = [], bytearray()
    for length in raw[27:27 + segments]:
        partial += raw[at:at + length]
        at += length
        if length < 255:
            packets.append(bytes(partial))
            partial = bytearray()
    assert not partial, "the page continues a packet on the next one"
    return packets


def assert_valid_opus(test, path):
    """opusinfo reports neither an error nor a warning, and oggz-validate passes."""
    assert_valid(test, path, "opusinfo")


def mutagen_tags(path):
    lines = mutagen(READ_OPUS_TAGS, path).split("\n")[:-1]
    return lines[0], lines[1:]


def mutagen_tags_of_bytes(data):
    with tempfile.NamedTemporaryFile(suffix=".opus") as f:
        f.write(data)
        f.flush()
        return mutagen_tags(f.name)[1]


ADD_COMMENTS = """
    import sys
    from mutagen.oggopus import OggOpus
    f = OggOpus(sys.argv[1])
    for comment in sys.argv[2:]:
        key, value = comment.split("=", 1)
        f.tags.append((key, value))
    f.save()
"""

# R128 tags are whole 1/256 dB steps; loudgain and the plug-in each round a loudness that
# libebur128 measures from two decoders' floats.
R128_TOLERANCE = 3


def r128_of(comments):
    return {c.split("=", 1)[0]: int(c.split("=", 1)[1]) for c in comments if c.upper().startswith("R128_")}


def setUpModule():
    make_fixtures()


class NewComments(unittest.TestCase):
    def assert_only_the_comments_changed(self, before, after, new_comments):
        old_links, new_links = packets_by_link(before), packets_by_link(after)
        self.assertEqual([serial for serial, _ in new_links], [serial for serial, _ in old_links])
        (_, old_first), (_, new_first) = old_links[0], new_links[0]
        self.assertEqual(new_first[0], old_first[0], "the identification header")
        self.assertEqual(new_first[2:], old_first[2:], "the audio packets")
        self.assertEqual(new_links[1:], old_links[1:], "the later links")
        vendor, comments, _ = read_opus_tags(new_first[1])
        self.assertEqual(vendor, read_opus_tags(old_first[1])[0])
        self.assertEqual(comments, [c.encode() for c in new_comments])

    def test_mutagen_reads_every_comment_in_order_and_the_audio_is_untouched(self):
        # One link of two channels, one of six (mapping family 1), a chain whose later links keep
        # their comments, and a chain whose second link is Vorbis (which the Opus tools do not
        # read: oggz-validate alone judges that file).
        for name in ["celt48k.opus", "six.opus", CHAIN, "mixed_opus_vorbis.opus"]:
            with self.subTest(name):
                folder = scratch()
                path = copy_to(path_of(name), folder)
                run = rewrite(path, "--tags-file", tags_file(folder, TAGS))
                self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
                self.assert_only_the_comments_changed(read_bytes(path_of(name)), read_bytes(path), TAGS)
                vendor, listed = mutagen_tags(path)
                self.assertEqual(listed, TAGS)
                self.assertTrue(vendor.startswith("libopus"), vendor)
                if name.startswith("mixed"):
                    proc = subprocess.run(["oggz-validate", path], capture_output=True, text=True)
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                else:
                    assert_valid_opus(self, path)
                    self.assertEqual(opusdec(path), opusdec(path_of(name)))
                shutil.rmtree(folder)

    def test_a_picture_mutagen_wrote_comes_back_to_the_byte(self):
        folder = scratch()
        path = copy_to(path_of("celt48k.opus"), folder)
        picture = os.path.join(folder, "cover.png")
        with open(picture, "wb") as f:
            f.write(png(300, 200, (200, 40, 90)))
        mutagen("""
            import base64, sys
            from mutagen.flac import Picture
            from mutagen.oggopus import OggOpus
            f = OggOpus(sys.argv[1])
            p = Picture()
            p.type, p.mime, p.desc, p.width, p.height, p.depth = 3, "image/png", "Обложка", 300, 200, 24
            p.data = open(sys.argv[2], "rb").read()
            f["metadata_block_picture"] = [base64.b64encode(p.write()).decode("ascii")]
            f.save()
        """, path, picture)
        _, listed = mutagen_tags(path)
        comments = [c for c in listed if not c.startswith("TITLE=")] + ["TITLE=Новое"]
        run = rewrite(path, "--tags-file", tags_file(folder, comments))
        self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
        self.assertEqual(mutagen_tags(path)[1], comments)
        shown = mutagen("""
            import base64, hashlib, sys
            from mutagen.flac import Picture
            from mutagen.oggopus import OggOpus
            for value in OggOpus(sys.argv[1])["metadata_block_picture"]:
                p = Picture(base64.b64decode(value))
                print(p.type, p.mime, p.desc, p.width, p.height, hashlib.sha256(p.data).hexdigest(), sep="|")
        """, path)
        self.assertEqual(shown.strip(), "3|image/png|Обложка|300|200|" + hashlib.sha256(read_bytes(picture)).hexdigest())
        assert_valid_opus(self, path)
        shutil.rmtree(folder)

    def test_data_after_the_comments_is_kept_and_padding_is_dropped(self):
        vendor, comments, _ = read_opus_tags(packets_by_link(read_bytes(path_of("celt48k.opus")))[0][1][1])
        cases = [
            ("data to keep (lowest bit set)", b"\x01binary\x00data", b"\x01binary\x00data"),
            ("padding", b"\x00" * 1000, b""),
        ]
        for label, tail, kept in cases:
            with self.subTest(label):
                folder = scratch()
                path = os.path.join(folder, "song.opus")
                with_tags_packet(path_of("celt48k.opus"), path, opus_tags(vendor, comments, tail))
                assert_valid_opus(self, path)
                run = rewrite(path, "--tag", "TITLE=Новое")
                self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
                self.assertEqual(read_opus_tags(packets_by_link(read_bytes(path))[0][1][1]),
                                 (vendor, ["TITLE=Новое".encode()], kept))
                self.assertEqual(mutagen_tags(path)[1], ["TITLE=Новое"])
                assert_valid_opus(self, path)
                shutil.rmtree(folder)

    def test_a_comment_header_sharing_its_page_with_audio_gets_a_page_of_its_own(self):
        folder = scratch()
        shared = os.path.join(folder, "shared.opus")
        original = packets_by_link(read_bytes(path_of("celt48k.opus")))[0][1]
        with_tags_packet(path_of("celt48k.opus"), shared, original[1], share_with_audio=True)
        run = rewrite(shared, "--tag", "TITLE=Mended")
        self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
        pages = pages_of(read_bytes(shared))
        self.assertEqual(_packets_of_page(pages[1]), [packets_by_link(read_bytes(shared))[0][1][1]])
        self.assertEqual(granule(pages[1]), 0)
        self.assertEqual(packets_by_link(read_bytes(shared))[0][1][2:], original[2:])
        assert_valid_opus(self, shared)
        self.assertEqual(opusdec(shared), opusdec(path_of("celt48k.opus")))
        shutil.rmtree(folder)


class SwapWhilePlaying(SwapChecks, unittest.TestCase):
    """A playing Opus file is swapped between two blocks, as a Vorbis one is: the output goes on
    at the same sample as a play of the unchanged file."""
    reference = {}
    song = "song.opus"

    @staticmethod
    def source(name):
        return path_of(name)

    @staticmethod
    def listed(path):
        return mutagen_tags(path)[1]

    def assert_valid_file(self, path):
        assert_valid_opus(self, path)

    def test_the_output_goes_on_at_the_same_sample(self):
        cases = [
            (LIVE_CHAIN, ("--speed", "2", "--at", "500:rewrite"), "swapped"),
            # In the second link (CELT, two channels after one), well past the first (SILK),
            # whose decoder state after a resume stays within a few hundred steps of the
            # uninterrupted one but not to the bit: only the first link's comments change, so the
            # title shown is the second link's own.
            (CHAIN, ("--speed", "2", "--at", "2500:rewrite"), "celt48k.opus"),
        ]
        for name, options, title in cases:
            with self.subTest(name, options=options):
                self.check_swap(name, options, ["TITLE=swapped", "ARTIST=\U0001F3B5"], title)


class SeekingInfoFix(unittest.TestCase):
    def test_a_file_saved_from_the_middle_of_a_stream_starts_again_at_its_pre_skip(self):
        # The fixture's audio pages as a recorder that joined ten minutes into the stream would
        # have saved them: every position ten minutes on.
        folder = scratch()
        pages = pages_of(read_bytes(path_of("celt48k.opus")))
        shifted = []
        for raw in pages:
            raw = bytearray(raw)
            if granule(raw) > 0:
                raw[6:14] = struct.pack("<q", granule(raw) + 48000 * 600)
            shifted.append(raw)
        path = os.path.join(folder, "saved.opus")
        with open(path, "wb") as f:
            f.write(join_pages(shifted))
        run = rewrite(path, "--fix")
        self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
        self.assertEqual(read_bytes(path), read_bytes(path_of("celt48k.opus")))
        shutil.rmtree(folder)

    def test_a_recording_torn_by_a_crash_ends_with_a_last_page_after_the_fix(self):
        # The last page of the file only half written: the fix keeps every whole page and marks
        # the last of them as the end of the stream, for either codec.
        folder = scratch()
        for source, tool in [(fixture("stereo44.ogg"), "ogginfo"), (path_of("celt48k.opus"), "opusinfo")]:
            with self.subTest(source):
                data = read_bytes(source)
                pages = pages_of(data)
                torn = data[:len(data) - len(pages[-1]) // 2]
                path = os.path.join(folder, "torn" + os.path.splitext(source)[1])
                with open(path, "wb") as f:
                    f.write(torn)
                run = rewrite(path, "--fix")
                self.assertEqual(run.result, "rewrite: ok", run.stdout + run.stderr)
                assert_valid(self, path, tool)
                self.assertEqual(packets_by_link(read_bytes(path)), packets_by_link(b"".join(pages[:-1])))
        shutil.rmtree(folder)


class R128Tags(unittest.TestCase):
    def test_an_opus_album_gets_the_r128_tags_loudgain_writes(self):
        # With and without a header gain, and one with old ReplayGain tags.
        ours, theirs = scratch(), scratch()
        sources = {"plain.opus": path_of("celt48k.opus"), "header_gain.opus": path_of("gain_plus3.opus"),
                   "old_tags.opus": path_of("hybrid24k.opus")}
        for folder in (ours, theirs):
            for name, source in sources.items():
                copy_to(source, folder, name)
            mutagen(ADD_COMMENTS, os.path.join(folder, "old_tags.opus"), "REPLAYGAIN_TRACK_GAIN=-4.00 dB",
                    "replaygain_track_peak=0.5", "COMMENT=after the old tags", "R128_TRACK_GAIN=77")
        before = {name: read_bytes(os.path.join(ours, name)) for name in sources}
        subprocess.run(["loudgain", "-q", "-a", "-s", "e", *[os.path.join(theirs, n) for n in sources]],
                       check=True, capture_output=True)
        code, lines, err = rgscan("--album", "--write", *[os.path.join(ours, n) for n in sources])
        self.assertEqual(code, 0, err + repr(lines))
        tracks = by_file(lines)
        for name in sources:
            path = os.path.join(ours, name)
            with self.subTest(name):
                self.assertEqual(tracks[(name, "1")][6], "written")
                _, written = mutagen_tags(path)
                record(name, "\n".join(written))
                mine, loudgains = r128_of(written), r128_of(mutagen_tags(os.path.join(theirs, name))[1])
                self.assertEqual(set(mine), {"R128_TRACK_GAIN", "R128_ALBUM_GAIN"})
                for tag in mine:
                    self.assertLessEqual(abs(mine[tag] - loudgains[tag]), R128_TOLERANCE, (tag, mine, loudgains))
                # The table's gain at -18 LUFS is 5 dB above the stored one.
                self.assertAlmostEqual(mine["R128_TRACK_GAIN"] / 256 + 5, float(tracks[(name, "1")][4]), delta=0.006)
                old = [c for c in mutagen_tags_of_bytes(before[name])
                       if not c.upper().startswith(("REPLAYGAIN_", "R128_"))]
                self.assertEqual(written, old + ["R128_TRACK_GAIN=%d" % mine["R128_TRACK_GAIN"],
                                                 "R128_ALBUM_GAIN=%d" % mine["R128_ALBUM_GAIN"]])
                old_links, new_links = packets_by_link(before[name]), packets_by_link(read_bytes(path))
                self.assertEqual(new_links[0][1][0], old_links[0][1][0], "the header and its output gain")
                self.assertEqual(new_links[0][1][2:], old_links[0][1][2:], "the audio")
                assert_valid_opus(self, path)

    def test_an_album_of_opus_and_vorbis_files_gets_each_its_own_form_of_one_album_gain(self):
        # loudgain refuses such an album (it has one reference per album); the plug-in measures
        # the album over all of its files and writes each file's tags at its own reference.
        folder = scratch()
        opus, vorbis = copy_to(path_of("celt48k.opus"), folder), copy_to(fixture("stereo44.ogg"), folder, "song.ogg")
        code, lines, err = rgscan("--album", "--write", opus, vorbis)
        self.assertEqual(code, 0, err + repr(lines))
        album = [line for line in lines if line[0] == "album"][0]
        # The album line's gain has two decimals: 1.28 units of 1/256 dB.
        self.assertLessEqual(abs(r128_of(mutagen_tags(opus)[1])["R128_ALBUM_GAIN"] - (float(album[4]) - 5) * 256), 1.3)
        vorbis_tags = subprocess.run(["vorbiscomment", "-l", vorbis], capture_output=True, text=True).stdout
        self.assertIn("REPLAYGAIN_ALBUM_GAIN=%+.2f dB" % float(album[4]), vorbis_tags)
        self.assertNotIn("R128_", vorbis_tags)

    def test_the_results_table_shows_gains_at_the_players_reference_and_says_what_opus_stores(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, True)
        opus, vorbis = copy_to(path_of("celt48k.opus"), folder, "a.opus"), copy_to(fixture("mono.ogg"), folder, "b.ogg")
        run = scan_album_of(folder, '"a.opus" "b.ogg"', "wait " + RESULTS, "dump", shot("rg-results-opus"),
                            "click %d" % WRITE, "dump", "click %d" % CANCEL, "wait-gone", "click %d" % CANCEL,
                            "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        assert_pictured(self, "rg-results-opus")
        results, written = dumps(run, timed=True)[1:3]
        self.assertTrue(control(results, SUMMARY)["text"].endswith(
            "Opus files store their gains as R128 tags, at -23 LUFS: 5 dB less than shown."), control(results, SUMMARY))
        table = {row[0]: row for row in rows(results)}
        gain = r128_of(mutagen_tags(opus)[1])
        self.assertAlmostEqual(float(table["a.opus"][2].split()[0]), gain["R128_TRACK_GAIN"] / 256 + 5, delta=0.006)
        self.assertAlmostEqual(float(table["a.opus"][4].split()[0]), gain["R128_ALBUM_GAIN"] / 256 + 5, delta=0.006)
        self.assertEqual([row[6] for row in rows(written)], ["written", "written"])
        self.assertIn("REPLAYGAIN_ALBUM_GAIN=" + table["b.ogg"][4],
                      subprocess.run(["vorbiscomment", "-l", vorbis], capture_output=True, text=True).stdout)

    def test_a_track_scan_keeps_the_album_gain_and_drops_replaygain_tags(self):
        folder = scratch()
        path = copy_to(path_of("celt48k.opus"), folder)
        mutagen(ADD_COMMENTS, path, "R128_ALBUM_GAIN=-1000", "REPLAYGAIN_ALBUM_GAIN=-9.00 dB")
        code, lines, err = rgscan("--write", path)
        self.assertEqual(code, 0, err + repr(lines))
        _, written = mutagen_tags(path)
        self.assertIn("R128_ALBUM_GAIN=-1000", written)
        self.assertEqual([c for c in written if c.upper().startswith("REPLAYGAIN_")], [])
        self.assertEqual(sum(c.startswith("R128_TRACK_GAIN=") for c in written), 1)

    def test_a_written_file_plays_at_the_players_reference_loudness(self):
        # The header's +3 dB and the written R128 gain (+5 dB for the player's reference) together.
        folder = scratch()
        path = copy_to(path_of("gain_plus3.opus"), folder)
        code, _, err = rgscan("--write", path)
        self.assertEqual(code, 0, err)
        run = play(path, "--fast", "--set", "rg=1", "--set", "rg_mode=0", "--set", "rg_noclip=0",
                   "--set", "preamp=0", "--set", "bps=2")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertAlmostEqual(loudgain([run.out])[os.path.basename(run.out)][0], -18.0, delta=0.1)


ADD_PICTURE = """
    import base64, sys
    from mutagen.flac import Picture
    from mutagen.oggopus import OggOpus
    f = OggOpus(sys.argv[1])
    p = Picture()
    p.type, p.mime, p.desc, p.width, p.height, p.depth = int(sys.argv[2]), "image/png", sys.argv[3], 300, 200, 24
    p.data = open(sys.argv[4], "rb").read()
    f["metadata_block_picture"] = [base64.b64encode(p.write()).decode("ascii")]
    f.save()
"""

READ_PICTURES = """
    import base64, hashlib, sys
    from mutagen.flac import Picture
    from mutagen.oggopus import OggOpus
    for value in OggOpus(sys.argv[1]).get("metadata_block_picture", []):
        p = Picture(base64.b64decode(value))
        print(p.type, p.mime, p.desc, p.width, p.height, hashlib.sha256(p.data).hexdigest(), sep="|")
"""


class InfoDialog(unittest.TestCase):
    """The info dialog edits an Opus file as it edits a Vorbis one: mutagen and the Opus tools
    judge what Update wrote."""

    def setUp(self):
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_an_edit_in_cyrillic_and_emoji_and_a_scan_are_written(self):
        path = copy_to(path_of("gain_plus3.opus"), self.folder)
        before = read_bytes(path)
        run = infodlg(path, "wait " + INFO, "set %d Новая песня \U0001F3B5" % TITLE, "set %d Исполнитель" % ARTIST,
                      "check %d 0" % HIDE_SPECIAL, "click %d" % SCAN_TRACK, "wait-enabled %d" % UPDATE, "dump",
                      shot("info-opus-edit"), "click %d" % UPDATE, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertNotIn("read-only", control(dump, INFO_TEXT)["text"])
        self.assertEqual(control(dump, ADD_NEW)["enabled"], "1")
        assert_pictured(self, "info-opus-edit")
        _, written = mutagen_tags(path)
        # The edited values in the places of the old ones, the scan's gain after them, as the
        # scanner command writes it for the same file.
        gain = r128_of(written)
        self.assertEqual(set(gain), {"R128_TRACK_GAIN"})
        new = {"TITLE": "TITLE=Новая песня \U0001F3B5", "ARTIST": "ARTIST=Исполнитель"}
        self.assertEqual(written, [new.get(c.split("=")[0].upper(), c) for c in mutagen_tags_of_bytes(before)] +
                         ["R128_TRACK_GAIN=%d" % gain["R128_TRACK_GAIN"]])
        judge = copy_to(path_of("gain_plus3.opus"), self.folder, "judge.opus")
        rgscan("--write", judge)
        self.assertEqual(gain, r128_of(mutagen_tags(judge)[1]))
        self.assertEqual(packets_by_link(read_bytes(path))[0][1][2:], packets_by_link(before)[0][1][2:])
        assert_valid_opus(self, path)

    def test_a_picture_another_writer_added_shows_with_its_type_and_size(self):
        path = copy_to(path_of("celt48k.opus"), self.folder)
        picture = os.path.join(self.folder, "back.png")
        with open(picture, "wb") as f:
            f.write(png(300, 200, (10, 90, 200)))
        mutagen(ADD_PICTURE, path, "4", "Оборот", picture)
        run = infodlg(path, "wait " + INFO, "dump", "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        self.assertTrue(control(dump, VIEW)["text"].startswith("Back cover, 300 x 200 pixels"), control(dump, VIEW))
        self.assertEqual(control(dump, TEXT)["text"].split("\r\n"),
                         ["Back cover", "Оборот", "PNG, 300 x 200", "%s bytes" % format(os.path.getsize(picture), ",")])

    def test_a_picture_added_with_real_keys_reads_back_in_mutagen(self):
        path = copy_to(path_of("celt48k.opus"), self.folder)
        image = png(64, 64, (30, 160, 90))
        with open(os.path.join(self.folder, "cover.png"), "wb") as f:
            f.write(image)
        _, before = mutagen_tags(path)

        def choose(printed):
            printed("dump-end")
            focus_window(CHOOSER, printed)
            play_keys([("type", "cover.png"), ("key", "Return")])

        run = run_with_input(["infodlg", win_path(path), *steps(
            "wait " + INFO, "click %d" % ADD, "wait " + CHOOSER, "dump", "wait " + DETAILS,
            "select %d 3" % TYPE, "set %d Обложка \U0001F3B5" % DESCRIPTION, "click 1", "wait-gone", "current " + INFO,
            "dump", shot("info-opus-picture-added"), "click %d" % UPDATE, "wait-gone"), "--timeout", "60"],
            choose, cwd=self.folder)
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(control(dumps(run)[-1], COUNT)["text"], "1 of 1")
        self.assertEqual(mutagen(READ_PICTURES, path).split("\n")[:-1],
                         ["3|image/png|Обложка \U0001F3B5|64|64|" + hashlib.sha256(image).hexdigest()])
        _, after = mutagen_tags(path)
        self.assertEqual(after[:-1], before)
        self.assertTrue(after[-1].upper().startswith("METADATA_BLOCK_PICTURE="))
        assert_valid_opus(self, path)
        assert_pictured(self, "info-opus-picture-added")

    def test_an_update_while_the_file_plays(self):
        # Six seconds of audio, so that the update lands while the file plays.
        wav, path = os.path.join(self.folder, "long.wav"), os.path.join(self.folder, "long.opus")
        tone_wav(wav, 48000, 2, 6.0)
        subprocess.run(["opusenc", "--quiet", "--serial", "77", wav, path], check=True)
        run = host("play", win_path(path), "--out", win_path(os.path.join(self.folder, "out.wav")), "--quiet",
                   "--at", "1000:infodlg", *steps("wait " + INFO, "set %d While playing" % TITLE,
                                                  "click %d" % UPDATE, "wait-gone"), "--at", "3000:stop")
        self.assertEqual(run.returncode, 0, report(run))
        self.assertIn("TITLE=While playing", mutagen_tags(path)[1])
        assert_valid_opus(self, path)


class Refused(unittest.TestCase):
    def test_damaged_files_are_refused_by_name_and_left_as_they_were(self):
        folder = scratch()
        vendor, comments, _ = read_opus_tags(packets_by_link(read_bytes(path_of("celt48k.opus")))[0][1][1])
        lying = bytearray(opus_tags(vendor, comments))
        lying[12 + len(vendor):16 + len(vendor)] = struct.pack("<I", 1000)
        rewrite_head(path_of("celt48k.opus"), os.path.join(folder, "version16.opus"),
                     lambda head: head.__setitem__(8, 16))
        with_tags_packet(path_of("celt48k.opus"), os.path.join(folder, "lying.opus"), bytes(lying))
        read_only = copy_to(path_of("celt48k.opus"), folder, "readonly.opus")
        os.chmod(read_only, stat.S_IRUSR)
        cases = [
            ("version16.opus", "an Opus header that is damaged or of a version this program does not read (link 1)"),
            ("lying.opus", "a comment header of the file is damaged (link 1)"),
            ("readonly.opus", "cannot be replaced"),
        ]
        for name, reason in cases:
            with self.subTest(name):
                path = os.path.join(folder, name)
                before = sha256(path)
                run = rewrite(path, "--tag", "TITLE=x")
                self.assertTrue(run.result and run.result.startswith("rewrite: failed: "), run.stdout + run.stderr)
                self.assertIn(reason, run.result)
                self.assertEqual(run.returncode, 9)
                self.assertEqual(sha256(path), before)
                self.assertEqual(sorted(os.listdir(folder)), sorted(["version16.opus", "lying.opus", "readonly.opus"]))
        os.chmod(read_only, stat.S_IRUSR | stat.S_IWUSR)
        shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
