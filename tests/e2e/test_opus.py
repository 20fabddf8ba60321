"""Ogg Opus through the real DLL: the reference decoder of the Opus tools (opusdec) checks what
the output received, fixture by fixture, and the player's title and length query against
opusinfo's figures. The fixtures are tones synthesised here and encoded by opusenc when the
test starts; the output gain of a header is set by rewriting the header page."""
import fcntl
import hashlib
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave

import netbed
import tlsbed
from hostrun import fixture, oggdec, play, read_wav, run_host, win_path
from test_http_files import play_url
from test_http_live import find_run, play_across_a_source_restart, play_live_url
from test_dialog_driver import control, dumps, report
from test_info_dialog import ADD_NEW, ARTIST, DELETE, INFO, INFO_TEXT, TITLE, UPDATE, assert_pictured, infodlg, shot
from test_replaygain_scan import rgscan

# The second build plays the files the first one encoded, so that both get the same bytes.
FOLDER = os.environ.get("CORVALEN_OPUS_FIXTURES") or os.path.join(os.environ["CORVALEN_FIXTURES"], "opus")

# name: (input rate, channels, seconds, opusenc options). Low bitrates at 8 and 16 kHz make SILK
# and hybrid frames, the rest CELT; the frame sizes span what the format has.
FIXTURES = {
    "silk8k.opus": (8000, 1, 2.0, ["--bitrate", "8"]),
    "hybrid16k.opus": (16000, 1, 2.0, ["--bitrate", "20"]),
    "hybrid24k.opus": (24000, 2, 2.0, ["--bitrate", "32"]),
    "celt48k.opus": (48000, 2, 2.0, ["--bitrate", "160"]),
    "frame2_5.opus": (48000, 2, 1.0, ["--framesize", "2.5"]),
    "frame60.opus": (48000, 2, 1.5, ["--framesize", "60"]),
    "three.opus": (48000, 3, 1.0, []),
    "six.opus": (48000, 6, 1.0, []),
    "eight.opus": (48000, 8, 1.0, []),
    "short10ms.opus": (48000, 2, 0.01, []),
    "midframe.opus": (44100, 1, 1.2345, []),
}
GAIN_PLUS3 = "gain_plus3.opus"      # celt48k.opus with an output gain of +3 dB in its header
R128_MINUS7 = "r128_minus7.opus"    # celt48k.opus's audio with R128_TRACK_GAIN=-7 dB
CHAIN = "chain_1_2_6.opus"          # mono, stereo, six channels, one after the other
CHAIN_PARTS = ["silk8k.opus", "celt48k.opus", "six.opus"]
LIVE_CHAIN = "live_chain.opus"      # two stereo songs with titles of their own, for a live mount
LIVE_PARTS = ["celt48k.opus", "hybrid24k.opus"]
# Chains whose links change codec, joined as `cat` joins files; "vorbis:NAME" is a Vorbis fixture
# of the build, "flac.ogg" the beginning of a FLAC stream.
MIXED = {
    "mixed_vorbis_opus.ogg": ["vorbis:mono.ogg", "celt48k.opus", "vorbis:rate8k.ogg"],
    "mixed_opus_vorbis.opus": ["silk8k.opus", "vorbis:mono.ogg"],
    "vorbis_flac_vorbis.ogg": ["vorbis:mono.ogg", "flac.ogg", "vorbis:rate8k.ogg"],
}
MIXED_LIVE = "mixed_vorbis_opus.ogg"  # fed to a live mount as well
# Three songs of a radio stream for the stream saver's tests, with the artists, titles and
# lengths of songs.ogg (name: artist, title, seconds), stereo at 48 kHz, chained into SONGS_CHAIN.
SONGS = {
    "song_opening.opus": ("First Artist", "Opening Song", 8.0),
    "song_middle.opus": ("Second Artist", "Middle Song", 2.0),
    "song_closing.opus": ("Third Artist", "Closing Song", 3.0),
}
SONGS_CHAIN = "songs.opus"


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def rewrite_head(path, out, patch):
    """Copies `path` to `out` with patch(head bytes) applied to the OpusHead packet of the first
    page, whose checksum is made anew."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    segments = data[26]
    body = 27 + segments
    size = sum(data[27:body])
    head = bytearray(data[body:body + size])
    patch(head)
    page = data[:body] + head
    page[22:26] = b"\0\0\0\0"
    page[22:26] = struct.pack("<I", ogg_crc(bytes(page)))
    with open(out, "wb") as f:
        f.write(bytes(page) + bytes(data[body + size:]))


def tone_wav(path, rate, channels, seconds):
    """Each channel its own tone, with a little noise-like movement so that no codec mode has it
    too easy."""
    frames = int(round(rate * seconds))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        samples = bytearray()
        for i in range(frames):
            t = i / rate
            for c in range(channels):
                f = 220.0 * (c + 1) * 1.25
                v = 0.3 * math.sin(2 * math.pi * f * t) + 0.05 * math.sin(2 * math.pi * 3111 * t * (c + 1) / 3)
                samples += struct.pack("<h", int(round(v * 32767)))
        w.writeframes(bytes(samples))


def fixture_table():
    return repr((sorted(FIXTURES.items()), CHAIN_PARTS, LIVE_PARTS, GAIN_PLUS3, R128_MINUS7, sorted(MIXED.items()),
                 list(SONGS.items())))


def make_fixtures():
    # The two builds' tests run at the same time: one encodes, the other waits for it.
    os.makedirs(FOLDER, exist_ok=True)
    with open(os.path.join(FOLDER, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # The folder says which table it was made from, so that a changed table is made anew.
        done = os.path.join(FOLDER, ".complete")
        with open(done) if os.path.exists(done) else open(os.devnull) as f:
            made = f.read()
        if made != fixture_table():
            encode_fixtures()


def encode_fixtures():
    done = os.path.join(FOLDER, ".complete")
    work = tempfile.mkdtemp(prefix="corvalen-opus-")
    for n, (name, (rate, channels, seconds, options)) in enumerate(sorted(FIXTURES.items())):
        wav = os.path.join(work, name + ".wav")
        tone_wav(wav, rate, channels, seconds)
        subprocess.run(["opusenc", "--quiet", "--serial", str(1000 + n), *options,
                        "--title", name, "--artist", "Corvalen", wav, os.path.join(FOLDER, name)], check=True)
    for n, (name, (artist, title, seconds)) in enumerate(SONGS.items()):
        wav = os.path.join(work, name + ".wav")
        tone_wav(wav, 48000, 2, seconds)
        subprocess.run(["opusenc", "--quiet", "--serial", str(3000 + n), "--title", title, "--artist", artist, wav,
                        os.path.join(FOLDER, name)], check=True)
    wav = os.path.join(work, "r128.wav")
    tone_wav(wav, 48000, 2, 2.0)
    subprocess.run(["opusenc", "--quiet", "--serial", "2001", "--bitrate", "160", "--comment",
                    "R128_TRACK_GAIN=-1792", wav, os.path.join(FOLDER, R128_MINUS7)], check=True)
    rewrite_head(os.path.join(FOLDER, "celt48k.opus"), os.path.join(FOLDER, GAIN_PLUS3),
                 lambda head: head.__setitem__(slice(16, 18), struct.pack("<h", 3 * 256)))
    # A stream of another codec, for nginx to serve beside the Opus files.
    write_flac_ogg(os.path.join(FOLDER, "flac.ogg"))
    for chain, parts in [(CHAIN, CHAIN_PARTS), (LIVE_CHAIN, LIVE_PARTS), (SONGS_CHAIN, list(SONGS)), *MIXED.items()]:
        with open(os.path.join(FOLDER, chain), "wb") as out:
            for part in parts:
                with open(part_path(part), "rb") as f:
                    out.write(f.read())
    with open(done, "w") as f:
        f.write(fixture_table())


def read_any_wav(path):
    """(rate, channels, bits, samples) of a 16-bit PCM WAV file, also in the extensible form
    that opusdec writes for more than two channels (which the wave module does not read)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif kind == b"data":
            samples = list(struct.unpack(f"<{len(chunk) // 2}h", chunk[:len(chunk) // 2 * 2]))
        pos += 8 + size + (size & 1)
    _, channels, rate, _, _, bits = fmt
    assert bits == 16, path
    return rate, channels, bits, samples


def opusdec(path):
    """opusdec's 16-bit PCM of a file at 48 kHz, rounded without dither."""
    out = tempfile.mktemp(suffix=".wav", prefix="corvalen-opusref-")
    subprocess.run(["opusdec", "--quiet", "--rate", "48000", "--no-dither", path, out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return read_any_wav(out)
    finally:
        os.unlink(out)


def opusinfo(path):
    """opusinfo's exit status, its report, and the playback length it gives, summed over the
    file's links, in seconds (None when it gives none)."""
    proc = subprocess.run(["opusinfo", path], capture_output=True, text=True, errors="replace")
    report = proc.stdout + proc.stderr
    lengths = re.findall(r"Playback length: (\d+)m:(\d+(?:\.\d+)?)s", report)
    length = sum(int(m) * 60 + float(sec) for m, sec in lengths) if lengths else None
    return proc.returncode, report, length


def channel(samples, channels, c):
    return samples[c::channels]


def matched_within(ours, reference, channels, steps):
    """Whether every channel of the reference has a channel of ours within `steps` of it at every
    sample. opusdec writes more than two channels in the order of WAV files, the plug-in in the
    stream's own (the Vorbis order), so each reference channel is matched to the one of ours it
    equals."""
    used = set()
    for c in range(channels):
        ref = channel(reference, channels, c)
        found = None
        for k in range(channels):
            if k in used:
                continue
            if max((abs(a - b) for a, b in zip(channel(ours, channels, k), ref)), default=0) <= steps:
                found = k
                break
        if found is None:
            return False
        used.add(found)
    return True


def wav_digest(path):
    """(rate, channels, bits, frames, sha256 of the samples) of a WAV file: what an assertion
    message can show."""
    rate, channels, bits, samples = read_wav(path)
    return rate, channels, bits, len(samples) // channels, hashlib.sha256(repr(samples).encode()).hexdigest()


def rms_db(samples):
    return 10 * math.log10(sum(s * s for s in samples) / len(samples))


PLAIN = ("--set", "dither=0", "--set", "bps=1", "--set", "rg=0")


servers = {}


def setUpModule():
    make_fixtures()
    servers["web"] = netbed.start(netbed.Nginx(FOLDER))
    servers["icecast"] = netbed.start(netbed.Icecast({"/opus": (os.path.join("opus", LIVE_CHAIN), {}),
                                                      "/mixed": (os.path.join("opus", MIXED_LIVE), {})},
                                                     burst_size=8192))
    tlsbed.trust_test_root()
    servers["tls"] = netbed.start(tlsbed.TlsNginx(root=FOLDER, live_port=servers["icecast"].port))


def tearDownModule():
    for server in servers.values():
        server.stop()


def ogg_page(serial, sequence, flags, body):
    header = b"OggS\0" + bytes([flags]) + struct.pack("<qIII", 0, serial, sequence, 0) + bytes([1, len(body)])
    raw = bytearray(header + body)
    raw[22:26] = struct.pack("<I", ogg_crc(bytes(raw)))
    return bytes(raw)


def write_flac_ogg(path):
    """A FLAC stream's first two pages: the mapping's own header, then a page of the same stream."""
    with open(path, "wb") as f:
        f.write(ogg_page(7, 0, 2, b"\x7fFLAC\x01\x00\x00\x01fLaC" + b"\0" * 38) + ogg_page(7, 1, 0, b"\x84" + b"\0" * 40))


def path_of(name):
    return os.path.join(FOLDER, name)


def part_path(part):
    return fixture(part[len("vorbis:"):]) if part.startswith("vorbis:") else path_of(part)


def reference_of(part):
    """The reference decoder's PCM of a chain's part: oggdec's for Vorbis, opusdec's for Opus."""
    return oggdec(part_path(part)) if part.startswith("vorbis:") else opusdec(path_of(part))


class MatchesOpusdec(unittest.TestCase):
    # opusdec rounds opusfile's floats to 16 bits; so does the plug-in with dither off. Both run
    # the same decoder, built apart (and opusdec's libopus may pick other SIMD kernels), so a
    # sample may differ by a step or two.
    def test_every_fixture_plays_to_opusdecs_pcm(self):
        for name in sorted(FIXTURES):
            with self.subTest(name):
                run = play(path_of(name), "--fast", *PLAIN)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.errors(), [])
                rate, channels, bits, ours = read_wav(run.out)
                ref_rate, ref_channels, _, reference = opusdec(path_of(name))
                self.assertEqual((rate, channels, bits), (48000, ref_channels, 16))
                self.assertEqual(len(ours), len(reference), "the same number of samples as opusdec")
                self.assertTrue(matched_within(ours, reference, channels, 2))

    def test_a_chain_reopens_the_output_for_each_channel_count(self):
        # opusdec forces a chain whose channel count changes to stereo: each link is judged
        # against its own file.
        run = play(path_of(CHAIN), "--fast", *PLAIN)
        self.assertEqual(run.returncode, 0, run.stderr)
        outs = [run.out] + [run.out.replace(".wav", f"-{n}.wav") for n in (2, 3)]
        for out, part in zip(outs, CHAIN_PARTS):
            with self.subTest(part):
                self.assertTrue(os.path.exists(out), "the output was reopened for the link")
                rate, channels, _, ours = read_wav(out)
                _, ref_channels, _, reference = opusdec(path_of(part))
                self.assertEqual((rate, channels), (48000, ref_channels))
                self.assertEqual(len(ours), len(reference))
                self.assertTrue(matched_within(ours, reference, channels, 2))


class MixedChains(unittest.TestCase):
    # Neither library reads the other's links: the plug-in switches decoder where the codec
    # changes. Each link reopens the output in its own format and is judged against its own file
    # by its own codec's reference decoder.
    def assert_links_play(self, run, parts):
        self.assertEqual(run.returncode, 0, netbed.run_report(run))
        outs = netbed.wav_files(run.out)
        self.assertEqual(len(outs), len(parts), "one output for each link")
        for out, part in zip(outs, parts):
            with self.subTest(part):
                rate, channels, _, ours = read_wav(out)
                ref_rate, ref_channels, _, reference = reference_of(part)
                self.assertEqual((rate, channels), (ref_rate, ref_channels))
                self.assertEqual(len(ours), len(reference), "the same number of samples")
                self.assertTrue(matched_within(ours, reference, channels, 2))

    def test_every_link_plays_in_order_whichever_codec_comes_first(self):
        for name in ["mixed_vorbis_opus.ogg", "mixed_opus_vorbis.opus"]:
            with self.subTest(name):
                self.assert_links_play(play(path_of(name), "--fast", *PLAIN), MIXED[name])

    def test_a_link_of_another_codec_is_passed_over_and_said(self):
        run = play(path_of("vorbis_flac_vorbis.ogg"), "--fast", *PLAIN)
        self.assert_links_play(run, ["vorbis:mono.ogg", "vorbis:rate8k.ogg"])
        self.assertIn("a link of FLAC was passed over (only Ogg Vorbis and Opus are played)", " ".join(netbed.titles(run)))

    def test_a_link_that_cannot_be_opened_ends_the_play_there_and_says_why(self):
        # After a whole Vorbis link, an Opus link whose header cannot be played: the Vorbis link
        # plays to its end, the play ends there, and the status line gives the reason.
        cases = {
            "version16.opus": (8, 16, "the next link cannot be read: an Opus header version that is not known"),
            # Family 2 without its mapping table: opusfile finds the header short.
            "family2.opus": (18, 2, "the next link cannot be read: the Opus headers are damaged"),
        }
        folder = tempfile.mkdtemp(prefix="corvalen-opusbad-")
        with open(fixture("mono.ogg"), "rb") as f:
            vorbis = f.read()
        for name, (at, value, shown) in cases.items():
            with self.subTest(name):
                bad = os.path.join(folder, name)
                rewrite_head(path_of("celt48k.opus"), bad, lambda h: h.__setitem__(at, value))
                path = os.path.join(folder, "vorbis_then_" + name)
                with open(path, "wb") as out, open(bad, "rb") as f:
                    out.write(vorbis + f.read())
                run = play(path, "--fast", *PLAIN)
                self.assertEqual(run.returncode, 0, netbed.run_report(run))
                self.assertEqual([wav_digest(f) for f in netbed.wav_files(run.out)],
                                 [wav_digest(play(fixture("mono.ogg"), "--fast", *PLAIN).out)])
                self.assertIn(shown, " ".join(netbed.titles(run)), netbed.run_report(run))

    def test_a_link_cut_in_the_middle_of_a_page_gives_way_to_the_next_codec(self):
        # A Vorbis file cut short inside a page, and an Opus file after it: the Vorbis link plays
        # its whole pages, the Opus link all of itself.
        with open(fixture("mono.ogg"), "rb") as f:
            vorbis = f.read()
        path = os.path.join(tempfile.mkdtemp(prefix="corvalen-opusbad-"), "cut_then_opus.ogg")
        with open(path, "wb") as out, open(path_of("celt48k.opus"), "rb") as f:
            out.write(vorbis[:-100] + f.read())
        run = play(path, "--fast", *PLAIN)
        self.assertEqual(run.returncode, 0, netbed.run_report(run))
        outs = netbed.wav_files(run.out)
        self.assertEqual(len(outs), 2, netbed.run_report(run))
        self.assertGreater(len(read_wav(outs[0])[3]), 0)
        _, channels, _, ours = read_wav(outs[1])
        reference = opusdec(path_of("celt48k.opus"))[3]
        self.assertEqual(len(ours), len(reference))
        self.assertTrue(matched_within(ours, reference, channels, 2))

    def test_the_scanner_measures_each_link_and_leaves_the_file_as_it_is(self):
        # Each link is a track in its own codec's terms; the file's tags are not written.
        path = os.path.join(tempfile.mkdtemp(prefix="corvalen-opusmix-"), "mixed.ogg")
        shutil.copyfile(path_of("mixed_vorbis_opus.ogg"), path)
        status, lines, _ = rgscan("--album", "--write", path)
        self.assertEqual(status, 9, lines)
        tracks = [line for line in lines if line[0] == "track"]
        self.assertEqual([line[2] for line in tracks], ["1", "2", "3"], lines)
        for line in tracks:
            self.assertEqual(line[-1], "not written: the tags of a file whose links change codec are not written "
                                       "by this version", line)
        with open(path, "rb") as f, open(path_of("mixed_vorbis_opus.ogg"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_a_mixed_file_over_http_plays_as_from_the_disk(self):
        # Without ranges the stream is read as it comes; with them the file is looked through
        # first, as on the disk.
        name = "mixed_vorbis_opus.ogg"
        local = play(path_of(name), "--fast", *PLAIN)
        for seek in ("0", "1"):
            with self.subTest(httpseek2=seek):
                run = play_url(servers["web"].url(f"/files/{name}"), "--fast", *PLAIN, "--set", f"httpseek2={seek}")
                self.assertEqual(run.returncode, 0, netbed.run_report(run))
                self.assertEqual([wav_digest(f) for f in netbed.wav_files(run.out)],
                                 [wav_digest(f) for f in netbed.wav_files(local.out)], netbed.run_report(run))


class Gains(unittest.TestCase):
    def level(self, name, *options):
        run = play(path_of(name), "--fast", "--set", "dither=0", "--set", "bps=1", "--set", "rg_noclip=0",
                   "--set", "hardlimit=0", *options)
        self.assertEqual(run.returncode, 0, run.stderr)
        return rms_db(read_wav(run.out)[3])

    def test_the_header_gain_is_always_applied(self):
        self.assertAlmostEqual(self.level(GAIN_PLUS3, "--set", "rg=0") - self.level("celt48k.opus", "--set", "rg=0"),
                               3.0, delta=0.05)

    def test_r128_track_gain_lands_at_the_replaygain_reference(self):
        # -7 dB to -23 LUFS is -2 dB to the -18 LUFS that ReplayGain gains bring a track to.
        self.assertAlmostEqual(self.level(R128_MINUS7, "--set", "rg=1") - self.level(R128_MINUS7, "--set", "rg=0"),
                               -2.0, delta=0.05)


class Titles(unittest.TestCase):
    def test_title_length_and_codec_fields(self):
        run = run_host("info", win_path(path_of("celt48k.opus")), "--set",
                       "format=%artist% - %title% / %codec% / %length%")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("title: Corvalen - celt48k.opus / Opus / 0:02", run.stdout)
        self.assertIn("length_ms: 2000", run.stdout)


class BadInput(unittest.TestCase):
    def damaged(self, name, patch):
        out = os.path.join(tempfile.mkdtemp(prefix="corvalen-opusbad-"), name)
        rewrite_head(path_of("celt48k.opus"), out, patch)
        return out

    def test_headers_that_cannot_be_played_are_refused(self):
        cases = {
            "version16.opus": lambda h: h.__setitem__(8, 16),
            "channels0.opus": lambda h: h.__setitem__(9, 0),
            "family2.opus": lambda h: h.__setitem__(18, 2),
        }
        for name, patch in cases.items():
            with self.subTest(name):
                run = play(self.damaged(name, patch), "--fast", *PLAIN)
                self.assertEqual(run.returncode, 4, run.stdout + run.stderr)

    def test_extreme_output_gains_play_to_the_end(self):
        for name, q8 in [("gain_max.opus", 32767), ("gain_min.opus", -32768)]:
            with self.subTest(name):
                path = self.damaged(name, lambda h, q8=q8: h.__setitem__(slice(16, 18), struct.pack("<h", q8)))
                run = play(path, "--fast")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(len(read_wav(run.out)[3]), len(opusdec(path_of("celt48k.opus"))[3]))

    def test_a_truncated_file_plays_what_it_holds(self):
        # celt48k.opus has two audio pages of about a second each. Cut in the second one, or in
        # the last bytes, it plays its whole pages; cut before its first audio page ends, it
        # holds nothing to play and is refused, as a file cut in its headers is.
        folder = tempfile.mkdtemp(prefix="corvalen-opusbad-")
        with open(path_of("celt48k.opus"), "rb") as f:
            data = f.read()
        full = len(opusdec(path_of("celt48k.opus"))[3])
        for cut, plays in [(len(data) * 3 // 4, True), (len(data) - 7, True), (len(data) // 3, False), (100, False)]:
            with self.subTest(cut=cut):
                path = os.path.join(folder, f"cut{cut}.opus")
                with open(path, "wb") as f:
                    f.write(data[:cut])
                run = play(path, "--fast", *PLAIN)
                self.assertEqual(run.returncode, 0 if plays else 4, run.stdout + run.stderr)
                if plays:
                    self.assertTrue(0 < len(read_wav(run.out)[3]) < full)

    def test_another_codec_in_an_ogg_file_is_refused_by_name(self):
        path = path_of("flac.ogg")
        run = run_host("play", win_path(path), "--out", win_path(path + ".wav"), "--fast")
        self.assertEqual(run.returncode, 4, run.stdout + run.stderr)


class Streams(unittest.TestCase):
    def test_a_remote_file_plays_as_the_local_one(self):
        # With ranges (seeking on) and without: the same samples as from the disk.
        for name in ["celt48k.opus", CHAIN]:
            local = play(path_of(name), "--fast", *PLAIN)
            for seek in ("0", "1"):
                with self.subTest(name, httpseek2=seek):
                    run = play_url(servers["web"].url(f"/files/{name}"), "--fast", *PLAIN, "--set", f"httpseek2={seek}")
                    self.assertEqual(run.returncode, 0, netbed.run_report(run))
                    self.assertEqual(netbed.wav_files(run.out) and [read_wav(f) for f in netbed.wav_files(run.out)],
                                     [read_wav(f) for f in netbed.wav_files(local.out)])

    def test_a_live_mount_plays_and_its_title_follows_the_links(self):
        # Each song lasts 2 s: five seconds of output cross from one to the other.
        run = play_live_url(servers["icecast"].url("/opus"), 5000)
        report = netbed.run_report(run)
        self.assertEqual(run.returncode, 0, report)
        self.assertEqual(run.errors(), [], report)
        self.assertEqual(run.named("open"), [["48000", "2", "16"]], report)
        self.assertGreater(max(abs(s) for s in read_wav(run.out)[3]), 1000, "the output is silent")
        shown = netbed.titles(run)
        self.assertTrue({"Corvalen - celt48k.opus", "Corvalen - hybrid24k.opus"} <= set(shown), shown)

    def test_a_stream_of_another_codec_says_what_it_is(self):
        run = play_url(servers["web"].url("/files/flac.ogg"), "--fast")
        report = netbed.run_report(run)
        self.assertIn("FLAC is not played", " ".join(netbed.titles(run)) + run.stdout, report)


class InfoDialog(unittest.TestCase):
    """The info dialog of an Opus file and of a file whose links change codec: the stream's facts
    and the tags, editable for the Opus file, read-only (Update, Add and Delete disabled) with a
    line that says why for the other."""

    def dialog_of(self, path, name, editable):
        folder = tempfile.mkdtemp(prefix="corvalen-opusinfo-")
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        run = infodlg(copy, "wait " + INFO, "dump", shot(name), "close", "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        assert_pictured(self, name)
        dump = dumps(run)[0]
        for button in (UPDATE, ADD_NEW):
            self.assertEqual(control(dump, button)["enabled"], "1" if editable else "0", button)
        return dump

    def test_an_opus_file_shows_its_facts_and_its_tags(self):
        dump = self.dialog_of(path_of(GAIN_PLUS3), "info-opus", editable=True)
        text = control(dump, INFO_TEXT)["text"].replace("\r\n", "\n")
        for line in ["Codec : Opus\nChannels : 2 (family 0)", "Sampling rate: 48000 Hz", "Original rate : 48000 Hz",
                     "Pre-skip : 312 samples", "Output gain : +3.00 dB", "libopus"]:
            self.assertIn(line, text)
        self.assertNotIn("read-only", text)
        self.assertEqual(control(dump, TITLE)["text"], "celt48k.opus")
        self.assertEqual(control(dump, ARTIST)["text"], "Corvalen")

    def test_a_file_whose_links_change_codec_says_it_plays_as_a_stream(self):
        dump = self.dialog_of(path_of("mixed_opus_vorbis.opus"), "info-mixed", editable=False)
        self.assertEqual(control(dump, DELETE)["enabled"], "0")
        text = control(dump, INFO_TEXT)["text"].replace("\r\n", "\n")
        self.assertIn("Codec : Opus\nTags : read-only", text)
        self.assertIn("The links of this file change codec: it plays as a stream, and its tags are read-only in this "
                      "version.", text)


class LiveOpus(unittest.TestCase):
    def setUp(self):
        for mount in ("/opus", "/mixed"):
            netbed.wait_for(lambda: not servers["icecast"].listeners(mount), "listeners of an earlier test to leave", 10)

    def test_a_station_that_changes_codec_plays_on_in_the_new_one(self):
        # The mount's first link is five seconds of mono Vorbis at 44.1 kHz, the second two
        # seconds of stereo Opus: the output is reopened at the change, and the title follows.
        # The source starts its file anew, so that the player joins in the Vorbis link.
        servers["icecast"].restart_source("/mixed")
        run = play_live_url(servers["icecast"].url("/mixed"), 6500, "--set", "dither=0")
        report = netbed.run_report(run)
        self.assertEqual(run.returncode, 0, report)
        self.assertEqual(run.errors(), [], report)
        self.assertEqual(run.named("open"), [["44100", "1", "16"], ["48000", "2", "16"]], report)
        opus_part = netbed.wav_files(run.out)[1]
        self.assertGreater(max(abs(s) for s in read_wav(opus_part)[3]), 1000, "the Opus link is silent")
        self.assertIn("Corvalen - celt48k.opus", netbed.titles(run), report)

    def test_through_tls_files_and_the_live_mount(self):
        tls = servers["tls"]
        for name in ["celt48k.opus", MIXED_LIVE]:
            with self.subTest(name):
                local = play(path_of(name), "--fast", *PLAIN)
                run = play_url(tls.url("good", f"/files/{name}"), "--fast", *PLAIN)
                self.assertEqual(run.returncode, 0, netbed.run_report(run))
                self.assertEqual([wav_digest(f) for f in netbed.wav_files(run.out)],
                                 [wav_digest(f) for f in netbed.wav_files(local.out)], netbed.run_report(run))
        run = play_live_url(tls.url("good", "/live/opus"), 3000, "--set", "dither=0")
        report = netbed.run_report(run)
        self.assertEqual(run.returncode, 0, report)
        self.assertEqual(run.named("open"), [["48000", "2", "16"]], report)
        self.assertGreater(max(abs(s) for s in read_wav(run.out)[3]), 1000, "the output is silent")

    def test_a_reconnection_plays_on_from_the_restarted_source(self):
        # As for a Vorbis mount: the source stops after the player has played two seconds and
        # comes back once the player waits between two tries; one output, never reopened, whose
        # last second is the restarted source's audio as opusdec decodes it.
        run = play_across_a_source_restart(servers["icecast"], "/opus", 8000, "--set", "dither=0")
        self.assertIsNotNone(run, "the player did not finish")
        report = netbed.run_report(run)
        self.assertEqual(run.returncode, 0, report)
        self.assertEqual(run.errors(), [], report)
        self.assertIn("reconnecting (1 of 5)...", netbed.titles(run), report)
        self.assertEqual(run.named("open"), [["48000", "2", "16"]], report)
        rate, channels, _, ours = read_wav(run.out)
        self.assertGreaterEqual(len(ours) / channels / rate, 7.9, report)
        once = opusdec(path_of(LIVE_CHAIN))[3]
        tail = len(ours) - rate * channels
        tail -= tail % channels
        self.assertIsNotNone(find_run(ours, once + once, tail), "the output's last second is not the source's audio")


if __name__ == "__main__":
    unittest.main()
