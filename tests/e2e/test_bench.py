"""Keeps the benchmark command working: scripts/bench.sh runs once in its short form (--smoke) on
this build tree as it is (--build), every section from the playback path to the info dialog.
Only that each section ran and printed its figures is checked here, and that the stream
benchmark's saved file is clean; what the figures are is for the full command to show. A section
that fails must end the command with its name and a non-zero status."""
import os
import re
import subprocess
import tempfile
import unittest

from hostrun import HOST, tree_with_wine_wrapper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "scripts", "bench.sh")
TREE = os.path.dirname(HOST)
# The short form takes some two minutes on two cores; this only bounds a hang.
LIMIT_S = 900

NUMBER = r"^-?\d+(\.\d+)?\b"
# A figure per case: "convert_ns_per_sample: 16-bit dither   1.23".
LABELLED = r"^\S+\s+-?\d+(\.\d+)?\b"
# A ratio of two runs of a few seconds, either of which may have measured no CPU time at all
# (Wine counts it in 10 ms steps).
RATIO = r"^(\d+\.\d+|n/a) "
# What each run of the stream benchmark prints.
NET_RUN = [(name, NUMBER) for name in ["first_block_ms", "audio_seconds_played", "decode_cpu_ms",
                                       "decode_cpu_ms_per_audio_min", "decode_cpu_share_of_core_pct",
                                       "steady_cpu_share_of_core_pct", "idle_passes_per_s"]]

# The sections in the order they run, by the start of their heading, with the figures each
# must print and what their values look like. The saving runs go off, on, on, off under two
# headings for each codec, which the split merges.
SECTIONS = [
    ("playback path", [("decode_cpu_ms_per_audio_min", NUMBER), ("path_vs_bare_ratio", NUMBER),
                       ("peak_private_bytes_fullbuf_off", NUMBER), ("peak_private_bytes_fullbuf_on", NUMBER)]),
    ("conversion, title formatting and stream saving",
     [("convert_ns_per_sample", LABELLED), ("format_us_per_call", LABELLED), ("long_field_format_ms", LABELLED),
      ("comment_values_ns_per_value", LABELLED), ("save_ms_per_audio_min", NUMBER),
      ("save_vs_decode_ratio", NUMBER), ("opus_save_ms_per_audio_min", NUMBER),
      ("opus_save_vs_decode_ratio", NUMBER)]),
    ("title query over 200 files", [("files", NUMBER), ("getfileinfo_vs_bare_ratio", NUMBER)]),
    ("title query over a file with a 5 MB picture", [("picture_title_query_ratio", NUMBER),
                                                      ("opus_picture_title_query_ratio", NUMBER)]),
    ("Opus against opusdec", [("opus_audio_s", NUMBER), ("ours_cpu_ms", NUMBER), ("opusdec_cpu_ms", NUMBER),
                              ("cpu_vs_opusdec_ratio", NUMBER)]),
    ("Opus playback path", [("decode_cpu_ms_per_audio_min", NUMBER), ("opus_path_vs_bare_ratio", NUMBER)]),
    ("live stream: icecast2", NET_RUN),
    ("file over nginx", NET_RUN),
    ("live stream through an nginx front over plain HTTP", NET_RUN),
    ("live stream through an nginx front over TLS", NET_RUN),
    ("TLS against plain HTTP", [("tls_vs_plain_steady_ratio", RATIO), ("tls_vs_plain_cpu_ratio", RATIO),
                                ("tls_extra_cpu_ms", NUMBER)]),
    ("live stream with saving off", NET_RUN),
    ("live stream with saving on", NET_RUN),
    ("Opus live stream with saving off", NET_RUN),
    ("Opus live stream with saving on", NET_RUN),
    ("saving the stream while it plays against not saving",
     [("save_vs_plain_cpu_ratio", RATIO), ("save_vs_plain_steady_ratio", RATIO), ("saved_file_bytes", NUMBER),
      ("saved_file_ogginfo", r"^clean "), ("opus_save_vs_plain_cpu_ratio", RATIO),
      ("opus_save_vs_plain_steady_ratio", RATIO), ("opus_saved_file_bytes", NUMBER),
      ("opus_saved_file_opusinfo", r"^clean ")]),
    ("rewriting the comments of", [("file_bytes", NUMBER), ("rewrite_mb_per_s", NUMBER),
                                   ("vorbiscomment_mb_per_s", NUMBER), ("ratio", NUMBER)]),
    ("rewriting the comments of the same music as Opus", [("opus_file_bytes", NUMBER),
                                                          ("opus_rewrite_mb_per_s", NUMBER),
                                                          ("opus_vs_vorbis_ratio", NUMBER)]),
    ("ReplayGain scan of an album", [("album_audio_s", NUMBER), ("rgscan_vs_loudgain_speedup", NUMBER),
                                     ("rgscan_cpu_vs_decode_ratio", NUMBER)]),
    ("the info dialog on a file with a 5 MB picture", [("picture_bytes", NUMBER), ("info_dialog_open_ms", NUMBER),
                                                       ("plain_info_dialog_open_ms", NUMBER)]),
]


