"""The stream benchmark's failures and the host's netbench options. That bench/livebench.py runs
every section against icecast2, nginx and the TLS front on loopback and prints its figures is
checked by e2e_bench (tests/e2e/test_bench.py), which runs all of scripts/bench.sh in its short
form; here a run that gives no figures must end the benchmark, and netbench's usage errors."""
import os
import subprocess
import sys
import unittest

from hostrun import DLL, fixture, run_host, tree_with_wine_wrapper, win_path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIVEBENCH = os.path.join(ROOT, "bench", "livebench.py")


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
