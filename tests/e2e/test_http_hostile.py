"""The plug-in plays from a server that misbehaves on purpose (hostile_server.py). For every
scenario the stand-in player shows what a user would see: the status text in the title, the end
of the stream, or the audio itself. Stop returns promptly whatever the stream is doing, and a
few plays in a row leave the process's memory and handles where the second play left them.

Every play is stopped by the host (--stop-after) or ends by itself; the measured stop times per
state are printed as a table at the end."""
import collections
import os
import shutil
import sys
import tempfile
import unittest

import hostrun
from hostrun import DLL, HOST, WINE, Run, fixture, read_wav, run_windows, win_path
from hostile_server import FullAcceptQueue, HostileServer, SilentNameServer

# The target for stop is 500 ms in every state. The bound is three times that because this
# machine is shared with compilers; it still tells a prompt stop from one that waited for a name
# lookup (5 s per try) or for the 10 s after which the plug-in gives up on its decode thread.
STOP_BOUND_MS = 1500

# Resources after the last play against those after the second: the first play loads the
# socket library and starts sockets once for the process, and every later play must give back
# what it took. The bytes in use in the heaps come back exactly (measured: to the byte), so a
# leak of a few hundred bytes per play shows over the plays after the second. A handle or two
# may appear at some play and stay (measured: one event-like handle, at a different play from
# run to run, never one per play), and the private bytes move in steps of pages as the heaps
# grow; their slacks still show a handle leaked per play, or a leaked thread stack or mapping.
REPEATS = 5
HEAP_SLACK_BYTES = 2048
HANDLE_SLACK = 2
PRIVATE_SLACK_BYTES = 512 * 1024

# How long a play that should end by itself may take before the host stops it (the outcome is
# then "stopped", which the row reports as wrong).
SAFETY_STOP_MS = 8000

# Outcomes of one play, from its events:
FAILS = "fails"      # the end-of-stream message came and the output never opened
ENDS = "ends"        # the end-of-stream message came after audio had been played
STOPPED = "stopped"  # still going when the host's stop came

Row = collections.namedtuple("Row", "path stop_after outcomes shows pcm state")


def row(path, stop_after=SAFETY_STOP_MS, outcomes=(STOPPED,), shows=None, pcm=None, state=None):
    return Row(path, stop_after, outcomes, shows, pcm, state)


CONNECTING = "connecting..."
PREBUFFERING = "prebuffering : "

# What the player shows for each scenario. `shows` is what the title says when the host stops
# the play; `pcm` names the fixture whose local play every play must match sample for sample.
SCENARIOS = [
    row("/silent", 800, shows=CONNECTING, state="waiting for headers (silent)"),
    row("/drip-all", 800, shows=CONNECTING, state="waiting for headers (drip)"),
    row("/endless-headers", 800, shows=CONNECTING, state="reading endless headers"),
    row("/drip", 1000, shows=PREBUFFERING, state="prebuffering"),
    row("/stall", 1000, shows=PREBUFFERING, state="stalled after playback started"),
    # Header lines and the header block have caps: a line of 1 MB or a block of 100,000 lines
    # fails the request as soon as the cap is passed, rather than waiting on a full buffer or
    # growing without bound.
    row("/long-line", outcomes=(FAILS,)),
    row("/many-lines", outcomes=(FAILS,)),
    row("/bad-status", outcomes=(FAILS,)),
    row("/404", outcomes=(FAILS,)),
    row("/500", outcomes=(FAILS,)),
    row("/not-ogg", outcomes=(FAILS,)),
    row("/redirect-unresolvable", outcomes=(FAILS,)),
    # Redirects are followed a bounded number of times; a loop ends as a stream that cannot be
    # opened.
    row("/redirect-loop", 3000, outcomes=(FAILS,)),
    # The stream ends early with the connection; everything of the file was in it.
    row("/short-length", outcomes=(ENDS,), pcm="stereo44.ogg"),
    # The bytes past the stated length are another file: a client that read on would play it.
    row("/long-length", outcomes=(ENDS,), pcm="stereo44.ogg"),
    row("/chunked", outcomes=(ENDS,), pcm="stereo44.ogg"),
    row("/reset", outcomes=(ENDS,)),
    row("/file/stereo44.ogg", outcomes=(ENDS,), pcm="stereo44.ogg"),
]

