"""Live streams from a real icecast2 on loopback, fed in real time by a source client that loops
chained_same.ogg (two links titled "Same Format One" and "Same Format Two"). The stand-in player
plays each mount in real time for a few seconds and stops; the admin interface drops a listener
to show what "retries" does."""
import os
import sys
import tempfile
import threading
import unittest

import netbed
from hostrun import fixture, oggdec, read_wav, run_host, win_path
from netbed import run_report, titles, wav_files

LIVE = "/live.ogg"
NAMED = "/named.ogg"
# The receive buffer filled to a tenth before playing (and after an underrun): the burst a new
# listener gets covers that, so that playing starts at once and little waits ahead of the output.
BUFFERING = ("--set", "prebuf1=10", "--set", "prebuf2=10")
servers = {}


def setUpModule():
    servers["icecast"] = netbed.start(netbed.Icecast(burst_size=8192))


def icecast():
    return servers["icecast"]


def play_live_url(url, stop_ms, *options):
    """Plays a live stream in real time until the output reaches stop_ms (or the stream ends)."""
    workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
    out = os.path.join(workdir, "out.wav")
    run = run_host("play", url, "--out", win_path(out), "--quiet", "--timeout", "40",
                   "--at", f"{stop_ms}:stop", *BUFFERING, *options, timeout=90, workdir=workdir)
    run.out = out
    return run


def play_live(mount, stop_ms, *options):
    """Plays a mount of this module's icecast2 as play_live_url does."""
    return play_live_url(icecast().url(mount), stop_ms, *options)


def play_across_a_source_restart(server, mount, stop_ms, *options):
    """Plays a mount of `server` in real time until the output reaches stop_ms, with reconnection
    tries: the source stops once the player has played two seconds (icecast drops its listeners
    with the mount), and comes back from the start of its file once the player is seen to wait
    between two tries. Returns the run, its output in run.out, or None when the player did not
    finish."""
    workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
    out = os.path.join(workdir, "out.wav")
    result = {}
    player = threading.Thread(target=lambda: result.setdefault("run", run_host(
        "play", server.url(mount), "--out", win_path(out), "--quiet", "--timeout", "60", "--at", f"{stop_ms}:stop",
        *BUFFERING, "--set", "retries=5", *options, timeout=120, workdir=workdir)))
    player.start()
    restarted = False
    try:
        netbed.wait_for(lambda: [l for l in server.listeners(mount) if l["connected"] >= 2],
                        "the player to connect", 30)
        server.sources[mount].stop()
        netbed.wait_for(lambda: any(" in 1 s..." in line for line in events_so_far(workdir)),
                        "the player to wait between two tries", 30)
        server.restart_source(mount)
        restarted = True
    finally:
        if not restarted:
            server.restart_source(mount)
        player.join(timeout=120)
    run = result.get("run")
    if run is not None:
        run.out = out
    return run


def seconds_of_audio(run):
    """Seconds of audio the output received, over every reopen of the device."""
    total = 0.0
    for path in wav_files(run.out):
        rate, channels, _, samples = read_wav(path)
        total += len(samples) / channels / rate
    return total


class LiveTestCase(unittest.TestCase):
    def setUp(self):
        # Each test starts with no listener left over from the one before.
        netbed.wait_for(lambda: not icecast().listeners(LIVE), "listeners of an earlier test to leave", 10)


class LiveMount(LiveTestCase):
    def test_plays_and_the_title_follows_the_links(self):
        # Each link lasts 3 s, so seven seconds of output cross from a first link to a second.
        run = play_live(LIVE, 7000)
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertEqual(run.named("open"), [["44100", "2", "16"]], run_report(run))
        self.assertGreaterEqual(seconds_of_audio(run), 6.9)
        self.assertGreater(max(abs(s) for s in read_wav(run.out)[3]), 1000, "the output is silent")
        shown = titles(run)
        self.assertIn("Same Format One", shown)
        first_one = shown.index("Same Format One")
        self.assertIn("Same Format Two", shown[first_one:], shown)

    def test_stream_title_is_the_name_the_server_gives(self):
        # /live.ogg is named by its source, which icecast passes on as "icy-name"; /named.ogg
        # has only the literal "Ice-Name" header of its mount.
        for mount, name in [(LIVE, netbed.Icecast.STREAM_NAME), (NAMED, netbed.Icecast.MOUNT_NAME)]:
            with self.subTest(mount):
                run = play_live(mount, 4000, "--set", "format=%streamtitle%")
                self.assertEqual(run.returncode, 0, run_report(run))
                self.assertIn(name, titles(run), run_report(run))


