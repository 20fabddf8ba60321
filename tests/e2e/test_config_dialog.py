"""The configuration dialog through the real DLL, opened by the stand-in player through the
record's config slot and driven by window messages (the host's --step actions) and by a person's
keys and clicks (xdotool) on the virtual display: every control stores its setting at OK and
none at Cancel, typed nonsense and stored values out of range become values the plug-in can use,
the preamp acts on the playing stream at once, the tab is remembered, a playing item's title
follows a new format, "Fix saved files..." repairs the chosen files through the rewriter, and the
system's folder and font choosers hand back what was picked. Screenshots of each page go to the
build tree with the other dialogs' ones."""
import math
import os
import re
import shutil
import tempfile
import types
import unittest

from hostrun import DLL, HOST_STATUSES, Run, built_version, dumped, fixture, oggdec, read_wav, run_windows, \
    win_path, wine
from test_dialog_driver import command, control, dumps, environment, focus_window, host, numbers, play_keys, \
    read_png, report, run_with_input, steps, xdotool
from test_info_dialog import SHOTS, assert_pictured, shot
from test_rewrite import assert_valid, granule, join_pages, ogginfo, pages_of, playback_length, read_bytes
from test_opus import opusinfo

CONFIG = "Corvalen Vorbis Decoder v%s configuration" % built_version()
VERSION = "66052"
DEFAULT_FORMAT = "[$if2(%performer%,%artist%) - ]$if2(%title%,%filename%)"

# Control ids (res/resource.h). Two pages use 1018 and 1049 for different controls; the host's
# steps act on the one that is visible, so each is used only while its page shows.
OK, CANCEL, TABS = 1, 2, 1045
DECODING, DISPLAY, STREAMING, MULTICHANNEL = 0, 1, 2, 3
PAGES = {DECODING: 101, DISPLAY: 102, STREAMING: 103, MULTICHANNEL: 104}
PRIORITY, PRIORITY_NAME, BITS, PREAMP, PREAMP_TEXT = 1012, 1013, 1000, 1026, 1044
FORMAT, DEFAULT_FORMAT_BUTTON, FORMAT_HELP, FONT_NAME, CHOOSE_FONT, NOTICE = 1014, 1035, 1031, 1064, 1033, 1062
BUFFER_SIZE, SAVE_FOLDER, SAVE_FORMAT, DEFAULT_SAVE_FORMAT, PROXY_MODE = 1015, 1016, 1049, 1050, 1022
PREBUFFER_START, RETRIES, FIX_SAVED_FILES = 1024, 1046, 1057
SAVE_STREAMS, SAVE_SONGS = 1017, 1075
CONNECT_LIMIT, ANSWER_LIMIT, STALL_LIMIT = 1140, 1141, 1142
MC6_CONVERSION = 1048
# The system's dialogs as Wine draws them: the font chooser's face list, the folder browser's
# title text, the open dialog's folder list.
FONT_FACES, BROWSER_TITLE, LOOK_IN = 1136, 14146, 1137
BROWSER = "Browse for Folder"
OPEN_FILES = "Select Ogg files to fix seeking info"
BITS_WARNING = "One-time FAQ reminder / config kiddie alert"
MESSAGE_TEXT = 0xFFFF

APP_DEFAULTS = r"HKCU\Software\Wine\AppDefaults\tarvoxhost.exe"


def escaped(text):
    """A text as a step's TEXT spells it: the steps take backslash escapes."""
    return text.replace("\\", "\\\\")


def configure(*actions, options=()):
    """The configuration dialog opened as the player opens it, driven by the actions; the stored
    settings are printed at the end of the run."""
    args = command("config", *steps("wait " + CONFIG, *actions), "--dump-settings", "--timeout", "60", *options)
    return Run(run_windows(args, 180, statuses=HOST_STATUSES, env=environment(), universal=False), None, None)


def client_point(dump, x, y):
    """A point of the dialog's client area as a point of its X window, whose frame and caption
    Wine draws itself: the frame is as wide on every side, the caption adds to the top."""
    client_width, client_height = numbers(dump.dialog["client"])
    window_width, window_height = numbers(dump.dialog["window"])
    border = (window_width - client_width) // 2
    return x + border, y + window_height - client_height - border


