"""Files whose names the ANSI code page cannot show. The stand-in player, like the player, hands
the plug-in the ANSI form of such a name, with the system's substitutes in place of those
characters. On the NT family the plug-in finds the real file by walking its folders with the wide
calls; on the 9x family (selected for the stand-in player by Wine's AppDefaults key) there is no
such walk, and the file does not open."""
import os
import shutil
import tempfile
import unittest
from unittest import mock

from hostrun import fixture, play, read_wav, run_host, win_path, wine

APP_DEFAULTS = r"HKCU\Software\Wine\AppDefaults\tarvoxhost.exe"
FIXTURE = "demo.ogg"
# Shows the name the plug-in was handed beside what the file's comments say.
FORMAT = "format=%filename% / %title%"

# Folder and file names the fixture is copied under.
NAMES = [
    ("Cyrillic", "Музыка", "Песня.ogg"),
    ("Greek", "Μουσική", "Τραγούδι.ogg"),
    ("CJK", "音楽", "歌.ogg"),
    ("outside the basic plane", "Mix \U0001F3B5", "Song \U0001F3B6.ogg"),
]


def wine_reg(*args):
    return wine("reg", *args)


def info(path, *options):
    run = run_host("info", win_path(path), *options)
    title = run.stdout.split("title: ", 1)[1].split("\n", 1)[0] if "title: " in run.stdout else None
    length = int(run.stdout.split("length_ms: ", 1)[1].split()[0]) if "length_ms: " in run.stdout else None
    return run, title, length


class WideNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Wine reads the command line and the Unix file names in the locale's character set;
        # these names need UTF-8.
        cls.locale = mock.patch.dict(os.environ, {"LC_ALL": "C.UTF-8"})
        cls.locale.start()
        cls.folder = tempfile.mkdtemp(prefix="corvalen-wide-")
        cls.copies = {}
        for label, directory, name in NAMES:
            os.mkdir(os.path.join(cls.folder, directory))
            path = os.path.join(cls.folder, directory, name)
            shutil.copyfile(fixture(FIXTURE), path)
            cls.copies[label] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.locale.stop()

    def setUp(self):
        self.addCleanup(wine_reg, "delete", APP_DEFAULTS, "/f")

    def use_9x(self):
        added = wine_reg("add", APP_DEFAULTS, "/v", "Version", "/d", "win98", "/f")
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)

    def test_play_and_answer_on_the_nt_family(self):
        reference = play(FIXTURE, "--fast")
        self.assertEqual(reference.returncode, 0, reference.stderr)
        expected_pcm = read_wav(reference.out)
        _, reference_title, reference_length = info(fixture(FIXTURE), "--set", FORMAT)
        self.assertEqual(reference_title, "demo / Morning Arpeggio")

        for label, path in self.copies.items():
            with self.subTest(label):
                run = play(path, "--fast")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.errors(), [])
                # The same file through the same decoder, dither and all: identical samples.
                self.assertEqual(read_wav(run.out), expected_pcm)

                answered, title, length = info(path, "--set", FORMAT)
                self.assertEqual(answered.returncode, 0, answered.stderr)
                handed, _, comment_title = title.partition(" / ")
                # The plug-in was handed the substituted name, not the real one, and still read
                # the file's comments and length.
                stem = os.path.splitext(os.path.basename(path))[0]
                self.assertIn("?", handed)
                self.assertNotEqual(handed, stem)
                self.assertEqual(comment_title, "Morning Arpeggio")
                self.assertEqual(length, reference_length)

    def test_the_same_names_do_not_open_on_the_9x_family(self):
        self.use_9x()
        _, missing_title, missing_length = info(fixture("no-such-file.ogg"))
        self.assertEqual((missing_title, missing_length), ("", -1))
        for label, path in self.copies.items():
            with self.subTest(label):
                run = play(path, "--fast")
                self.assertEqual(run.returncode, 4, run.stderr)  # play returned -1
                self.assertEqual(run.named("open"), [])
                self.assertEqual(run.errors(), [])

                answered, title, length = info(path)
                self.assertEqual(answered.returncode, 0, answered.stderr)
                self.assertEqual((title, length), (missing_title, missing_length))


if __name__ == "__main__":
    unittest.main()