# (scenario, state, outcomes, last title at the stop, stop times in ms of the plays the host
# stopped) of every run, for the table printed at the end.
MEASURED = []

Play = collections.namedtuple("Play", "outcome titles opens stop_ms")


def run_play(url, workdir, stop_after, repeat=REPEATS, prefix=(), options=()):
    """Plays url --repeat times in fast mode; the first play's audio lands in workdir/out.wav,
    each later opening of the output in out-2.wav, out-3.wav and so on."""
    events = os.path.join(workdir, "events.txt")
    out = os.path.join(workdir, "out.wav")
    cmd = [*prefix, WINE, hostrun.HOST, "play", url, "--out", win_path(out), "--events", win_path(events), "--fast",
           "--repeat", str(repeat), "--stop-after", str(stop_after), "--timeout", "90", "--dll", win_path(DLL),
           *options]
    run = Run(run_windows(cmd, 150, statuses=hostrun.HOST_STATUSES), events, workdir)
    run.out = out
    return run


def plays(run):
    """Each play of a run: its outcome, the titles shown before its stop, the output formats it
    opened ("RATE CHANNELS BITS") and how long its stop took in ms."""
    result = []
    current = None
    for e in run.events:
        name = e[1] if len(e) > 1 else ""
        if name == "call" and e[2:4] == ["play", "0"]:
            current = {"eos": False, "opens": [], "stopped": False, "titles": [], "stop_ms": None}
            result.append(current)
        elif current is None:
            continue
        elif name == "msg" and e[2] == "title" and not current["stopped"]:
            current["titles"].append(" ".join(e[3:]))
        elif name == "msg" and e[2] == "eos" and not current["stopped"]:
            current["eos"] = True
        elif name == "open":
            current["opens"].append(" ".join(e[2:]))
        elif name == "call" and e[2] == "stop":
            current["stopped"] = True
        elif name == "stopcall":
            current["stop_ms"] = float(e[2])
    return [Play(FAILS if p["eos"] and not p["opens"] else ENDS if p["eos"] else STOPPED, p["titles"], p["opens"],
                 p["stop_ms"]) for p in result]


def stats(run):
    """The stats lines of --repeat, by play number: {K: {"private_bytes": B, ...}}."""
    found = {}
    for line in run.stdout.splitlines():
        if line.startswith("stats: "):
            fields = {k: int(v) for k, v in (item.split("=") for item in line[len("stats: "):].split())}
            found[fields.pop("run")] = fields
    return found


def story(run):
    """What a failure message shows of a run: exit status, stdout, stderr, and the events that
    are not per-block audio."""
    quiet = {"write", "vis", "vis2", "dsp"}
    lines = [" ".join(e) for e in run.events if len(e) > 1 and e[1] not in quiet]
    if len(lines) > 60:
        lines = lines[:30] + ["..."] + lines[-30:]
    text = "exit %d\nstdout:\n%s\nstderr:\n%s\nevents:\n%s" % (run.returncode, run.stdout, run.stderr, "\n".join(lines))
    return text + ("\n" + run.diagnosis if run.diagnosis else "")


def wav_files(run):
    """The WAV files of a run, in the order the output was opened."""
    files = []
    if os.path.exists(run.out):
        files.append(run.out)
    n = 2
    while os.path.exists(run.out[:-4] + "-%d.wav" % n):
        files.append(run.out[:-4] + "-%d.wav" % n)
        n += 1
    return files


