"""Settings the stand-in player stores under the plug-in's key before init reach the plug-in as a
user's stored settings, and --dump-settings shows what the plug-in's quit left there."""
import os
import unittest

from hostrun import dumped, fixture, play, read_wav, run_host, win_path

VERSION = "66052"


def info(*options):
    return run_host("info", win_path(fixture("stereo44.ogg")), *options)


def utf8_locale():
    """Wine reads the command line in the locale's character set."""
    for name in ("LC_ALL", "LC_CTYPE", "LANG"):
        value = os.environ.get(name)
        if value:
            return "utf-8" in value.lower() or "utf8" in value.lower()
    return False


class StoredSettingsReachThePlugin(unittest.TestCase):
    def test_output_bit_depth_follows_the_stored_bps(self):
        # Values outside 0-2 are loaded clamped to that range.
        for bps, bits in [("0", 8), ("2", 24), ("-1", 8), ("7", 24)]:
            with self.subTest(bps=bps):
                run = play("mono.ogg", "--fast", "--set", f"bps={bps}")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.named("open"), [["44100", "1", str(bits)]])
                self.assertEqual(read_wav(run.out)[2], bits)

    def test_stored_title_format_shapes_the_title(self):
        run = info("--set", "format=<%filename%>")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("title: <stereo44>\n", run.stdout)

    def test_out_of_range_priority_is_loaded_clamped(self):
        run = play("mono.ogg", "--fast", "--set", "priority=9", "--dump-settings")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.errors(), [])
        rate, channels, _, samples = read_wav(run.out)
        self.assertAlmostEqual(len(samples) / channels / rate, 5.0, delta=0.05)
        # What the plug-in holds is what it would load again, so quit leaves the stored value.
        self.assertEqual(dumped(run)["priority"], "9")

    def test_foreign_version_discards_every_stored_setting(self):
        run = play("mono.ogg", "--fast", "--set", "bps=2", "--set", "separate=; ",
                   "--set-raw", "version=1", "--dump-settings")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.named("open"), [["44100", "1", "16"]])
        self.assertEqual(dumped(run), {"version": VERSION})


class DumpShowsWhatQuitSaved(unittest.TestCase):
    def test_settings_at_their_defaults_are_not_written(self):
        run = info("--dump-settings")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(dumped(run), {"version": VERSION})

    def test_stored_values_stay_as_the_plugin_loaded_them(self):
        # Had the plug-in read a value differently from how it was stored, quit would have
        # written its own reading over it.
        run = info("--set", "bps=2", "--set", "preamp=-35", "--set", "separate= | ",
                   "--set", "format=%title%", "--dump-settings")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(dumped(run), {"bps": "2", "format": "%title%", "preamp": "-35",
                                       "separate": " | ", "version": VERSION})
        names = [line.split("=")[0] for line in run.stdout.splitlines() if line.startswith("setting ")]
        self.assertEqual(names, sorted(names))

    @unittest.skipUnless(utf8_locale(), "the command line cannot carry the text outside UTF-8")
    def test_text_outside_the_ansi_code_page_round_trips(self):
        text = "D:\\Müsik\\日本\\"
        run = info("--set", "dumpdir=" + text, "--dump-settings")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(dumped(run)["dumpdir"], text)


class EachRunStartsFromAnEmptyKey(unittest.TestCase):
    def test_unless_told_to_keep_it(self):
        first = play("mono.ogg", "--fast", "--set", "bps=2")
        kept = play("mono.ogg", "--fast", "--keep-settings", "--set", "dither=0", "--dump-settings")
        fresh = play("mono.ogg", "--fast", "--dump-settings")
        for run in (first, kept, fresh):
            self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(first.named("open"), [["44100", "1", "24"]])
        self.assertEqual(kept.named("open"), [["44100", "1", "24"]])
        self.assertEqual(dumped(kept), {"bps": "2", "dither": "0", "version": VERSION})
        self.assertEqual(fresh.named("open"), [["44100", "1", "16"]])
        self.assertEqual(dumped(fresh), {"version": VERSION})


class BadSettingsOptions(unittest.TestCase):
    def test_are_usage_errors(self):
        stereo = win_path(fixture("stereo44.ogg"))
        cases = [
            ["info", stereo, "--set", "font=1"],           # binary: cannot be given
            ["info", stereo, "--set", "Font=1"],           # value names ignore case
            ["info", stereo, "--set", "version=66052"],    # the host's to write; --set-raw overrides it
            ["info", stereo, "--set", "bps=abc"],
            ["info", stereo, "--set", "bps=1.5"],
            ["info", stereo, "--set", "bps=4294967296"],
            ["info", stereo, "--set", "bps"],
            ["info", stereo, "--set", "=2"],
            ["info", stereo, "--set-raw", "version=x"],
            ["bench", stereo, "--keep-settings"],
            ["bench", stereo, "--set-raw", "version=1"],
            ["bench", stereo, "--out", win_path(os.devnull)],
            ["play", stereo, "--runs", "2"],
        ]
        for args in cases:
            with self.subTest(args=args[2:]):
                run = run_host(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("run without arguments for usage", run.stderr)


if __name__ == "__main__":
    unittest.main()
