"""https:// streams through the system's TLS, against nginx on loopback with a throwaway PKI
whose root is trusted in the test Wine prefix only (tlsbed.py): remote files play exactly like
local ones, directly, after redirects between http and https, by ranged seeks and through a real
proxy's CONNECT tunnel; the live icecast2 stream plays through a TLS front with its titles. Every
certificate that fails its check and every server that fails the handshake is refused with a
status line that says why, a stop that comes at once, and nothing kept of what the play took."""
import os
import shutil
import sys
import tempfile
import unittest

import netbed
import test_http_hostile as hostile
import tlsbed
from hostrun import read_wav, run_host, win_path
from netbed import run_report, titles
from test_http_files import HttpTestCase, play_url, player_proxy
from test_http_hostile import CONNECTING, FAILS, STOPPED, StreamChecks, row, run_play, story

PROXY_CREDENTIALS = ("tunneluser", "tunnel-pw")
servers = {}


def setUpModule():
    tlsbed.trust_test_root()
    servers["icecast"] = netbed.start(netbed.Icecast(burst_size=8192))
    servers["tls"] = netbed.start(tlsbed.TlsNginx(live_port=servers["icecast"].port))
    servers["proxy"] = netbed.start(netbed.TinyProxy())
    servers["authproxy"] = netbed.start(netbed.TinyProxy(PROXY_CREDENTIALS))


def tls():
    return servers["tls"]


class HttpsFiles(HttpTestCase):
    def requests_during(self, action):
        tls().clear_requests()
        result = action()
        return result, tls().requests()

    def test_whole_files_are_identical_and_come_over_tls(self):
        for name in ["stereo44.ogg", "mono.ogg", "chained.ogg"]:
            with self.subTest(name):
                run, served = self.requests_during(lambda: play_url(tls().url("good", f"/files/{name}"), "--fast"))
                self.assertSamePcm(run, name, "--fast")
                fetched = [r for r in served if r["uri"] == f"/files/{name}"]
                self.assertTrue(fetched, served)
                self.assertTrue(all(r["case"] == "good" and r["tls"].startswith("TLS") for r in fetched), fetched)

    def test_redirects_between_http_and_https(self):
        cases = [
            ("http to https", tls().plain_url("/to-tls/mono.ogg"), "good"),
            ("https to http", tls().url("good", "/to-plain/mono.ogg"), "plain"),
        ]
        for label, url, served_by in cases:
            with self.subTest(label):
                run, served = self.requests_during(lambda: play_url(url, "--fast"))
                self.assertSamePcm(run, "mono.ogg", "--fast")
                self.assertIn((served_by, "/files/mono.ogg"), [(r["case"], r["uri"]) for r in served], served)

    def test_seek_by_ranged_request_matches_the_local_seek(self):
        options = ("--speed", "8", "--quiet", "--set", "httpseek2=1", "--at", "1000:seek=5000")
        run, served = self.requests_during(lambda: play_url(tls().url("good", "/files/stereo44.ogg"), *options))
        self.assertSeekLikeLocal(run, "stereo44.ogg", options, 5000)
        self.assertTrue([r for r in served if r["status"] == 206], f"no ranged request reached the server: {served}")

    def test_through_the_proxys_tunnel(self):
        proxy, authproxy = servers["proxy"], servers["authproxy"]
        wrong = f"{PROXY_CREDENTIALS[0]}:wrong@127.0.0.1:{authproxy.port}"
        cases = [
            # label, proxy in the player's INI file, plays
            ("open proxy", proxy, proxy.proxy_text(), True),
            ("proxy credentials given", authproxy, authproxy.proxy_text(), True),
            ("proxy credentials missing", authproxy, authproxy.proxy_text(with_credentials=False), False),
            ("wrong proxy credentials", authproxy, wrong, False),
        ]
        target = f"localhost:{tls().port_of('good')}"
        for label, server, proxy_text, plays in cases:
            with self.subTest(label), player_proxy(proxy_text):
                run, served = self.requests_during(
                    lambda: play_url(tls().url("good", "/files/mono.ogg"), "--fast", "--set", "proxy_mode=2"))
                fetched = [r for r in served if r["uri"] == "/files/mono.ogg"]
                # The proxy saw a tunnel to the server and never the request inside it.
                lines = server.request_lines()
                self.assertIn(f"CONNECT {target}", " ".join(lines), lines)
                self.assertFalse([line for line in lines if "mono.ogg" in line], lines)
                if plays:
                    self.assertSamePcm(run, "mono.ogg", "--fast")
                    self.assertTrue(fetched, served)
                else:
                    self.assertCannotPlay(run)
                    self.assertEqual(fetched, [])
                    self.assertTrue(any("407 Proxy Authentication Required" in t or "401" in t for t in titles(run)),
                                    run_report(run))