class StreamChecks:
    """What every row checks: the outcome of each play, the title at the stop, the stop time,
    the audio, and the resources after the last play against those after the second."""

    reference = {}

    @classmethod
    def reference_pcm(cls, name):
        # The same plug-in playing the local file with the same options is the oracle: the
        # conversion and its dither are deterministic per play, so a stream that delivered every
        # byte of the file plays identically.
        if name not in cls.reference:
            workdir = tempfile.mkdtemp(prefix="corvalen-ref-")
            out = os.path.join(workdir, "ref.wav")
            cmd = [WINE, HOST, "play", win_path(fixture(name)), "--out", win_path(out), "--fast", "--dll",
                   win_path(DLL)]
            proc = run_windows(cmd, 120, statuses=hostrun.HOST_STATUSES)
            if proc.returncode != 0:
                raise AssertionError("local play of %s failed: %s" % (name, proc.diagnosis or proc.stderr))
            cls.reference[name] = read_wav(out)
            shutil.rmtree(workdir, ignore_errors=True)
        return cls.reference[name]

    def check_run(self, run, r, label, repeat=REPEATS, resources=True):
        found = plays(run)
        last_titles = sorted({p.titles[-1] if p.titles else "-" for p in found if p.outcome == STOPPED})
        MEASURED.append((label, r.state, sorted({p.outcome for p in found}), last_titles,
                         [p.stop_ms for p in found if p.outcome == STOPPED and p.stop_ms is not None]))
        self.assertEqual(run.returncode, 0, story(run))
        self.assertEqual(len(found), repeat, story(run))
        self.assertEqual(run.errors(), [], story(run))
        for k, p in enumerate(found, 1):
            where = "play %d of %s" % (k, label)
            self.assertIn(p.outcome, r.outcomes, "%s\n%s" % (where, story(run)))
            self.assertIsNotNone(p.stop_ms, story(run))
            self.assertLess(p.stop_ms, STOP_BOUND_MS, "%s: stop took %.1f ms\n%s" % (where, p.stop_ms, story(run)))
            if r.shows is not None and p.outcome == STOPPED:
                last = p.titles[-1] if p.titles else "(no title refresh)"
                self.assertIn(r.shows, last, "%s: the title when stopped\n%s" % (where, story(run)))
        if r.pcm is not None:
            self.check_pcm(run, found, r.pcm, label)
        if resources:
            self.check_resources(run, label, repeat)

    def check_pcm(self, run, found, name, label):
        rate, channels, bits, samples = self.reference_pcm(name)
        for k, p in enumerate(found, 1):
            if p.outcome == ENDS:
                self.assertEqual(p.opens, ["%d %d %d" % (rate, channels, bits)],
                                 "play %d of %s: the output should open once, as for the local file\n%s" %
                                 (k, label, story(run)))
        files = wav_files(run)
        self.assertEqual(len(files), sum(1 for p in found if p.outcome == ENDS), story(run))
        for path in files:
            got = read_wav(path)
            self.assertEqual(got[:3], (rate, channels, bits), path)
            self.assertEqual(len(got[3]), len(samples), "%s: sample count differs from the local play" % path)
            self.assertTrue(got[3] == samples, "%s: samples differ from the local play" % path)

    def check_resources(self, run, label, repeat):
        measured = stats(run)
        self.assertEqual(sorted(measured), list(range(1, repeat + 1)), run.stdout)
        second, last = measured[2], measured[repeat]
        detail = "%s: after play 2 %s, after play %d %s" % (label, second, repeat, last)
        self.assertLessEqual(last["heap_bytes"], second["heap_bytes"] + HEAP_SLACK_BYTES, detail)
        self.assertLessEqual(last["handles"], second["handles"] + HANDLE_SLACK, detail)
        self.assertLessEqual(last["threads"], second["threads"], detail)
        self.assertLessEqual(last["private_bytes"], second["private_bytes"] + PRIVATE_SLACK_BYTES, detail)


