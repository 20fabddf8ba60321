"""Remote files over HTTP, from a real nginx on loopback and through a real tinyproxy: the
stand-in player plays a URL through the real DLL, and what the output received must be exactly
what the same fixture gives when it is played from disk with the same options. Redirects,
Basic auth, chunked bodies and proxies change how the bytes arrive, never the samples."""
import contextlib
import functools
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

import hostrun
import netbed
from hostrun import play, read_wav, run_host, win_path
from netbed import run_report, titles, wav_files

PROXY_CREDENTIALS = ("proxyuser", "proxy-pw")
servers = {}


def setUpModule():
    servers["web"] = netbed.start(netbed.Nginx())
    servers["proxy"] = netbed.start(netbed.TinyProxy())
    servers["authproxy"] = netbed.start(netbed.TinyProxy(PROXY_CREDENTIALS))


def web():
    return servers["web"]


def play_url(url, *options):
    """Plays a URL; the output lands in run.workdir/out.wav (and out-2.wav, ... after a reopen)."""
    workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
    out = os.path.join(workdir, "out.wav")
    run = run_host("play", url, "--out", win_path(out), "--timeout", "60", *options, timeout=120, workdir=workdir)
    run.out = out
    return run


@functools.lru_cache(maxsize=None)
def local_play(name, *options):
    """The fixture played from disk: (run, the PCM of each WAV file)."""
    run = play(name, *options)
    assert run.returncode == 0, run_report(run)
    return run, [read_wav(path) for path in wav_files(run.out)]


