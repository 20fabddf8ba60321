"""The plug-in on the 9x platform, where it reads and writes its text settings through the ANSI
registry calls. Wine reports the 9x platform to one program when its AppDefaults key says
Version = win98; the tests set that for the stand-in player and always remove it again."""
import os
import unittest
from unittest import mock

from hostrun import dumped, fixture, play, run_host, win_path, wine

APP_DEFAULTS = r"HKCU\Software\Wine\AppDefaults\tarvoxhost.exe"
VERSION = "66052"

# Texts the player stores as a user's settings: one the ANSI code page holds, one it cannot hold
# (Greek), and a plain path.
TEXTS = {
    "format": "Café %filename%",
    "separate": " Μουσική ",
    "dumpdir": "C:\\Musik\\",
}
NUMBERS = {"priority": "2", "mono": "1"}


def wine_reg(*args):
    return wine("reg", *args)


def stored_args(values):
    args = []
    for name, value in values.items():
        args += ["--set", f"{name}={value}"]
    return args


def title_of(run):
    for line in run.stdout.splitlines():
        if line.startswith("title: "):
            return line[len("title: "):]
    return None


class AnsiMode(unittest.TestCase):
    def setUp(self):
        # Wine hands the command line over in the locale's character set; the texts need UTF-8.
        locale = mock.patch.dict(os.environ, {"LC_ALL": "C.UTF-8"})
        locale.start()
        self.addCleanup(locale.stop)
        self.addCleanup(wine_reg, "delete", APP_DEFAULTS, "/f")

    def use_9x(self):
        added = wine_reg("add", APP_DEFAULTS, "/v", "Version", "/d", "win98", "/f")
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        query = wine_reg("query", APP_DEFAULTS, "/v", "Version")
        self.assertIn("win98", query.stdout)

    def test_text_settings_are_read_through_the_ansi_calls(self):
        # Wine's registry trace names each query and the family of the call that made it.
        def queries(run):
            lines = run.wine_lines
            return (any('RegQueryValueExA' in line and '"format"' in line for line in lines),
                    any('RegQueryValueExW' in line and 'L"format"' in line for line in lines))

        args = ("info", win_path(fixture("stereo44.ogg")), "--set", "format=%filename%")
        with mock.patch.dict(os.environ, {"WINEDEBUG": "trace+reg"}):
            nt = run_host(*args)
            self.use_9x()
            ansi = run_host(*args)
        self.assertEqual(nt.returncode, 0, nt.stderr[-2000:])
        self.assertEqual(ansi.returncode, 0, ansi.stderr[-2000:])
        self.assertEqual(queries(nt), (False, True))
        self.assertEqual(queries(ansi), (True, False))

    def test_what_quit_saves_round_trips(self):
        self.use_9x()
        expected = dict(TEXTS, **NUMBERS, version=VERSION)
        first = play("stereo44.ogg", "--fast", *stored_args(TEXTS), *stored_args(NUMBERS), "--dump-settings")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.errors(), [])
        self.assertEqual(first.named("open"), [["44100", "1", "16"]])
        self.assertEqual(dumped(first), expected)

        # The next start loads what that quit left and saves it again unchanged.
        again = run_host("info", win_path(fixture("stereo44.ogg")), "--keep-settings", "--dump-settings")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(dumped(again), expected)

    def test_loaded_texts_shape_titles_as_on_the_nt_family(self):
        # comments.ogg has two ARTIST values, joined by the separator.
        texts = {"format": "Café %artist% <%filename%>", "separate": " é/€ "}
        args = ("info", win_path(fixture("comments.ogg")), *stored_args(texts), "--dump-settings")
        nt = run_host(*args)
        self.use_9x()
        ansi = run_host(*args)
        for run in (nt, ansi):
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(dumped(run), dict(texts, version=VERSION))
        self.assertIsNotNone(title_of(ansi))
        self.assertTrue(title_of(ansi).endswith(" B <comments>"), title_of(ansi))
        self.assertEqual(title_of(ansi), title_of(nt))


if __name__ == "__main__":
    unittest.main()