class HttpsLive(unittest.TestCase):
    def test_the_live_stream_plays_through_tls_with_its_titles(self):
        netbed.wait_for(lambda: not servers["icecast"].listeners("/live.ogg"), "listeners of an earlier test to leave", 10)
        workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
        out = os.path.join(workdir, "out.wav")
        run = run_host("play", tls().url("good", "/live/live.ogg"), "--out", win_path(out), "--quiet", "--timeout",
                       "40", "--at", "7000:stop", "--set", "prebuf1=10", "--set", "prebuf2=10", timeout=90,
                       workdir=workdir)
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertEqual(run.named("open"), [["44100", "2", "16"]], run_report(run))
        rate, channels, _, samples = read_wav(out)
        self.assertGreaterEqual(len(samples) / channels / rate, 6.9)
        self.assertGreater(max(abs(s) for s in samples), 1000, "the output is silent")
        shown = titles(run)
        self.assertIn("Same Format One", shown)
        self.assertIn("Same Format Two", shown[shown.index("Same Format One"):], shown)
        shutil.rmtree(workdir, ignore_errors=True)


# What the player shows for each refusal: the status text at the end of the stream. Each is
# played REPEATS times by one player process, whose memory and handles after the last play must
# be where they were after the second.
NOT_TRUSTED = "certificate not trusted: "
REFUSALS = [
    ("untrusted", row("", outcomes=(FAILS,), shows=NOT_TRUSTED + "issued by an authority this system does not trust")),
    ("leaf_only", row("", outcomes=(FAILS,), shows=NOT_TRUSTED + "the chain to a trusted authority is incomplete")),
    ("wrong_name", row("", outcomes=(FAILS,), shows=NOT_TRUSTED + "issued for another host name")),
    ("expired", row("", outcomes=(FAILS,), shows=NOT_TRUSTED + "expired or not yet valid")),
    ("plain", row("", outcomes=(FAILS,), shows="TLS handshake failed: the server's answer is not TLS")),
]


# (refusal, status text at the end, stop times in ms, heap bytes and handles after play 2 and
# after the last) for the table printed at the end.
REFUSED = []