class HostileServerScenarios(StreamChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = HostileServer()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_each_scenario_shows_its_state_stops_promptly_and_gives_back_what_it_took(self):
        for r in SCENARIOS:
            with self.subTest(r.path):
                workdir = tempfile.mkdtemp(prefix="corvalen-hostile-")
                run = run_play(self.server.url(r.path), workdir, r.stop_after)
                self.check_run(run, r, r.path)
                shutil.rmtree(workdir, ignore_errors=True)

    def test_a_dropped_stream_is_asked_for_again_up_to_retries_times_then_ends(self):
        # The server has the stream once; each reconnect gets a 404. With retries the plug-in
        # asks that many times more (pausing between attempts), then ends as a stream does, so
        # that the player moves on instead of waiting for ever.
        for retries in (0, 2):
            with self.subTest(retries=retries):
                path = "/gone-after-one?retries=%d" % retries
                workdir = tempfile.mkdtemp(prefix="corvalen-hostile-")
                events = os.path.join(workdir, "events.txt")
                cmd = [WINE, HOST, "play", self.server.url(path), "--out", win_path(os.path.join(workdir, "out.wav")),
                       "--events", win_path(events), "--fast", "--set", "retries=%d" % retries,
                       "--timeout", "60", "--dll", win_path(DLL)]
                run = Run(run_windows(cmd, 120, statuses=hostrun.HOST_STATUSES), events, workdir)
                self.assertEqual(run.returncode, 0, story(run))
                self.assertIn(["eos"], run.named("msg"), story(run))
                asked = sum(1 for p, _ in self.server.requests if p == path)
                self.assertEqual(asked, 1 + retries, story(run))
                rate, channels, _, samples = read_wav(os.path.join(workdir, "out.wav"))
                self.assertEqual(len(samples), len(self.reference_pcm("mono.ogg")[3]), story(run))
                shutil.rmtree(workdir, ignore_errors=True)

    def test_a_name_lookup_that_hangs_is_left_behind_by_stop(self):
        # The host runs in a mount namespace of its own whose resolv.conf names a server that
        # never answers, so that its name lookup blocks for 10 s.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private resolv.conf")
        workdir = tempfile.mkdtemp(prefix="corvalen-hostile-")
        with SilentNameServer() as dns:
            conf = dns.write_resolv_conf(os.path.join(workdir, "resolv.conf"))
            prefix = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf]
            url = self.server.url("/file/stereo44.ogg", host="some-name.test")
            run = run_play(url, workdir, 1000, repeat=1, prefix=prefix)
        self.assertNotIn("some-name.test", [headers.get("host") for _, headers in self.server.requests],
                         "the name was resolved after all")
        # A lookup thread that outlives its play is expected here (the lookup cannot be
        # cancelled), so the resources are not compared.
        self.check_run(run, row(url, shows=CONNECTING, state="resolving a name"), "resolving some-name.test",
                       repeat=1, resources=False)
        shutil.rmtree(workdir, ignore_errors=True)

    def test_a_connect_that_hangs_is_given_up_by_stop(self):
        workdir = tempfile.mkdtemp(prefix="corvalen-hostile-")
        with FullAcceptQueue() as queue:
            self.assertTrue(queue.connect_hangs(1.0), "a connect to a full accept queue does not hang here")
            run = run_play("http://127.0.0.1:%d/file/stereo44.ogg" % queue.port, workdir, 800)
        self.check_run(run, row("", shows=CONNECTING, state="connecting"), "full accept queue")
        shutil.rmtree(workdir, ignore_errors=True)


# The time limits, set small so that the rows stay quick: each play must end by itself, with the
# status line of its limit, well before the host's safety stop (SAFETY_STOP_MS).
LIMIT_S = 2
LIMITS = ("--set", "timeout_connect=%d" % LIMIT_S, "--set", "timeout_answer=%d" % LIMIT_S,
          "--set", "timeout_stall=%d" % LIMIT_S)
TIMED_OUT = "connection timed out"
NO_ANSWER = "no answer from the server"
STOPPED_SENDING = "the stream stopped sending"
LIMIT_PLAYS = 2

# (row, limit, seconds from play to the end, seconds the server saw the client wait before it
# closed) of every time-limit row, for the table printed at the end.
LIMITED = []

LimitRow = collections.namedtuple("LimitRow", "label url proxy shows outcome path waited")


def limit_row(label, url, shows, outcome, proxy=None, path=None, waited=None):
    """url: a function of the test case giving the URL; proxy: one giving the proxy text of the
    player's INI file, or None; path and waited: the hostile server's path whose connections
    show how long the client waited, and from what ("request" or "last byte")."""
    return LimitRow(label, url, proxy, shows, outcome, path, waited)


def end_times(run):
    """Seconds from each play's start to its end of stream, from the host's events."""
    return [float(e[2]) / 1000 for e in run.events if len(e) > 2 and e[1] == "eosafter"]


