"""Keeps the stream benchmark working: bench/livebench.py runs `tarvoxhost netbench` for a few
seconds against icecast2, nginx and the TLS front of the https test bed on loopback, and with
stream saving off and on, on a small fixture. Only that the figures come out (and that the saved
file is clean) is checked here; what they are is for scripts/bench.sh to show."""
import os
import subprocess
import sys
import unittest

from hostrun import DLL, HOST, fixture, run_host, tree_with_wine_wrapper, win_path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIVEBENCH = os.path.join(ROOT, "bench", "livebench.py")
FIGURES = ["first_block_ms", "audio_seconds_played", "decode_cpu_ms", "decode_cpu_ms_per_audio_min",
           "decode_cpu_share_of_core_pct", "steady_cpu_share_of_core_pct", "idle_passes_per_s"]


def sections(text):
    """The output of the driver split at its "== " headings: {heading: {name: value}}."""
    found = {}
    current = None
    for line in text.splitlines():
        if line.startswith("== "):
            current = found.setdefault(line[3:], {})
        elif current is not None and ": " in line:
            name, _, value = line.partition(": ")
            current[name] = value
    return found


class LiveBenchSmoke(unittest.TestCase):
    def test_prints_the_figures_for_every_server(self):
        # stereo44.ogg is some 26 kbit/s: a small burst and prebuffer let the live run start
        # within its two seconds. The runs through the nginx front get longer: the first TLS
        # run of a process also loads the system's certificate store, which on a busy machine
        # took the first block past two seconds.
        command = [sys.executable, LIVEBENCH, "--build", os.path.dirname(HOST), "--file", fixture("stereo44.ogg"),
                   "--seconds", "2", "--file-seconds", "2", "--tls-seconds", "5", "--save-seconds", "2",
                   "--burst", "4096",
                   "--", "--set", "prebuf1=5", "--dll", win_path(DLL)]
        proc = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=240)
        report = f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        self.assertEqual(proc.returncode, 0, report)
        found = sections(proc.stdout)
        headings = list(found)
        # The saving runs go off, on, on, off under two headings, which the split merges.
        self.assertEqual(len(headings), 8, report)
        self.assertTrue(headings[0].startswith("live stream: icecast2"), report)
        self.assertTrue(headings[1].startswith("file over nginx"), report)
        self.assertTrue(headings[2].startswith("live stream through an nginx front over plain HTTP"), report)
        self.assertTrue(headings[3].startswith("live stream through an nginx front over TLS"), report)
        self.assertTrue(headings[5].startswith("live stream with saving off"), report)
        self.assertTrue(headings[6].startswith("live stream with saving on"), report)
        comparison = found.pop(headings[4])
        saving = found.pop(headings[7])
        # Two seconds may measure no CPU time at all for the plain run (Wine counts in 10 ms steps).
        for name in ["tls_vs_plain_steady_ratio", "tls_vs_plain_cpu_ratio"]:
            self.assertRegex(comparison.get(name, ""), r"^(\d+\.\d+|n/a) ", report)
        for name in ["save_vs_plain_cpu_ratio", "save_vs_plain_steady_ratio"]:
            self.assertRegex(saving.get(name, ""), r"^(\d+\.\d+|n/a) ", report)
        self.assertTrue(saving.get("saved_file_ogginfo", "").startswith("clean"), report)
        for heading, figures in found.items():
            for name in FIGURES:
                with self.subTest(heading=heading[:20], figure=name):
                    self.assertRegex(figures.get(name, ""), r"^\d+(\.\d+)?\b", report)
            self.assertIn("target < 1%", figures["decode_cpu_share_of_core_pct"])


class LiveBenchFailure(unittest.TestCase):
    def test_a_run_without_figures_fails_the_benchmark(self):
        # The build folder as it is, but for a Wine wrapper that passes every run on to the real
        # one, except a run over TLS, which ends with status 0 having printed none of its
        # figures: the host run died after its first line. The benchmark must stop there with
        # the reason, never divide.
        build = tree_with_wine_wrapper('case "$*" in *https://*) echo "url: $3"; exit 0 ;; esac')
        command = [sys.executable, LIVEBENCH, "--build", build, "--file", fixture("stereo44.ogg"),
                   "--seconds", "2", "--file-seconds", "2", "--tls-seconds", "2", "--save-seconds", "2",
                   "--burst", "4096", "--", "--set", "prebuf1=5", "--dll", win_path(DLL)]
        proc = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=240)
        report = f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        self.assertEqual(proc.returncode, 1, report)
        self.assertIn("printed no first_block_ms, audio_seconds_played, decode_cpu_ms", proc.stderr, report)
        self.assertEqual(proc.stderr.strip().splitlines()[-1], "livebench: FAILED", report)
        # The runs before it gave their figures; nothing was compared after it.
        self.assertIn("first_block_ms: ", proc.stdout, report)
        for name in ["tls_vs_plain", "tls_extra_cpu_ms", "save_vs_plain", "saving on"]:
            self.assertNotIn(name, proc.stdout, report)


class NetBenchOptions(unittest.TestCase):
    def test_are_usage_errors(self):
        stereo = win_path(fixture("stereo44.ogg"))
        cases = [
            ["netbench", stereo, "--seconds", "0"],
            ["netbench", stereo, "--fast"],               # the device must drain in real time
            ["netbench"],
            ["play", stereo, "--seconds", "3"],
        ]
        for args in cases:
            with self.subTest(args=args):
                run = run_host(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("run without arguments for usage", run.stderr)


if __name__ == "__main__":
    unittest.main()
