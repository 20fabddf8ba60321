"""The time limits of a stream, each ending a play by itself with its own status line: a
connection that is never made, headers that never come or come for ever at a trickle, and a
stream that stops sending, directly and through a real proxy (the https rows are in
test_https.py); then the reconnection of a live stream that stopped, with its growing pauses,
its output kept open in the same format and a stop that stays prompt while it waits. The
servers are the hostile server of hostile_server.py and tinyproxy; the limits are set small so
that every row takes seconds. Unlike the stop-latency table of test_http_hostile.py, these rows
also run in the 32-bit build: what they check is counted in seconds of the limits."""
import shutil
import tempfile
import unittest

import netbed
import test_http_hostile as hostile
from hostile_server import FullAcceptQueue, HostileServer
from hostrun import read_wav
from test_http_hostile import (ENDS, FAILS, LIMITED, LIMITS, LIMIT_PLAYS, NO_ANSWER, STOPPED_SENDING, TIMED_OUT,
                               TimeLimitChecks, end_times, limit_row, row, run_play, story,
                               wav_files)


class TimeLimits(TimeLimitChecks, unittest.TestCase):
    """Each limit, directly and through a real proxy: a connection that is never made (a full
    accept queue; a proxy that never opens its tunnel), headers that never come or come for ever
    at a trickle, and a stream that stops in the middle."""

    @classmethod
    def setUpClass(cls):
        cls.server = HostileServer()
        cls.server.start()
        cls.proxy = netbed.start(netbed.TinyProxy())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.proxy.stop()

    ROWS = [
        limit_row("connect: full accept queue", None, TIMED_OUT, FAILS),
        limit_row("answer: silent", lambda t: t.server.url("/silent"), NO_ANSWER, FAILS, path="/silent",
                  waited="request"),
        limit_row("answer: headers for ever", lambda t: t.server.url("/endless-headers"), NO_ANSWER, FAILS,
                  path="/endless-headers", waited="request"),
        limit_row("answer: a byte a second", lambda t: t.server.url("/drip-all"), NO_ANSWER, FAILS,
                  path="/drip-all", waited="request"),
        limit_row("stall: live stream", lambda t: t.server.url("/stall"), STOPPED_SENDING, ENDS, path="/stall",
                  waited="last byte"),
        # The hostile server takes a CONNECT for itself and never answers it: the tunnel of an
        # https URL is never made.
        limit_row("connect: proxy tunnel never opens", lambda t: "https://localhost:%d/stereo44.ogg" % t.server.port,
                  TIMED_OUT, FAILS, proxy=lambda t: "127.0.0.1:%d" % t.server.port),
        limit_row("answer: silent, via proxy", lambda t: t.server.url("/silent"), NO_ANSWER, FAILS,
                  proxy=lambda t: t.proxy.proxy_text(), path="/silent", waited="request"),
        limit_row("stall: live stream, via proxy", lambda t: t.server.url("/stall"), STOPPED_SENDING, ENDS,
                  proxy=lambda t: t.proxy.proxy_text(), path="/stall", waited="last byte"),
    ]

    def test_each_limit_ends_the_play_with_its_status(self):
        for r in self.ROWS:
            with self.subTest(r.label):
                before = len(self.server.closes(r.path)) if r.path else 0
                if r.url is None:
                    with FullAcceptQueue() as queue:
                        self.assertTrue(queue.connect_hangs(1.0), "a connect to a full accept queue does not hang")
                        run = self.check_limit_row(r, "http://127.0.0.1:%d/stereo44.ogg" % queue.port)
                else:
                    run = self.check_limit_row(r, r.url(self), r.proxy(self) if r.proxy else None)
                waited = []
                if r.path:
                    closes = self.server.closes(r.path)[before:]
                    waited = [c[0] if r.waited == "request" else c[1] for c in closes]
                    # A proxy may hold its own connection to the server after the player has gone.
                    if r.proxy is None:
                        self.assertEqual(len(closes), LIMIT_PLAYS, "the client did not close each connection")
                LIMITED.append((r.label, r.shows, end_times(run), waited))

    def test_with_retries_a_stalled_live_stream_is_asked_for_again_with_growing_pauses(self):
        # The stream stops after 40 KB, and the server never answers again: with three retries
        # the plug-in asks three times, the first at once and then after 1 and 2 s, saying which
        # try it is, what it waits for and why each failed; then the play ends.
        path = "/stall-then-silent?retries=3"
        workdir = tempfile.mkdtemp(prefix="corvalen-limits-")
        run = run_play(self.server.url(path), workdir, 60000, 1, options=(*LIMITS, "--set", "retries=3"))
        self.assertEqual(run.returncode, 0, story(run))
        self.assertEqual(run.errors(), [], story(run))
        self.assertEqual(sum(1 for p, _ in self.server.requests if p == path), 4, story(run))
        # The host reads the status line when it takes the refresh message, so a line that
        # lasted only until the next (a try's reason, before the pause) may show as that next
        # one: the sequence is compared without repeats and without the reasons in between.
        shown = netbed.titles(run)
        self.assertIn(STOPPED_SENDING, shown, story(run))
        self.assertEqual(shown[-1], NO_ANSWER, story(run))
        tries = []
        for title in shown[shown.index(STOPPED_SENDING) + 1:-1]:
            if title != NO_ANSWER and (not tries or tries[-1] != title):
                tries.append(title)
        self.assertEqual(tries, ["reconnecting (1 of 3)...",
                                 "reconnecting (2 of 3) in 1 s...", "reconnecting (2 of 3)...",
                                 "reconnecting (3 of 3) in 2 s...", "reconnecting (3 of 3)..."], story(run))
        # The output stayed open through the tries, and the end came once the tries were spent,
        # told to the output as at the end of any stream: one empty write.
        self.assertEqual(len(run.named("open")), 1, story(run))
        self.assertIn(["eos"], run.named("msg"), story(run))
        self.assertEqual(run.named("write")[-1], ["0"], story(run))
        self.assertNotIn(["0"], run.named("write")[:-1], story(run))
        LIMITED.append(("stall, then 3 tries that get no answer", NO_ANSWER, end_times(run), []))
        shutil.rmtree(workdir, ignore_errors=True)


    def test_a_reconnection_keeps_the_output_in_the_same_format_and_reopens_it_in_another(self):
        # The stream ends and comes back once (one retry). In the same format the output stays
        # open and holds both passes one after the other; in another format it is reopened, as
        # at a chained link of another format. Either way each pass is the local play's audio.
        cases = [("mono.ogg", "mono.ogg", [["44100", "1", "16"]], [["mono.ogg", "mono.ogg"]]),
                 ("mono.ogg", "stereo44.ogg", [["44100", "1", "16"], ["44100", "2", "16"]],
                  [["mono.ogg"], ["stereo44.ogg"]])]
        for first, following, opens, contents in cases:
            with self.subTest(first=first, following=following):
                path = "/then-other?first=%s&next=%s" % (first, following)
                workdir = tempfile.mkdtemp(prefix="corvalen-limits-")
                run = run_play(self.server.url(path), workdir, 60000, 1, options=(*LIMITS, "--set", "retries=1"))
                self.assertEqual(run.returncode, 0, story(run))
                self.assertEqual(run.errors(), [], story(run))
                self.assertEqual(run.named("open"), opens, story(run))
                self.assertIn(["eos"], run.named("msg"), story(run))
                self.assertIn("reconnecting (1 of 1)...", netbed.titles(run), story(run))
                files = wav_files(run)
                self.assertEqual(len(files), len(contents), story(run))
                for wav, names in zip(files, contents):
                    got = read_wav(wav)
                    expected = []
                    for name in names:
                        expected += self.reference_pcm(name)[3]
                    self.assertEqual(len(got[3]), len(expected), wav)
                    self.assertTrue(got[3] == expected, "%s: samples differ from the local plays" % wav)
                shutil.rmtree(workdir, ignore_errors=True)

    def test_a_stop_during_a_reconnection_is_prompt(self):
        # Stopped while the first try waits for an answer, and while the player waits before
        # the second: either way the stop comes at once and the title says it was reconnecting.
        for stop_after in (3500, 5000):
            with self.subTest(stop_after=stop_after):
                path = "/stall-then-silent?stop=%d" % stop_after
                workdir = tempfile.mkdtemp(prefix="corvalen-limits-")
                run = run_play(self.server.url(path), workdir, stop_after, 1, options=(*LIMITS, "--set", "retries=3"))
                self.check_run(run, row(path, stop_after, shows="reconnecting (", state="reconnecting"),
                               "reconnecting, stopped at %d ms" % stop_after, 1, resources=False)
                shutil.rmtree(workdir, ignore_errors=True)


def tearDownModule():
    hostile.print_limited()


if __name__ == "__main__":
    unittest.main()