class TimeLimitChecks(StreamChecks):
    """Plays a row's URL with the small limits and checks that every play ends by itself with
    the row's status line as the last title it showed."""

    def check_limit_row(self, r, url, proxy_text=None, extra=()):
        workdir = tempfile.mkdtemp(prefix="corvalen-limits-")
        options = (*LIMITS, *extra)
        if proxy_text is not None:
            with player_proxy(proxy_text):
                run = run_play(url, workdir, SAFETY_STOP_MS, LIMIT_PLAYS, options=(*options, "--set", "proxy_mode=2"))
        else:
            run = run_play(url, workdir, SAFETY_STOP_MS, LIMIT_PLAYS, options=options)
        self.check_run(run, row(url, outcomes=(r.outcome,), state=r.label), r.label, LIMIT_PLAYS, resources=False)
        for k, p in enumerate(plays(run), 1):
            shown = p.titles[-1] if p.titles else "(no title)"
            self.assertEqual(shown, r.shows, "play %d of %s\n%s" % (k, r.label, story(run)))
        shutil.rmtree(workdir, ignore_errors=True)
        return run


def player_proxy(proxy_text):
    # Imported here: the files test module starts servers of its own only when its tests run.
    from test_http_files import player_proxy as proxied
    return proxied(proxy_text)


class HostPlayFeatures(unittest.TestCase):
    """The host features the stream checks rely on, on a local file."""

    def test_repeat_stop_after_and_title_on_a_local_file(self):
        # Real-time output, so that every play is still going when its stop comes at 300 ms.
        workdir = tempfile.mkdtemp(prefix="corvalen-hostile-")
        events = os.path.join(workdir, "events.txt")
        cmd = [WINE, HOST, "play", win_path(fixture("stereo44.ogg")), "--quiet", "--events", win_path(events),
               "--repeat", "2", "--stop-after", "300", "--at", "0:title", "--dll", win_path(DLL)]
        run = Run(run_windows(cmd, 120, statuses=hostrun.HOST_STATUSES), events, workdir)
        self.assertEqual(run.returncode, 0, story(run))
        self.assertEqual([p.outcome for p in plays(run)], [STOPPED, STOPPED], story(run))
        self.assertEqual(run.named("title"), [["stereo44"], ["stereo44"]])
        self.assertEqual([line.split(":")[0] for line in run.stdout.splitlines()], ["stop_ms", "stats"] * 2)
        self.assertEqual(sorted(stats(run)), [1, 2])
        shutil.rmtree(workdir, ignore_errors=True)


def tearDownModule():
    # The figures for the notes: what each scenario ended as, what the title said when the host
    # stopped it, and how long each stop took, by the state the stream was in.
    print_limited()
    if not MEASURED:
        return
    lines = ["", "scenarios (stop in ms; target < 500, bound %d):" % STOP_BOUND_MS,
             "  %-26s %-15s %-22s %s" % ("scenario", "outcome", "title at the stop", "stop of each stopped play")]
    for label, state, outcomes, titles, times in MEASURED:
        lines.append("  %-26s %-15s %-22s %s" % (label, "/".join(outcomes), " | ".join(titles),
                                                 " ".join("%.1f" % t for t in times) or "-"))
    lines += ["", "stop latency per state (ms):", "  %-32s %-26s %8s %8s" % ("state", "scenario", "median", "max")]
    for label, state, outcomes, titles, times in MEASURED:
        if state is not None and times:
            ordered = sorted(times)
            lines.append("  %-32s %-26s %8.1f %8.1f" % (state, label, ordered[len(ordered) // 2], ordered[-1]))
    sys.stderr.write("\n".join(lines) + "\n")


def print_limited():
    """The time-limit rows for the notes: seconds from play to the end of each play, and the
    seconds the server saw the client wait before it closed (from the request, or from the last
    byte sent)."""
    if not LIMITED:
        return
    lines = ["", "time limits (%d s each):" % LIMIT_S,
             "  %-36s %-28s %-18s %s" % ("row", "status", "play to end (s)", "server saw a wait of (s)")]
    for label, shows, ends, waited in LIMITED:
        lines.append("  %-36s %-28s %-18s %s" % (label, shows, " ".join("%.2f" % t for t in ends) or "-",
                                                  " ".join("%.2f" % t for t in waited) or "-"))
    sys.stderr.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    unittest.main()