def point_of(dump, control_id, across=0.5):
    """A point of the control, across its width by that share and halfway down."""
    left, top, right, bottom = numbers(control(dump, control_id)["rect"])
    return client_point(dump, left + int((right - left) * across), (top + bottom) // 2)


def click(window, point):
    xdotool("mousemove", "--window", window, str(point[0]), str(point[1]))
    xdotool("click", "1")


def visible_page(dump):
    shown = [index for index, page in PAGES.items() if control(dump, page)["visible"] == "1"]
    return shown[0] if len(shown) == 1 else shown


# ---------------------------------------------------------------------------------------------

# Every control of every page, a step that changes it from its default, and what OK stores: the
# setting and its value as --dump-settings prints it.
EVERY_CONTROL = [
    (DECODING, "slide %d 2" % PRIORITY, "priority", "2"),
    (DECODING, "check 1066 1", "fullbuf", "1"),
    (DECODING, "select %d 0" % BITS, "bps", "0"),
    (DECODING, "check 1023 0", "dither", "0"),
    (DECODING, "check 1040 0", "rg", "0"),
    (DECODING, "select 1041 1", "rg_mode", "1"),
    (DECODING, "check 1042 0", "rg_noclip", "0"),
    (DECODING, "check 1043 1", "hardlimit", "1"),
    (DECODING, "slide %d 85" % PREAMP, "preamp", "-35"),
    (DECODING, "check 1065 0", "preamp_rg", "0"),
    (DISPLAY, "set %d %%title%% \u2013 Caf\u00e9 \u266b" % FORMAT, "format", "%title% \u2013 Caf\u00e9 \u266b"),
    (DISPLAY, "set 1038  / ", "separate", " / "),
    (DISPLAY, "check 1063 0", "remember_infosize", "0"),
    (DISPLAY, "check 1059 1", "modeless", "1"),
    (DISPLAY, "check 1018 1", "abr", "1"),
    (STREAMING, "set %d 128" % BUFFER_SIZE, "http_bsize", "131072"),
    (STREAMING, "check 1017 1", "fsave", "1"),
    # The folder button holds the folder as its caption; the browser that a click opens has a
    # test of its own.
    (STREAMING, "set %d %s" % (SAVE_FOLDER, escaped("D:\\Recordings\\")), "dumpdir", "D:\\Recordings\\"),
    (STREAMING, "set %d %%streamtitle%%" % SAVE_FORMAT, "ssave_format", "%streamtitle%"),
    (STREAMING, "select %d 2" % PROXY_MODE, "proxy_mode", "2"),
    (STREAMING, "slide %d 10" % PREBUFFER_START, "prebuf1", "10"),
    (STREAMING, "slide 1025 90", "prebuf2", "90"),
    (STREAMING, "set %d 7" % RETRIES, "retries", "7"),
    (STREAMING, "set %d 3" % CONNECT_LIMIT, "timeout_connect", "3"),
    (STREAMING, "set %d 45" % ANSWER_LIMIT, "timeout_answer", "45"),
    (STREAMING, "set %d 300" % STALL_LIMIT, "timeout_stall", "300"),
    (STREAMING, "check 1018 0", "fix0r", "0"),
    # Offered once saving is on, which a step above turned on.
    (STREAMING, "check %d 1" % SAVE_SONGS, "ssave_songs", "1"),
    (MULTICHANNEL, "select %d 3" % MC6_CONVERSION, "mc6_dm", "3"),
    (MULTICHANNEL, "select 1049 1", "_mc6_map", "1"),
    (MULTICHANNEL, "check 1052 1", "mono", "1"),
]


class Settings(unittest.TestCase):
    def test_ok_stores_every_control_and_cancel_none(self):
        actions = []
        for page in PAGES:
            actions += ["select %d %d" % (TABS, page)] + [step for on, step, _, _ in EVERY_CONTROL if on == page]
        changed = {name: value for _, _, name, value in EVERY_CONTROL}
        # No font was chosen, so none is stored: the default GUI font is never written.
        for button, expected in [(OK, dict(changed, version=VERSION)), (CANCEL, {"version": VERSION})]:
            with self.subTest(button=button):
                run = configure(*actions, "click %d" % button, "wait-gone")
                self.assertEqual(run.returncode, 0, report(run))
                self.assertEqual(dumped(run), expected)

    def test_slider_labels_follow_the_thumb(self):
        # (slider, position asked for, label, its text); a position beyond the range stops at
        # its end.
        rows = [(PRIORITY, position, PRIORITY_NAME, name) for position, name in enumerate(
            ["idle", "lowest", "below normal", "normal", "above normal", "highest", "time critical"])]
        rows += [(PREAMP, 0, PREAMP_TEXT, "-12.0 dB"), (PREAMP, 85, PREAMP_TEXT, "-3.5 dB"),
                 (PREAMP, 119, PREAMP_TEXT, "-0.1 dB"), (PREAMP, 120, PREAMP_TEXT, "+0.0 dB"),
                 (PREAMP, 121, PREAMP_TEXT, "+0.1 dB"), (PREAMP, 240, PREAMP_TEXT, "+12.0 dB"),
                 (PREAMP, 300, PREAMP_TEXT, "+12.0 dB")]
        actions = []
        for slider, position, _, _ in rows:
            actions += ["slide %d %d" % (slider, position), "dump"]
        run = configure(*actions, "click %d" % CANCEL, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        for (slider, position, label, text), dump in zip(rows, dumps(run)):
            with self.subTest(slider=slider, position=position):
                self.assertEqual(control(dump, label)["text"], text)
                self.assertEqual(control(dump, slider)["position"], str(min(position, 240)))

    def test_cancel_puts_the_preamp_back_and_ok_keeps_it(self):
        # Moved from a stored +3.0 dB to -3.5 dB, which the setting takes at once (the playing
        # stream's test below hears it): Cancel brings the stored value back, so that nothing is
        # written, and OK keeps the new one.
        for button, expected in [(CANCEL, "30"), (OK, "-35")]:
            with self.subTest(button=button):
                run = configure("expect %d +3.0 dB" % PREAMP_TEXT, "slide %d 85" % PREAMP, "click %d" % button,
                                "wait-gone", options=("--set", "preamp=30"))
                self.assertEqual(run.returncode, 0, report(run))
                self.assertEqual(dumped(run)["preamp"], expected)

    def test_the_playing_stream_follows_the_preamp_and_cancel(self):
        # Preamp for every file and no dither, so that the output is the reference decode scaled
        # by the gain. The slider goes to -12.0 dB while the file plays, stays there a while (a
        # sleep: no step can wait for audio to pass), and Cancel puts it back to 0 dB: the
        # output's level follows both moves. The file plays in real time, so that the dialog's
        # slow start under the 32-bit emulation leaves the level time to come back before the
        # end (at twice the speed it once did not).
        folder = tempfile.mkdtemp(prefix="corvalen-config-")
        self.addCleanup(shutil.rmtree, folder, True)
        out = os.path.join(folder, "out.wav")
        run = host("play", win_path(fixture("stereo44.ogg")), "--out", win_path(out), "--quiet",
                   "--set", "preamp_rg=0", "--set", "dither=0", "--at", "1000:config",
                   *steps("wait " + CONFIG, "slide %d 0" % PREAMP, "sleep 1500", "click %d" % CANCEL, "wait-gone"),
                   "--dump-settings", "--timeout", "60")
        self.assertEqual(run.returncode, 0, report(run))
        self.assertNotIn("preamp", dumped(run))
        _, channels, _, ours = read_wav(out)
        _, _, _, reference = oggdec(fixture("stereo44.ogg"))
        self.assertEqual(len(ours), len(reference))
        # The gain of each tenth of a second that holds sound, in order.
        block = 4410 * channels
        gains = []
        for at in range(0, len(reference) - block + 1, block):
            level = math.sqrt(sum(s * s for s in reference[at:at + block]) / block)
            if level > 50:
                gains.append(math.sqrt(sum(s * s for s in ours[at:at + block]) / block) / level)
        quiet = [i for i, g in enumerate(gains) if abs(g - 10 ** (-12 / 20)) < 0.005]
        self.assertTrue(quiet, "no block at -12 dB: %s" % gains)
        before, during, after = gains[:quiet[0]], gains[quiet[0]:quiet[-1] + 1], gains[quiet[-1] + 1:]
        self.assertTrue(before and after, gains)
        self.assertAlmostEqual(before[0], 1.0, delta=0.005)
        self.assertAlmostEqual(after[-1], 1.0, delta=0.005)
        self.assertEqual(len(quiet), len(during), "the level went up in between: %s" % gains)


class TypedNonsense(unittest.TestCase):
    def test_the_buffer_size_and_retries_fields(self):
        # (buffer size field, retries field, "http_bsize", "retries"). The texts arrive as
        # messages, past the fields' digits-only style and the retries field's three digits.
        # Both settings start from stored values that no row gives, so every result is written.
        rows = [("64", "7", "65536", "7"),
                ("", "", "0", "0"),
                ("abc", "12x", "0", "0"),
                ("-5", " 42 ", "0", "42"),
                ("99999999999", "1000", "67108864", "999"),
                (" 12 ", "999", "12288", "999"),
                ("65537", "-1", "67108864", "0")]
        for size, retries, stored_size, stored_retries in rows:
            with self.subTest(size=size, retries=retries):
                run = configure("select %d %d" % (TABS, STREAMING), "set %d %s" % (BUFFER_SIZE, size),
                                "set %d %s" % (RETRIES, retries), "click %d" % OK, "wait-gone",
                                options=("--set", "http_bsize=8192", "--set", "retries=5"))
                self.assertEqual(run.returncode, 0, report(run))
                stored = dumped(run)
                self.assertEqual((stored["http_bsize"], stored["retries"]), (stored_size, stored_retries))

    def test_the_time_limit_fields(self):
        # (field text, stored). Each limit starts from a stored 20 s: a number is clamped to
        # 1-300, and a field without one keeps the limit, which is then not written again.
        rows = [("5", "5"), ("0", "1"), ("301", "300"), ("99999999999", "300"), (" 42 ", "42"), ("", "20"),
                ("abc", "20"), ("-5", "20")]
        limits = [(CONNECT_LIMIT, "timeout_connect"), (ANSWER_LIMIT, "timeout_answer"), (STALL_LIMIT, "timeout_stall")]
        options = []
        for _, name in limits:
            options += ["--set", "%s=20" % name]
        for text, stored in rows:
            with self.subTest(text=text):
                run = configure("select %d %d" % (TABS, STREAMING), *["set %d %s" % (field, text) for field, _ in limits],
                                "click %d" % OK, "wait-gone", options=options)
                self.assertEqual(run.returncode, 0, report(run))
                self.assertEqual([dumped(run)[name] for _, name in limits], [stored] * len(limits))

    def test_an_empty_format_stores_the_default(self):
        for text in ["", "   ", " \\t "]:
            with self.subTest(text=text):
                run = configure("select %d %d" % (TABS, DISPLAY), "set %d %s" % (FORMAT, text),
                                "select %d %d" % (TABS, STREAMING), "set %d %s" % (SAVE_FORMAT, text),
                                "click %d" % OK, "wait-gone",
                                options=("--set", "format=Mine", "--set", "ssave_format=Mine"))
                self.assertEqual(run.returncode, 0, report(run))
                stored = dumped(run)
                self.assertEqual((stored["format"], stored["ssave_format"]), (DEFAULT_FORMAT, "%filename%"))

    def test_a_file_per_song_is_offered_only_while_saving_is_on(self):
        # Off, then on with saving, then saving off again: the box keeps its choice meanwhile,
        # and OK stores it.
        run = configure("select %d %d" % (TABS, STREAMING), "dump", "check %d 1" % SAVE_STREAMS, "dump",
                        "check %d 1" % SAVE_SONGS, "check %d 0" % SAVE_STREAMS, "dump", "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        states = [(control(d, SAVE_SONGS)["enabled"], control(d, SAVE_SONGS)["checked"]) for d in dumps(run)]
        self.assertEqual(states, [("0", "0"), ("1", "0"), ("0", "1")])
        self.assertEqual(dumped(run), {"ssave_songs": "1", "version": VERSION})
        # A user cannot tick it while it is off: the driver refuses a disabled control.
        run = configure("select %d %d" % (TABS, STREAMING), "check %d 1" % SAVE_SONGS)
        self.assertEqual(run.returncode, 8, report(run))
        self.assertIn("control %d is disabled" % SAVE_SONGS, run.stdout + run.stderr)

    def test_a_save_folder_that_does_not_exist(self):
        # The browser opens on it all the same; its Cancel leaves the button alone, and OK keeps
        # the folder.
        missing = "C:\\no such folder\\saved"
        run = configure("select %d %d" % (TABS, STREAMING), "expect %d %s" % (SAVE_FOLDER, escaped(missing)),
                        "click %d" % SAVE_FOLDER, "wait " + BROWSER, "click %d" % CANCEL, "wait-gone",
                        "expect %d %s" % (SAVE_FOLDER, escaped(missing)), "click %d" % OK, "wait-gone",
                        options=("--set", "dumpdir=" + missing, "--set", "fsave=1"))
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(dumped(run), {"dumpdir": missing, "fsave": "1", "version": VERSION})

    def test_stored_values_out_of_range_show_clamped(self):
        stored = {"priority": "99", "bps": "7", "mc6_dm": "-3", "preamp": "500", "prebuf1": "0", "proxy_mode": "9",
                  "retries": "5000", "http_bsize": "-1", "timeout_connect": "0", "timeout_answer": "301",
                  "timeout_stall": "-9"}
        # (control, what the dump shows of it, expected)
        shown = [(PRIORITY, "position", "6"), (PRIORITY_NAME, "text", "time critical"), (BITS, "selected", "2"),
                 (MC6_CONVERSION, "selected", "0"), (PREAMP, "position", "240"), (PREAMP_TEXT, "text", "+12.0 dB"),
                 (PREBUFFER_START, "position", "1"), (PROXY_MODE, "selected", "2"), (RETRIES, "text", "999"),
                 (BUFFER_SIZE, "text", "0"), (CONNECT_LIMIT, "text", "1"), (ANSWER_LIMIT, "text", "300"),
                 (STALL_LIMIT, "text", "1")]
        options = []
        for name, value in stored.items():
            options += ["--set", "%s=%s" % (name, value)]
        run = configure("dump", "click %d" % CANCEL, "wait-gone", options=options)
        self.assertEqual(run.returncode, 0, report(run))
        dump = dumps(run)[0]
        for control_id, field, expected in shown:
            with self.subTest(control=control_id):
                self.assertEqual(control(dump, control_id)[field], expected)


class Behaviour(unittest.TestCase):
    def test_the_24_bit_warning_comes_once(self):
        # The first choice of "24" is made with the real Down key on the list, so that the
        # warning's own loop runs the steps that read and close it.
        def choose_24(printed):
            printed("dump-end")
            focus_window(CONFIG, printed)
            xdotool("key", "Down")

        run = run_with_input(["config", *steps("wait " + CONFIG, "focus %d" % BITS, "dump", "wait " + BITS_WARNING, "dump",
                                           shot("config-24bit-warning"), "click %d" % OK, "wait-gone",
                                           "dump", "select %d 2" % BITS, "dump", "click %d" % OK, "wait-gone"),
                          "--dump-settings", "--timeout", "60"], choose_24)
        self.assertEqual(run.returncode, 0, report(run))
        opened, warning, back, again = dumps(run)
        self.assertEqual(control(opened, BITS)["focused"], "1")
        self.assertEqual(warning.dialog["caption"], BITS_WARNING)
        self.assertTrue(control(warning, MESSAGE_TEXT)["text"].startswith("Do not enable 24bit output"), warning)
        self.assertEqual(control(back, BITS)["text"], "16")
        self.assertEqual(control(again, BITS)["text"], "24")
        self.assertEqual(dumped(run), {"bps": "2", "bps_faqd": "1", "version": VERSION})
        assert_pictured(self, "config-24bit-warning")

    def test_the_tab_is_remembered_while_the_plug_in_stays_loaded(self):
        # Streaming chosen and OK; the next opening shows it, Multichannel chosen and Cancel; the
        # one after shows that. A new run starts on Decoding.
        run = configure("select %d %d" % (TABS, STREAMING), "click %d" % OK, "wait-gone",
                        "config", "wait " + CONFIG, "dump", "select %d %d" % (TABS, MULTICHANNEL),
                        "click %d" % CANCEL, "wait-gone",
                        "config", "wait " + CONFIG, "dump", "click %d" % CANCEL, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        second, third = dumps(run)
        self.assertEqual((control(second, TABS)["selected"], visible_page(second)), (str(STREAMING), STREAMING))
        self.assertEqual((control(third, TABS)["selected"], visible_page(third)), (str(MULTICHANNEL), MULTICHANNEL))
        fresh = configure("dump", "click %d" % CANCEL, "wait-gone")
        self.assertEqual(fresh.returncode, 0, report(fresh))
        dump = dumps(fresh)[0]
        self.assertEqual((control(dump, TABS)["selected"], visible_page(dump)), (str(DECODING), DECODING))

    def test_ok_refreshes_the_playing_title_and_cancel_does_not(self):
        folder = tempfile.mkdtemp(prefix="corvalen-config-")
        self.addCleanup(shutil.rmtree, folder, True)
        for button, titles in [(OK, [["Now:", "stereo44"]]), (CANCEL, [])]:
            with self.subTest(button=button):
                events = os.path.join(folder, "events-%d.txt" % button)
                run = host("play", win_path(fixture("stereo44.ogg")), "--out", win_path(os.path.join(folder, "o.wav")),
                           "--quiet", "--speed", "4", "--events", win_path(events), "--at", "500:config",
                           *steps("wait " + CONFIG, "select %d %d" % (TABS, DISPLAY),
                                  "set %d Now: %%filename%%" % FORMAT, "click %d" % button, "wait-gone"),
                           "--timeout", "60")
                self.assertEqual(run.returncode, 0, report(run))
                with open(events, encoding="utf-8", errors="replace") as f:
                    lines = [line.split() for line in f if line.strip()]
                clicked = next(i for i, line in enumerate(lines) if line[1:] == ["step", "click", str(button)])
                # Every title message comes after the click, while the file still plays.
                self.assertEqual([line[3:] for line in lines if line[1:3] == ["msg", "title"]], titles)
                self.assertEqual([line[3:] for line in lines[clicked:] if line[1:3] == ["msg", "title"]], titles)
                end = lines.index(next(line for line in lines if line[1:] == ["msg", "eos"]))
                self.assertEqual([line[3:] for line in lines[:end] if line[1:3] == ["msg", "title"]], titles)

    def test_help_and_the_default_buttons(self):
        run = configure("select %d %d" % (TABS, DISPLAY), "set %d junk" % FORMAT, "click %d" % DEFAULT_FORMAT_BUTTON,
                        "expect %d %s" % (FORMAT, DEFAULT_FORMAT), "click %d" % FORMAT_HELP, "wait Help", "dump",
                        "click %d" % OK, "wait-gone",
                        "select %d %d" % (TABS, STREAMING), "set %d junk" % SAVE_FORMAT,
                        "click %d" % DEFAULT_SAVE_FORMAT, "expect %d %%filename%%" % SAVE_FORMAT,
                        "click %d" % CANCEL, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        help_box = dumps(run)[0]
        self.assertEqual(help_box.dialog["caption"], "Help")
        text = control(help_box, MESSAGE_TEXT)["text"]
        self.assertTrue(text.startswith("Syntax reference:"), text)
        self.assertIn("$if(A,B,C)", text)


class SystemDialogs(unittest.TestCase):
    def test_fix_saved_files_fixes_each_chosen_file_and_names_the_one_it_cannot_write(self):
        # a.ogg: what a recorder that joined a broadcast 6 s in saved (the header pages, then the
        # audio pages from there, with their broadcast positions); b.ogg: a whole file; c.ogg:
        # a cut file like a.ogg that Windows sees as read-only (no write permission on the Unix
        # side), so that the rewriter cannot put its copy in place; d.opus: an Opus file cut
        # like a.ogg, which the chooser lists beside the Ogg files (notes.txt it does not).
        # Straight in /tmp: the warning's box is as wide as its longest line, which must stay the
        # fixed reason rather than the path with its random part, for both builds to show the
        # same box.
        folder = tempfile.mkdtemp(prefix="corvalen-fix-", dir="/tmp")
        self.addCleanup(shutil.rmtree, folder, True)
        def cut_from_6_s(name, rate):
            """The fixture as saved from 6 s on: (the file, its pages, its audio pages, where the
            kept ones begin among them)."""
            pages = pages_of(read_bytes(fixture(name)))
            headers = [p for p in pages[:3] if granule(p) == 0]
            audio = pages[len(headers):]
            first = next(i for i, p in enumerate(audio) if granule(p) > 6 * rate)
            return join_pages(headers + audio[first:]), pages, audio, first

        rate = 44100
        cut, _, audio, first = cut_from_6_s("stereo44.ogg", rate)
        opus_rate = 48000
        opus_cut, opus_pages, opus_audio, opus_first = cut_from_6_s("opus_stereo.opus", opus_rate)
        names = ("a.ogg", "b.ogg", "c.ogg", "d.opus", "notes.txt")
        paths = {name: os.path.join(folder, name) for name in names}
        for name, data in [("a.ogg", cut), ("b.ogg", read_bytes(fixture("stereo44.ogg"))), ("c.ogg", cut),
                           ("d.opus", opus_cut), ("notes.txt", b"not a sound file")]:
            with open(paths[name], "wb") as f:
                f.write(data)
        os.chmod(paths["c.ogg"], 0o444)
        self.addCleanup(os.chmod, paths["c.ogg"], 0o644)

        def choose(printed):
            printed("dump-end")
            focus_window(OPEN_FILES, printed)
            play_keys([("type", '"a.ogg" "b.ogg" "d.opus" "c.ogg"'), ("key", "Return")])

        # The files are fixed in the order chosen, the read-only one last: the one warning the
        # steps read is then the only one there can be, and the config dialog's OK comes after
        # the last file.
        run = run_with_input(["config", *steps("wait " + CONFIG, "select %d %d" % (TABS, STREAMING),
                                           "click %d" % FIX_SAVED_FILES, "wait " + OPEN_FILES, "dump",
                                           "wait Warning", "dump", "click %d" % OK, "wait-gone",
                                           "click %d" % OK, "wait-gone"), "--timeout", "60"], choose, cwd=folder)
        self.assertEqual(run.returncode, 0, report(run))
        chooser, warning = dumps(run)
        self.assertEqual(control(chooser, LOOK_IN)["text"], os.path.basename(folder), "the chooser opened elsewhere")
        # The file list's rows begin with the names (their other columns follow a tab).
        listed = sorted(text.split("\t")[0] for texts in chooser.items.values() for text in texts
                        if text.split("\t")[0] in names)
        self.assertEqual(listed, ["a.ogg", "b.ogg", "c.ogg", "d.opus"], chooser.items)
        self.assertEqual(warning.dialog["caption"], "Warning")
        text = control(warning, MESSAGE_TEXT)["text"]
        self.assertTrue(text.startswith("Unable to write to file:\r\n%s\r\n\r\n" % win_path(paths["c.ogg"])), text)

        self.assertEqual(read_bytes(paths["c.ogg"]), cut, "the read-only file changed")
        self.assertEqual(read_bytes(paths["b.ogg"]), read_bytes(fixture("stereo44.ogg")), "the whole file changed")
        assert_valid(self, paths["b.ogg"])
        # The cut file now starts near position zero: its length is the audio it holds.
        kept = audio[first:]
        _, report_text = ogginfo(paths["a.ogg"])
        length = playback_length(report_text)
        self.assertIsNotNone(length, report_text)
        self.assertGreaterEqual(length, (granule(kept[-1]) - granule(kept[0])) / rate - 0.001, report_text)
        self.assertLessEqual(length, (granule(kept[-1]) - granule(audio[first - 1])) / rate + 0.001, report_text)
        assert_valid(self, paths["a.ogg"])
        # The Opus file now starts with its pre-skip, as one encoded from its start does, its
        # first page ending where its packets end: its length is the audio it holds.
        pre_skip = int.from_bytes(opus_pages[0][27 + 1 + 10:27 + 1 + 12], "little")
        kept = opus_audio[opus_first:]
        code, report_text, opus_length = opusinfo(paths["d.opus"])
        self.assertEqual(code, 0, report_text)
        self.assertIsNone(re.search(r"(?i)\b(warning|error)", report_text), report_text)
        held = granule(kept[-1]) - granule(opus_audio[opus_first - 1]) - pre_skip
        self.assertAlmostEqual(opus_length, held / opus_rate, delta=0.001, msg=report_text)
        fixed = pages_of(read_bytes(paths["d.opus"]))
        self.assertEqual(granule(fixed[2]), granule(kept[0]) - granule(opus_audio[opus_first - 1]))
        assert_valid(self, paths["d.opus"])

    def test_the_folder_browser_with_real_keys(self):
        # A start folder with one subfolder, on the prefix's drive C: the browser reads every
        # folder on the way to the start, and on the Z: drive the way to a build tree may pass
        # through a folder of thousands (/tmp), which takes it longer to open than a test waits.
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(DLL), "wineprefix")
        drive_c = os.path.join(prefix, "drive_c")
        folder = tempfile.mkdtemp(prefix="config-browse-", dir=drive_c)
        self.addCleanup(shutil.rmtree, folder, True)
        start = os.path.join(folder, "A")
        os.makedirs(os.path.join(start, "B"))

        def on_c(path):
            return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")

        # Wine's browser finds the start folder by comparing item ids that hold the folders'
        # access times, and the first read of a folder changed since its last read changes its
        # access time: every folder on the way, read once already, is found.
        at = start
        while os.path.relpath(at, drive_c) != os.curdir:
            os.listdir(at)
            at = os.path.dirname(at)
        os.listdir(drive_c)

        def pick(printed):
            # Escape first: the browser's Cancel. Then the tree (before OK in the tab order),
            # Right opens A, Down goes to B, and Return is OK.
            printed("dump-end")
            focus_window(BROWSER, printed)
            xdotool("key", "Escape")
            printed("dump-end", 3)
            focus_window(BROWSER, printed)
            play_keys([("key", "shift+Tab"), ("key", "Right"), ("key", "Down"), ("key", "Return")])

        browse = ["click %d" % SAVE_FOLDER, "wait " + BROWSER, "dump", "wait-gone"]
        run = run_with_input(["config", *steps("wait " + CONFIG, "select %d %d" % (TABS, STREAMING), *browse, "dump",
                                           *browse, "dump", "click %d" % OK, "wait-gone"),
                          "--set", "dumpdir=" + on_c(start), "--dump-settings", "--step-wait", "20000",
                          "--timeout", "60"], pick)
        self.assertEqual(run.returncode, 0, report(run))
        browser, cancelled, _, picked = dumps(run)
        self.assertEqual(browser.dialog["caption"], BROWSER)
        self.assertEqual(control(browser, BROWSER_TITLE)["text"], "select output directory:")
        self.assertEqual(control(cancelled, SAVE_FOLDER)["text"], on_c(start))
        self.assertEqual(control(picked, SAVE_FOLDER)["text"], on_c(os.path.join(start, "B")))
        self.assertEqual(dumped(run)["dumpdir"], on_c(os.path.join(start, "B")))

    def test_the_font_chooser(self):
        run = configure("select %d %d" % (TABS, DISPLAY), "click %d" % CHOOSE_FONT, "wait Font", "dump",
                        "select %d 1" % FONT_FACES, "click %d" % OK, "wait-gone", "dump", "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        chooser, after = dumps(run)
        face = chooser.items[FONT_FACES][1]
        self.assertNotEqual(face, "MS Shell Dlg", "the chooser offers the default face")
        self.assertEqual(control(after, FONT_NAME)["text"], face)
        # The stored font is a LOGFONTA; its face name starts at byte 28 and takes 32 bytes.
        logfont = bytes.fromhex(dumped(run)["font"])
        self.assertEqual(len(logfont), 60)
        self.assertEqual(logfont[28:60].split(b"\0")[0].decode("ascii"), face)


class RealInput(unittest.TestCase):
    """A person with mouse and keyboard on the dialog as it opens (on Decoding): each row of the
    table reaches a field of another page in its own way, types, and ends with Return (the
    default button, OK) or Escape (Cancel)."""

    def test_clicks_and_keys(self):
        def streaming_tab(dump):
            # The tabs sit in a row across the top of the tab control; Streaming, the third,
            # takes the part a little left of its middle.
            left, top, right, _ = numbers(control(dump, TABS)["rect"])
            return client_point(dump, left + (right - left) * 45 // 100, top + 10)

        def in_field(control_id, across=0.5):
            return ("click", lambda dump: point_of(dump, control_id, across))

        clear = [("key", "End"), ("key", "BackSpace"), ("key", "BackSpace")]
        rows = [
            # Clicks on the tab and into the fields; the retries field takes three digits, the
            # fourth is refused. Clicked left of its middle: the up-down control covers its end.
            ("mouse, Return", [("click", streaming_tab), in_field(BUFFER_SIZE), *clear, ("type", "256"),
                               in_field(RETRIES, 0.3), *clear, ("type", "1000"), ("key", "Return")],
             {"http_bsize": "262144", "retries": "100"}),
            ("mouse, Escape", [("click", streaming_tab), in_field(BUFFER_SIZE), *clear, ("type", "256"),
                               ("key", "Escape")], {}),
            # A click gives the tabs the focus; Tab goes into the page shown, onto its first field
            # with the text selected, so that typing replaces it.
            ("tab, then Tab", [("click", streaming_tab), ("key", "Tab"), ("type", "32"), ("key", "Return")],
             {"http_bsize": "32768"}),
            # Ctrl+Tab shows the next page and moves the focus off the hidden one, onto the new
            # page's first field; Ctrl+Shift+Tab goes back, round to the last page.
            ("Ctrl+Tab", [("key", "ctrl+Tab"), ("key", "ctrl+Tab"), ("type", "512"), ("key", "Return")],
             {"http_bsize": "524288"}),
            ("Ctrl+Shift+Tab", [("key", "ctrl+shift+Tab"), ("key", "Down"), ("key", "Return")], {"mc6_dm": "1"}),
        ]
        for label, inputs, expected in rows:
            with self.subTest(label):
                def play(printed):
                    dump = dumps(types.SimpleNamespace(stdout=printed("dump-end")))[0]
                    window = focus_window(CONFIG, printed)
                    for kind, what in inputs:
                        if kind == "click":
                            click(window, what(dump))
                        else:
                            play_keys([(kind, what)])

                run = run_with_input(["config", *steps("wait " + CONFIG, "dump", "wait-gone"), "--step-wait", "30000",
                                  "--dump-settings", "--timeout", "60"], play)
                self.assertEqual(run.returncode, 0, report(run))
                self.assertEqual(dumped(run), dict(expected, version=VERSION))


class Pages(unittest.TestCase):
    """Each page as it shows, pictured for a person to look at, and whole within the tab."""

    @classmethod
    def setUpClass(cls):
        actions = []
        for page, name in [(DECODING, "decoding"), (DISPLAY, "display"), (STREAMING, "streaming"),
                           (MULTICHANNEL, "multichannel")]:
            actions += ["select %d %d" % (TABS, page), "dump", shot("config-" + name)]
        cls.shown = configure(*actions, "click %d" % CANCEL, "wait-gone")

    def test_each_page_shows_alone_and_is_pictured(self):
        self.assertEqual(self.shown.returncode, 0, report(self.shown))
        pictures = set()
        for page, dump in zip(PAGES, dumps(self.shown)):
            name = "config-" + ["decoding", "display", "streaming", "multichannel"][page]
            with self.subTest(page=name):
                self.assertEqual(visible_page(dump), page)
                assert_pictured(self, name)
                pictures.add(tuple(bytes(row) for row in read_png(os.path.join(SHOTS, name + ".png"))[2]))
        self.assertEqual(len(pictures), len(PAGES), "two pages look the same on the screen")

    def test_every_control_shows_whole_on_its_page(self):
        # The pages are sized to the tab's display area when the dialog opens; a control that
        # reaches past it is cut off where a person cannot see it.
        self.assertEqual(self.shown.returncode, 0, report(self.shown))
        dump = dumps(self.shown)[0]
        page = None
        for c in dump.controls:
            if c["depth"] == "2":
                page = numbers(c["rect"])
            elif c["depth"] == "3":
                left, top, right, bottom = numbers(c["rect"])
                with self.subTest(control=c["id"], text=c["text"]):
                    self.assertTrue(page[0] <= left and page[1] <= top and right <= page[2] and bottom <= page[3],
                                    "control %s at %s reaches past its page at %s" % (c["id"], c["rect"], page))


class AnsiMode(unittest.TestCase):
    def test_the_dialog_on_the_9x_platform(self):
        added = wine("reg", "add", APP_DEFAULTS, "/v", "Version", "/d", "win98", "/f")
        self.assertEqual(added.returncode, 0, added.stderr)
        self.addCleanup(wine, "reg", "delete", APP_DEFAULTS, "/f")
        run = configure("select %d %d" % (TABS, DISPLAY), "dump", "set %d Old style %%artist%% - %%title%%" % FORMAT,
                        "click %d" % OK, "wait-gone")
        self.assertEqual(run.returncode, 0, report(run))
        self.assertEqual(control(dumps(run)[0], NOTICE)["text"],
                         "You appear to be running a Windows 9x based OS, unicode features are disabled.")
        self.assertEqual(dumped(run), {"format": "Old style %artist% - %title%", "version": VERSION})


if __name__ == "__main__":
    unittest.main()