def run_bench(tree, *args):
    """(exit status, standard output, standard error) of scripts/bench.sh --smoke --build tree,
    each output kept in a file: Wine's background processes inherit the handles, and a pipe
    would only end when they do."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(["bash", BENCH, "--smoke", "--build", tree, *args], stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, timeout=LIMIT_S).returncode
        texts = []
        for f in (out, err):
            f.seek(0)
            texts.append(f.read().decode("utf-8", "replace").replace("\r\n", "\n"))
    return code, texts[0], texts[1]


def sections(text):
    """The output split at its "== " headings: [(heading, {name: value})], a heading met again
    adding to its first entry."""
    found = {}
    current = None
    for line in text.splitlines():
        if line.startswith("== "):
            current = found.setdefault(line[3:], {})
        elif current is not None and ": " in line:
            name, _, value = line.partition(": ")
            current.setdefault(name, value.strip())
    return list(found.items())


class BenchSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code, cls.out, cls.err = run_bench(TREE)
        cls.report = f"exit {cls.code}\nstdout:\n{cls.out}\nstderr:\n{cls.err}"
        cls.found = sections(cls.out)

    def test_runs_every_section_to_the_end(self):
        self.assertEqual(self.code, 0, self.report)
        self.assertEqual(self.out.strip().splitlines()[-1], "bench.sh: every section ran", self.report)
        self.assertNotIn("FAILED", self.err, self.report)
        headings = [heading for heading, _ in self.found]
        self.assertEqual(len(headings), len(SECTIONS), self.report)
        for heading, (start, _) in zip(headings, SECTIONS):
            self.assertTrue(heading.startswith(start), f"{heading!r} where {start!r} was due\n{self.report}")

    def test_every_section_prints_its_figures(self):
        for (heading, figures), (start, expected) in zip(self.found, SECTIONS):
            for name, pattern in expected:
                with self.subTest(section=start[:30], figure=name):
                    self.assertRegex(figures.get(name, ""), pattern, f"under {heading!r}\n{self.report}")
            if expected is NET_RUN:
                self.assertIn("target < 1%", figures.get("decode_cpu_share_of_core_pct", ""), self.report)


class BenchFailure(unittest.TestCase):
    def test_a_failed_section_ends_the_command(self):
        # The build tree as it is, but for a Wine wrapper under which the playback path's run
        # fails with status 3 after its first line: the command must name that section, stop
        # there with a non-zero status and start no other section.
        tree = tree_with_wine_wrapper('case "$2" in bench) echo "file: $3"; exit 3 ;; esac')
        code, out, err = run_bench(tree)
        report = f"exit {code}\nstdout:\n{out}\nstderr:\n{err}"
        self.assertNotEqual(code, 0, report)
        self.assertEqual(err.strip().splitlines()[-1],
                         "bench.sh: FAILED: playback path (tarvoxhost bench) (exit status 3)", report)
        self.assertEqual([heading for heading, _ in sections(out)], ["playback path"], report)
        self.assertIsNone(re.search(r"^[a-z_]+_(ratio|ms_min|per_audio_min): ", out, re.M), report)


if __name__ == "__main__":
    unittest.main()