@contextlib.contextmanager
def player_proxy(proxy_text):
    """Runs the stand-in player from a copy beside an INI file of its own that names the proxy,
    as the player's INI file does ([Tarvox] proxy=...); the plug-in reads the INI file named
    after the running program."""
    folder = tempfile.mkdtemp(prefix="corvalen-host-")
    try:
        host = os.path.join(folder, os.path.basename(hostrun.HOST))
        shutil.copy2(hostrun.HOST, host)
        with open(os.path.splitext(host)[0] + ".ini", "w", newline="\r\n") as f:
            f.write(f"[Tarvox]\nproxy={proxy_text}\n")
        with mock.patch.object(hostrun, "HOST", host):
            yield
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class HttpTestCase(unittest.TestCase):
    def assertSamePcm(self, run, name, *options):
        """run played without faults and gave, file for file and sample for sample, what the
        fixture gives from disk with the same options."""
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        _, expected = local_play(name, *options)
        got = [read_wav(path) for path in wav_files(run.out)]
        self.assertEqual(len(got), len(expected), f"number of WAV files\n{run_report(run)}")
        for index, (ours, theirs) in enumerate(zip(got, expected), start=1):
            self.assertEqual(ours[:3], theirs[:3], f"rate, channels and bits of WAV file {index}")
            samples, e_samples = ours[3], theirs[3]
            self.assertEqual(len(samples), len(e_samples), f"sample count of WAV file {index}\n{run_report(run)}")
            first = next((i for i, (a, b) in enumerate(zip(samples, e_samples)) if a != b), None)
            self.assertIsNone(first, f"WAV file {index} differs from sample {first} on")

    def assertSeekLikeLocal(self, run, name, options, seek_ms):
        """run played with `options`, which seek to seek_ms once, and everything after the
        seek's flush is what the fixture gives from disk with the same options. The audio before
        the seek depends on timing, what follows the flush does not."""
        local, _ = local_play(name, *options)
        self.assertEqual(run.returncode, 0, run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        self.assertEqual(run.named("flush"), [[str(seek_ms)]], run_report(run))

        def after_flush(r):
            flush = next(i for i, e in enumerate(r.events) if e[1] == "flush")
            return sum(int(e[2]) for e in r.events[flush:] if e[1] == "write")

        tail_bytes = after_flush(local)
        self.assertEqual(after_flush(run), tail_bytes, run_report(run))
        tail = tail_bytes // 2  # 16-bit samples
        self.assertEqual(read_wav(run.out)[3][-tail:], read_wav(local.out)[3][-tail:], "audio after the seek differs")

    def assertCannotPlay(self, run):
        """The player's result for a stream that cannot open: play returned -1 (exit 4), or the
        plug-in posted its end of stream (exit 0) without ever opening the output. Never a
        timeout or a fault."""
        self.assertIn(run.returncode, (0, 4), run_report(run))
        self.assertEqual(run.named("open"), [], run_report(run))
        self.assertEqual(run.errors(), [], run_report(run))
        if run.returncode == 0:
            self.assertIn(["msg", "eos"], [e[1:] for e in run.events], run_report(run))

    def requests_during(self, action):
        """(result of action(), the requests nginx served meanwhile)."""
        web().clear_requests()
        result = action()
        return result, web().requests()


class RemoteFilesPlayLikeLocalFiles(HttpTestCase):
    def test_whole_files_are_identical(self):
        # chained.ogg changes rate and channels between links, so the device reopens twice.
        for name in ["stereo44.ogg", "mono.ogg", "chained.ogg"]:
            with self.subTest(name):
                run = play_url(web().url(f"/files/{name}"), "--fast")
                self.assertSamePcm(run, name, "--fast")

    def test_chunked_body_is_identical(self):
        run = play_url(web().url("/chunked/stereo44.ogg"), "--fast")
        self.assertSamePcm(run, "stereo44.ogg", "--fast")

    def test_slow_delivery_is_identical(self):
        # nginx sends 8 KB a second into a receive buffer of 8 KB while the device takes
        # everything at once: the play runs dry again and again and prebuffers anew each time,
        # and no byte may be lost or taken twice on the way.
        run = play_url(web().url("/slow/stereo44.ogg"), "--fast", "--set", "http_bsize=8192")
        self.assertSamePcm(run, "stereo44.ogg", "--fast")
        shown = titles(run)
        self.assertEqual(shown[0], "connecting...", shown)
        playing = shown.index("stereo44")
        self.assertTrue(any(re.fullmatch(r"prebuffering : \d+%", t) for t in shown[playing:]), shown)

    def test_seek_by_ranged_request_matches_the_local_seek(self):
        # A device eight times faster than real time, so that the seek comes while the stream
        # plays; the audio before the seek depends on timing, what follows the flush does not.
        options = ("--speed", "8", "--quiet", "--set", "httpseek2=1", "--at", "1000:seek=5000")
        run, served = self.requests_during(lambda: play_url(web().url("/files/stereo44.ogg"), *options))
        self.assertSeekLikeLocal(run, "stereo44.ogg", options, 5000)
        ranged = [r for r in served if r["uri"] == "/files/stereo44.ogg" and r["status"] == 206]
        self.assertTrue(ranged, f"no ranged request reached the server: {served}")


class Redirects(HttpTestCase):
    def test_redirects_reach_the_file(self):
        cases = [
            ("301", "/r301/"),
            ("302", "/r302/"),
            ("303", "/r303/"),
            ("307", "/r307/"),
            ("308", "/r308/"),
            ("Location with a path only", "/rrel/"),
            ("Location relative to the folder", "/rdot/a/"),
            ("Location without a scheme", "/rnet/"),
            ("20 redirects in a row", "/chain20/0/"),
        ]
        for label, prefix in cases:
            with self.subTest(label):
                run, served = self.requests_during(lambda: play_url(web().url(f"{prefix}mono.ogg"), "--fast"))
                self.assertSamePcm(run, "mono.ogg", "--fast")
                self.assertIn("/files/mono.ogg", [r["uri"] for r in served])

    def test_too_many_redirects_fail_after_twenty(self):
        # Twenty redirects are followed; the request that brings the twenty-first is the last.
        for label, path in [("21 redirects in a row", "/chain21/0/mono.ogg"), ("a loop", "/loop/mono.ogg")]:
            with self.subTest(label):
                run, served = self.requests_during(lambda: play_url(web().url(path), "--fast"))
                self.assertCannotPlay(run)
                uris = [r["uri"] for r in served]
                self.assertNotIn("/files/mono.ogg", uris)
                self.assertEqual(len(uris), 21, uris)


class BasicAuth(HttpTestCase):
    def test_credentials_in_the_url(self):
        user, password = netbed.Nginx.AUTH_USER, netbed.Nginx.AUTH_PASSWORD
        cases = [
            ("right credentials", f"{user}:{password}", True),
            ("no credentials", None, False),
            ("wrong password", f"{user}:wrong", False),
        ]
        for label, credentials, plays in cases:
            with self.subTest(label):
                url = web().url("/auth/mono.ogg", credentials)
                run, served = self.requests_during(lambda: play_url(url, "--fast"))
                statuses = [r["status"] for r in served if r["uri"] == "/auth/mono.ogg"]
                if plays:
                    self.assertSamePcm(run, "mono.ogg", "--fast")
                    self.assertIn(200, statuses)
                else:
                    self.assertCannotPlay(run)
                    # Refused by the server, not lost on the way.
                    self.assertTrue(statuses, served)
                    self.assertEqual(set(statuses), {401}, served)


class Proxy(HttpTestCase):
    def test_proxy_modes_and_credentials(self):
        proxy, authproxy = servers["proxy"], servers["authproxy"]
        wrong = f"{PROXY_CREDENTIALS[0]}:wrong@127.0.0.1:{authproxy.port}"
        cases = [
            # label, proxy in the player's INI file, proxy_mode, plays, goes through the proxy
            ("mode 2, open proxy", proxy.proxy_text(), 2, True, True),
            ("mode 2, proxy credentials given", authproxy.proxy_text(), 2, True, True),
            ("mode 2, proxy credentials missing", authproxy.proxy_text(with_credentials=False), 2, False, None),
            ("mode 2, wrong proxy credentials", wrong, 2, False, None),
            # Mode 1 takes the proxy only for URLs without a port or with port 80.
            ("mode 1, URL with another port", proxy.proxy_text(), 1, True, False),
            ("mode 0", proxy.proxy_text(), 0, True, False),
        ]
        for label, proxy_text, mode, plays, proxied in cases:
            with self.subTest(label), player_proxy(proxy_text):
                run, served = self.requests_during(
                    lambda: play_url(web().url("/files/mono.ogg"), "--fast", "--set", f"proxy_mode={mode}"))
                fetched = [r for r in served if r["uri"] == "/files/mono.ogg"]
                if not plays:
                    self.assertCannotPlay(run)
                    self.assertEqual(fetched, [])
                    continue
                self.assertSamePcm(run, "mono.ogg", "--fast")
                self.assertTrue(fetched, served)
                for request in fetched:
                    self.assertEqual("tinyproxy" in request["via"], proxied, request)

    def test_mode_1_takes_the_proxy_for_a_url_without_a_port(self):
        # Nothing of the test bed listens on port 80, so the play itself cannot succeed; the
        # proxy's log shows that the request went to it.
        proxy = servers["proxy"]
        with player_proxy(proxy.proxy_text()):
            run = play_url("http://127.0.0.1/files/mono.ogg", "--fast", "--set", "proxy_mode=1")
        self.assertNotIn(run.returncode, (7, 8), run_report(run))
        self.assertIn("GET http://127.0.0.1/files/mono.ogg", proxy.request_lines(), run_report(run))
