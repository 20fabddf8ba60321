"""The About box through the real DLL: its text, Close, and the logo spun with real mouse clicks
(xdotool) on the virtual display. The labels show the speed, the best one is stored in "rpm"
and shown again in the next run, "TILT" blinks in red at high speed, and the middle button stops
it. Screenshots go to the build tree with the dialog tests' other ones."""
import os
import re
import unittest

from hostrun import built_version
from test_dialog_driver import control, dumps, host, host_with_input, read_png, steps, xdotool
from test_info_dialog import SHOTS, shot

ABOUT = "About Corvalen Vorbis Decoder v%s" % built_version()
CLOSE, LOGO, RPM, BEST, TEXT = 2, 1017, 1018, 1019, 1061


def red_pixels(name):
    """Pixels of the screenshot in the red of "TILT"."""
    _, _, rows = read_png(os.path.join(SHOTS, name + ".png"))
    return sum(1 for row in rows for i in range(0, len(row), 3) if row[i] > 200 and row[i + 1] < 60 and row[i + 2] < 60)


def stored(run, name):
    for line in run.stdout.splitlines():
        if line.startswith("setting %s=" % name):
            return int(line.split("=", 1)[1])
    return None


def clicked_about(actions, clicks, options=()):
    """Opens the About box with the actions as steps, and once it shows, plays mouse clicks on
    the logo: (button, count) pairs, button 1 left, 2 middle, 3 right, each burst as fast as a
    person clicks. The steps run meanwhile on the host's timer."""
    args = ["about", *options, *steps("wait " + ABOUT, *actions, "click %d" % CLOSE, "wait-gone")]

    def click(window):
        # The logo sits at 4,4 - 48,44 dialog units: its middle is well inside 20 by 40 pixels
        # from the window's corner with the frame and caption Wine draws.
        xdotool("mousemove", "--window", window, "40", "50")
        for button, count in clicks:
            xdotool("click", "--repeat", str(count), "--delay", "8", str(button))

    return host_with_input([*args, "--timeout", "60"], ABOUT, click)


class AboutBox(unittest.TestCase):
    def test_the_text_and_close(self):
        run = host("about", "--step", "wait " + ABOUT, "--step", "dump", "--step", shot("about"),
                   "--step", "click %d" % CLOSE, "--step", "wait-gone")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.count("about: returned"), 1)
        dump = dumps(run)[0]
        lines = control(dump, TEXT)["text"].split("\r\n")
        self.assertEqual(lines[0], "Corvalen Vorbis Decoder v%s" % built_version())
        self.assertEqual(lines[4:7], ["", "", "Thanks to:"])
        self.assertRegex(lines[-1], r"^Build date:  [A-Z][a-z]{2} [ \d]\d \d{4}$")
        self.assertEqual(control(dump, RPM)["text"], "", "no label before the logo turns")
        self.assertEqual(control(dump, LOGO)["class"], "XIPH_CLASS")

    def test_a_spin_shows_its_speed_stores_the_best_and_tilts(self):
        shots = ["about-spin-%d" % i for i in range(8)]
        run = clicked_about(["sleep 1500", "dump"] + [s for name in shots for s in (shot(name), "sleep 130")] +
                            ["sleep 200", "dump"], [(3, 60)], options=("--dump-settings",))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # Friction is judged over the second and a half after the first look: on a loaded machine
        # the last clicks (or the label's refresh) may come so late that the first look still
        # shows the best speed.
        first, last = dumps(run, timed=True)[:2]
        best = re.fullmatch(r"best: (\d+) RPM", control(last, BEST)["text"])
        self.assertIsNotNone(best, control(last, BEST))
        self.assertGreaterEqual(int(best.group(1)), 2000, "sixty quick clicks")
        for dump in (first, last):
            speed = re.fullmatch(r"(\d+) RPM", control(dump, RPM)["text"])
            self.assertIsNotNone(speed, control(dump, RPM))
        self.assertLess(int(speed.group(1)), int(best.group(1)), "friction")
        self.assertEqual(stored(run, "rpm"), int(best.group(1)))
        # "TILT" blinks every 256 ms: some of the shots 130 ms apart have it, some not.
        reds = [red_pixels(name) for name in shots]
        self.assertTrue(any(r > 20 for r in reds), reds)
        self.assertTrue(any(r == 0 for r in reds), reds)

        # The next run shows that best value again as soon as its labels appear.
        later = clicked_about(["sleep 600", "dump"], [(3, 3)], options=("--keep-settings", "--dump-settings"))
        self.assertEqual(later.returncode, 0, later.stdout + later.stderr)
        self.assertEqual(control(dumps(later, timed=True)[0], BEST)["text"], best.group(0))
        self.assertEqual(stored(later, "rpm"), int(best.group(1)))

    def test_the_middle_button_stops_the_logo_and_its_tilt(self):
        run = clicked_about(["sleep 1800", shot("about-stopped"), "sleep 300", shot("about-stopped-later")],
                            [(3, 60), (2, 1)])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(red_pixels("about-stopped"), 0)
        self.assertEqual(red_pixels("about-stopped-later"), 0)


if __name__ == "__main__":
    unittest.main()
