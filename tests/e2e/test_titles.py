"""Playlist titles and lengths through the player's query (getFileInfo), end to end."""
import re
import unittest

from hostrun import fixture, play, run_host, win_path


def info(name_or_path, *settings):
    path = name_or_path if "/" in name_or_path else fixture(name_or_path)
    args = []
    for s in settings:
        args += ["--set", s]
    run = run_host("info", win_path(path), *args)
    assert run.returncode == 0, run.stderr
    # The title is ANSI text (code page 1252 here); read it byte for byte.
    title = run.stdout.split("title: ", 1)[1].split("\n", 1)[0]
    length = int(run.stdout.split("length_ms: ", 1)[1].split()[0])
    return title, length


class DefaultFormat(unittest.TestCase):
    def test_titles_of_the_fixtures(self):
        cases = [
            # file, expected title, expected length in ms
            ("demo.ogg", "Corvalen Ensemble - Morning Arpeggio", 8000),
            ("notags.ogg", "notags", 3000),
            ("chained.ogg", "Link One", 9000),
        ]
        for name, title, length in cases:
            with self.subTest(name):
                self.assertEqual(info(name), (title, length))

    def test_several_values_of_one_field_are_joined_by_the_separator(self):
        title, _ = info("comments.ogg")
        self.assertTrue(title.startswith("A, B - Caf"), title)
        title, _ = info("comments.ogg", "separate= & ")
        self.assertTrue(title.startswith("A & B - Caf"), title)

    def test_unopenable_files_give_no_title_and_no_length(self):
        for name in ["notogg.ogg", "empty.ogg", "no-such-file.ogg"]:
            with self.subTest(name):
                self.assertEqual(info(name), ("", -1))


class SpecialFields(unittest.TestCase):
    def test_fields_derived_from_the_source(self):
        title, _ = info("stereo44.ogg", "format=%length%|%filename%|%bitrate%|%serialnumber_hex%|%streamtitle%")
        length, filename, bitrate, serial, stream = title.split("|")
        self.assertEqual((length, filename, stream), ("0:10", "stereo44", "?"))
        self.assertGreater(int(bitrate), 0)
        self.assertRegex(serial, r"^[0-9a-f]{8}$")

    def test_decimal_and_hex_serial_numbers_agree(self):
        title, _ = info("demo.ogg", "format=%serialnumber% %serialnumber_hex%")
        decimal, hexadecimal = title.split(" ")
        self.assertEqual(int(decimal), int(hexadecimal, 16))

    def test_vorbis_prefix_reaches_comments_named_like_special_fields(self):
        title, _ = info("demo.ogg", "format=[%_vorbis_length%]%_VORBIS_artist%")
        self.assertEqual(title, "Corvalen Ensemble")

    def test_missing_fields_and_sections(self):
        title, _ = info("notags.ogg", "format=[%artist% - ]%title%|$if2(%title%,%filename%)")
        self.assertEqual(title, "?|notags")


class LongTitles(unittest.TestCase):
    def test_title_is_cut_to_255_characters(self):
        title, _ = info("demo.ogg", "format=$pad(x,400,y)")
        self.assertEqual(len(title), 255)
        self.assertEqual(title, "x" + "y" * 254)


class PlayingItem(unittest.TestCase):
    def test_title_refreshes_name_each_link_of_the_playing_stream(self):
        run = play("chained.ogg", "--fast")
        self.assertEqual(run.returncode, 0, run.stderr)
        titles = [" ".join(e[3:]) for e in run.events if e[1] == "msg" and e[2] == "title"]
        self.assertIn("Link Two", titles)
        self.assertIn("Link Three", titles)


if __name__ == "__main__":
    unittest.main()