class Refusals(StreamChecks, unittest.TestCase):
    def check_refusal(self, label, url, r):
        workdir = tempfile.mkdtemp(prefix="corvalen-https-")
        run = run_play(url, workdir, r.stop_after)
        found, measured = hostile.plays(run), hostile.stats(run)
        if found and len(measured) == hostile.REPEATS:
            second, last = measured[2], measured[hostile.REPEATS]
            REFUSED.append((label, found[-1].titles[-1] if found[-1].titles else "-",
                            [p.stop_ms for p in found if p.stop_ms is not None],
                            (second["heap_bytes"], last["heap_bytes"], second["handles"], last["handles"])))
        # For a stopped play this checks the title at the stop.
        self.check_run(run, r, label)
        for k, p in enumerate(hostile.plays(run), 1):
            if p.outcome == FAILS:
                shown = p.titles[-1] if p.titles else "(no title)"
                self.assertEqual(shown, r.shows, f"play {k} of {label}\n{story(run)}")
        self.assertFalse(os.path.exists(run.out) and os.path.getsize(run.out) > 44, "audio was played")
        shutil.rmtree(workdir, ignore_errors=True)
        return run

    def test_certificates_that_fail_their_check_and_servers_that_are_not_tls(self):
        for case, r in REFUSALS:
            with self.subTest(case):
                self.check_refusal(case, tls().url(case, "/files/stereo44.ogg"), r)

    def test_a_handshake_the_server_never_answers_is_given_up_by_stop(self):
        with tlsbed.StalledHandshake() as peer:
            self.check_refusal("stalled handshake", peer.url("/stereo44.ogg"),
                               row("", 800, outcomes=(STOPPED,), shows=CONNECTING, state="TLS handshake (stalled)"))
            self.assertTrue(peer.hellos and all(h and h.get("sni") == "localhost" for h in peer.hellos), peer.hellos)

    def test_a_reset_in_the_middle_of_the_handshake(self):
        for label, sent in [("reset after a partial record", tlsbed.ResetMidHandshake.PARTIAL_HEADER),
                            ("reset without an answer", b"")]:
            with self.subTest(label), tlsbed.ResetMidHandshake(send=sent) as peer:
                self.check_refusal(label, peer.url("/stereo44.ogg"),
                                   row("", outcomes=(FAILS,), shows="connection closed during the TLS handshake"))


class HttpsTimeLimits(hostile.TimeLimitChecks, unittest.TestCase):
    """The time limits over TLS: a handshake that never ends is the connect limit; headers that
    never come and a stream that stops, from the hostile server behind an nginx TLS front, are
    the answer and the stall limits."""

    @classmethod
    def setUpClass(cls):
        cls.server = hostile.HostileServer()
        cls.server.start()
        cls.front = netbed.start(tlsbed.TlsNginx(live_port=cls.server.port))

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        cls.server.stop()

    def test_each_limit_ends_the_play_with_its_status(self):
        rows = [
            (hostile.limit_row("TLS connect: handshake never answered", None, hostile.TIMED_OUT, FAILS), None),
            (hostile.limit_row("TLS answer: silent", None, hostile.NO_ANSWER, FAILS, path="/silent", waited="request"),
             "/live/silent"),
            (hostile.limit_row("TLS answer: headers for ever", None, hostile.NO_ANSWER, FAILS,
                               path="/endless-headers", waited="request"), "/live/endless-headers"),
            (hostile.limit_row("TLS stall: live stream", None, hostile.STOPPED_SENDING, hostile.ENDS, path="/stall",
                               waited="last byte"), "/live/stall"),
        ]
        for r, front_path in rows:
            with self.subTest(r.label):
                before = len(self.server.closes(r.path)) if r.path else 0
                if front_path is None:
                    with tlsbed.StalledHandshake() as peer:
                        run = self.check_limit_row(r, peer.url("/stereo44.ogg"))
                else:
                    run = self.check_limit_row(r, self.front.url("good", front_path))
                waited = []
                if r.path:
                    # nginx closes its side to the server once the player has gone.
                    closes = self.server.closes(r.path)[before:]
                    waited = [c[0] if r.waited == "request" else c[1] for c in closes]
                hostile.LIMITED.append((r.label, r.shows, hostile.end_times(run), waited))


def tearDownModule():
    hostile.print_limited()
    # The refusal table for the notes: what the player showed, how long each stop took (also
    # after the end of the stream, when the player stops as it moves on), and the heap and
    # handles after the second play and after the last.
    if not REFUSED:
        return
    lines = ["", "refusals (%d plays each; stop in ms):" % hostile.REPEATS,
             "  %-30s %-70s %-14s %s" % ("case", "status shown", "stop max", "heap / handles, play 2 -> last")]
    for label, shown, times, (heap2, heap_last, handles2, handles_last) in REFUSED:
        lines.append("  %-30s %-70s %-14s %d -> %d / %d -> %d" % (label, shown, "%.1f" % max(times) if times else "-",
                                                                 heap2, heap_last, handles2, handles_last))
    sys.stderr.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    unittest.main()