class DroppedConnection(LiveTestCase):
    def play_and_drop(self, retries, stop_ms):
        """Plays /live.ogg with the given retries; once the plug-in has been connected for two
        seconds, the admin interface drops it. Returns the run and every listener id seen."""
        result = {}
        player = threading.Thread(
            target=lambda: result.setdefault("run", play_live(LIVE, stop_ms, "--set", f"retries={retries}")))
        player.start()
        seen = set()
        try:
            settled = netbed.wait_for(lambda: [l for l in icecast().listeners(LIVE) if l["connected"] >= 2],
                                      "the player to connect", 30)
            first = settled[0]
            seen.add(first["id"])
            self.assertTrue(icecast().kill_listener(LIVE, first["id"]), "icecast did not drop the listener")
            # Watch the mount until the player ends, noting every listener that comes.
            while player.is_alive():
                seen.update(l["id"] for l in icecast().listeners(LIVE))
                player.join(timeout=0.2)
        finally:
            player.join(timeout=120)
        self.assertIn("run", result, "the player did not finish")
        return result["run"], first["id"], seen

    def test_with_retries_the_plug_in_reconnects_and_plays_on(self):
        run, dropped, seen = self.play_and_drop(retries=2, stop_ms=9000)
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertTrue(seen - {dropped}, f"no new connection after the drop (listeners seen: {seen})")
        # Stopped by the script at 9 s, not by an end of stream. The dropped connection had
        # brought at most the burst and two seconds of audio; the rest came over the new one
        # (the plug-in may reopen the output for it).
        self.assertNotIn(["msg", "eos"], [e[1:] for e in run.events], run_report(run))
        self.assertGreaterEqual(seconds_of_audio(run), 7.0, run_report(run))

    def test_without_retries_the_play_ends_like_a_file(self):
        run, dropped, seen = self.play_and_drop(retries=0, stop_ms=30000)
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertEqual(seen, {dropped})
        self.assertIn(["msg", "eos"], [e[1:] for e in run.events], run_report(run))
        self.assertGreater(seconds_of_audio(run), 1.0)


def events_so_far(workdir):
    """The lines of a running play's event log (the host writes each line through)."""
    try:
        with open(os.path.join(workdir, "events.txt"), encoding="latin-1") as f:
            return f.read().splitlines()
    except OSError:
        return []


def find_run(samples, reference, start, tolerance=2, length=2000):
    """The offset in reference at which samples[start:start + length] appear, each sample within
    tolerance (the plug-in rounds where oggdec truncates), or None."""
    piece = samples[start:start + length]
    first = piece[0]
    for offset in range(0, len(reference) - len(piece) + 1):
        if abs(reference[offset] - first) > tolerance:
            continue
        if all(abs(a - b) <= tolerance for a, b in zip(piece, reference[offset:offset + len(piece)])):
            return offset
    return None


class SourceRestart(LiveTestCase):
    def test_a_reconnection_keeps_the_output_open_and_plays_the_new_stream_from_where_it_joined(self):
        # The source stops and comes back (play_across_a_source_restart). The player
        # reconnects without closing its output: one
        # open, a position that counts on to the stop, and after the join exactly the audio of
        # the restarted source, from where the new connection joined it.
        run = play_across_a_source_restart(icecast(), LIVE, 9000, "--set", "dither=0")
        self.assertIsNotNone(run, "the player did not finish")
        out = run.out
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertNotIn(["eos"], run.named("msg"), run_report(run))
        shown = titles(run)
        self.assertIn("reconnecting (1 of 5)...", shown, run_report(run))
        # One output, never closed before the stop, whose position went on to the stop.
        self.assertEqual(run.named("open"), [["44100", "2", "16"]], run_report(run))
        times = [int(e[0]) for e in run.events if e and e[0].lstrip("-").isdigit()]
        self.assertEqual(times, sorted(times), "the output time went back")
        self.assertGreaterEqual(times[-1], 9000, run_report(run))
        rate, channels, _, ours = read_wav(out)
        self.assertEqual(wav_files(out), [out])
        self.assertGreaterEqual(len(ours) / channels / rate, 8.9, run_report(run))

        # The last second of the output is the restarted source's; found in the reference decode
        # (of two passes of the file, in case the source looped meanwhile), it is followed back
        # sample by sample to where the new connection's audio began.
        _, _, _, once = oggdec(fixture("chained_same.ogg"))
        reference = once + once
        tail = len(ours) - rate * channels
        tail -= tail % channels
        at = find_run(ours, reference, tail)
        self.assertIsNotNone(at, "the output's last second is not in the source's audio")
        join, offset = tail, at
        while join >= channels and offset >= channels and \
                all(abs(ours[join - channels + c] - reference[offset - channels + c]) <= 2 for c in range(channels)):
            join -= channels
            offset -= channels
        # From the join to the stop, the output is the source's audio, sample for sample.
        after = ours[join:]
        self.assertTrue(all(abs(a - b) <= 2 for a, b in zip(after, reference[offset:offset + len(after)])))
        # The join lies where the reconnection's audio began: after the first connection's
        # audio, of which there were at least the two seconds before the drop.
        self.assertGreaterEqual(join / channels / rate, 2.0)
        print("\nreconnection: joined the restarted source %.3f s into its file, %.3f s into the output; "
              "%d of %d s of output after the join" % (offset / channels / rate, join / channels / rate,
                                                       len(after) // channels // rate, len(ours) // channels // rate),
              file=sys.stderr)

