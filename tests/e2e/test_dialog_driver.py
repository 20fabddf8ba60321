"""The stand-in player's dialog driver, proved on the host's own probe dialog (tarvoxhost
dlgprobe): steps drive it by messages (set, click, select, dblclick, check, focus, expect), dump
what it shows and take a screenshot, in a modeless and in a modal dialog whose own loop runs the
steps; real keys typed on the virtual display with xdotool reach a modeless dialog through the
host's message loop (Tab, Enter, Escape); a failed step or the time limit ends the run with its
exit status and a reason, also with windows open; and the record's dialog slots are called as the
player calls them."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import types
import unittest
import zlib

from hostrun import DLL, HOST, HOST_STATUSES, WINE, Run, fixture, record, run_windows, start_windows, win_path

PROBE = "Driver probe"
# The host's exit statuses that these runs can end with.
EXIT_OK, EXIT_USAGE, EXIT_TIMEOUT, EXIT_FAILURE = 0, 2, 7, 8


def scratch():
    return tempfile.mkdtemp(prefix="corvalen-dialogs-")


def command(*args):
    return [WINE, HOST, *args, "--dll", win_path(DLL)]


def environment():
    # Wine reads the command line in the locale's character set; the control texts need UTF-8.
    return dict(os.environ, LC_ALL="C.UTF-8")


def steps(*actions):
    """The host's --step options for the actions, in order."""
    args = []
    for action in actions:
        args += ["--step", action]
    return args


def report(run):
    """What a failed run said, for an assertion's message, with the explanation of an end the
    host cannot explain (see winerun.py)."""
    text = "exit %d\nstdout:\n%s\nstderr:\n%s" % (run.returncode, run.stdout[-4000:], run.stderr[-2000:])
    return text + ("\n" + run.diagnosis if getattr(run, "diagnosis", None) else "")


def host(*args):
    """tarvoxhost ARGS, its output kept in files (see winerun.py)."""
    return Run(run_windows(command(*args), 180, statuses=HOST_STATUSES, env=environment(), universal=False),
               None, None)


def probe_lines(run):
    return [line[len("probe: "):] for line in run.stdout.splitlines() if line.startswith("probe: ")]


def value_of(run, name):
    """The value of the first "name: value" line."""
    return next(line.split(": ", 1)[1] for line in run.stdout.splitlines() if line.startswith(name + ": "))


# ---------------------------------------------------------------------------------------------
# What the dump step prints.

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
ESCAPE = re.compile(r'\\(x[0-9A-F]{2}|.)')


def unquoted(value):
    if not value.startswith('"'):
        return value
    simple = {'"': '"', "\\": "\\", "n": "\n", "r": "\r", "t": "\t"}
    return ESCAPE.sub(lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else simple[m.group(1)],
                      value[1:-1])


def fields(line):
    return {name: unquoted(value) for name, value in FIELD.findall(line)}


def dumps(run, timed=False):
    """Every dump of the run: the dialog's fields, its controls in order, their items by id.
    What the dumps printed is recorded, since both builds must show the same, unless they are
    `timed`: they show what the moment of the dump decides (a spinning logo's speed)."""
    result = []
    lines = [line for line in run.stdout.splitlines() if line.split(" ", 1)[0] in ("dialog", "control", "item")]
    if not timed:
        record("dialog dumps", "\n".join(lines))
    for line in lines:
        kind = line.split(" ", 1)[0]
        if kind == "dialog":
            result.append(types.SimpleNamespace(dialog=fields(line), controls=[], items={}))
        elif kind == "control":
            result[-1].controls.append(fields(line))
        elif kind == "item":
            item = fields(line)
            result[-1].items.setdefault(int(item["id"]), []).append(item["text"])
    return result


def control(dump, control_id):
    return next(c for c in dump.controls if int(c["id"]) == control_id)


def numbers(text):
    return [int(n) for n in text.split(",")]


# ---------------------------------------------------------------------------------------------
# A PNG file read back with nothing but zlib.

def read_png(path):
    """(width, height, rows of RGB bytes); every chunk's CRC and the zlib data's Adler-32 are
    checked on the way."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    at, header, compressed = 8, None, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad CRC of chunk %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        at += 12 + length
    width, height, bits, colour, _, _, interlace = header
    assert (bits, colour, interlace) == (8, 2, 0), "not 8-bit RGB without interlacing"
    raw = zlib.decompress(compressed)
    stride = width * 3 + 1
    assert len(raw) == stride * height
    assert all(raw[y * stride] == 0 for y in range(height)), "a row with a filter the writer does not use"
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


# ---------------------------------------------------------------------------------------------
# Real keys on the virtual display.

def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


def find_x_window(name, seconds=30, running=lambda: True):
    """The X window of the top-level window captioned name, once it is mapped; None when it is
    not within the seconds, or once running() says the program that should show it has ended."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = xdotool("search", "--onlyvisible", "--name", "^%s$" % name).stdout.split()
        if found:
            return found[0]
        if not running():
            return None
        time.sleep(0.2)
    return None


def play_keys(keys):
    """Keys as a person plays them on the focused window: ("type", TEXT) or ("key", NAME)."""
    for kind, text in keys:
        if kind == "type":
            xdotool("type", "--delay", "40", text)
        else:
            xdotool("key", text)


def run_with_input(args, act, cwd=None):
    """Runs tarvoxhost ARGS in the background while act(printed) plays a person's input.
    printed(text, times=1) waits until the host's output holds text that often (a dump step
    prints "dump-end" once the steps before it have run) and returns the output so far, so that
    the input comes when the steps have made the dialog ready for it. Returns the run when the
    host has ended (it is killed when it still runs 60 s after the input)."""
    program = start_windows(command(*args), statuses=HOST_STATUSES, env=environment(), cwd=cwd)
    proc = program.proc
    so_far = program.stdout_so_far

    def report():
        """The host's state and the end of what it printed, for a failure's message."""
        state = "still running" if proc.poll() is None else "ended with %s" % proc.returncode
        return "the host %s; it printed:\n%s\n%s" % (state, so_far()[-3000:], program.stderr_so_far()[-2000:])

    def printed(text, times=1):
        deadline = time.monotonic() + 30
        while True:
            output = so_far()
            if output.count(text) >= times:
                return output
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the host never printed %r: %s" % (text, report()))
            time.sleep(0.1)

    printed.running = lambda: proc.poll() is None
    printed.report = report

    try:
        act(printed)
        proc.wait(timeout=60)
    except BaseException:
        killed = proc.poll() is None
        if killed:
            proc.kill()
            proc.wait()
        # An end of the host's own is explained on stderr before the failure goes on.
        program.finish(universal=False, explain=not killed)
        raise
    return Run(program.finish(universal=False), None, None)


def focus_window(caption, printed=None):
    """Gives the X input focus to the window captioned caption, once it shows, and returns it.
    Without a window manager the X input focus stays where the server put it (the root, so keys
    go to whatever is under the pointer): the window is given the focus itself, and Wine then
    makes the dialog active a moment later. With the printed of run_with_input, the wait lasts
    as long as the host runs (a slow start under emulation is no failure), and a failure says
    what the host printed."""
    if printed is None:
        window = find_x_window(caption)
    else:
        window = find_x_window(caption, 120, printed.running)
    if window is None:
        shown = xdotool("search", "--onlyvisible", "--name", ".").stdout.split()
        names = [xdotool("getwindowname", w).stdout.strip() for w in shown[:20]]
        raise AssertionError("the window %r never appeared on the display (windows shown: %r)%s" % (
            caption, names, "; " + printed.report() if printed else ""))
    xdotool("windowfocus", "--sync", window)
    time.sleep(0.3)
    return window


def host_with_input(args, caption, act):
    """Runs tarvoxhost ARGS in the background; once its window captioned `caption` shows, gives
    it the X input focus and calls act(window) to play a person's input on it. Returns the run
    when the host has ended (it is killed after 60 s)."""
    return run_with_input(args, lambda printed: act(focus_window(caption, printed)))


def typed_into_probe(*keys):
    """Shows the modeless probe and plays keys on it as a person would: ("type", TEXT) or
    ("key", NAME). The host ends once the probe has closed, or fails the run when it is still
    open after 15 s."""
    return host_with_input(["dlgprobe", "--step", "wait " + PROBE, "--step", "wait-gone", "--step-wait", "15000",
                            "--timeout", "40"], PROBE, lambda window: play_keys(keys))


# ---------------------------------------------------------------------------------------------

class ByMessages(unittest.TestCase):
    def test_steps_drive_a_modeless_dialog(self):
        folder = scratch()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shot = os.path.join(folder, "probe.png")
        name = 'Gr\u00fc\u00dfe "\u6b4c" \\ end'
        run = host("dlgprobe",
                   "--step", "wait Driver", "--step", "dump",
                   "--step", "set 101 " + name.replace("\\", "\\\\"),
                   "--step", "expect 101 " + name.replace("\\", "\\\\"),
                   "--step", "set 102 one\\r\\ntwo",
                   "--step", "select 103 1", "--step", "dblclick 103 2",
                   "--step", "select 104 2", "--step", "set 104 purple",
                   # The second check finds the box checked already and clicks nothing.
                   "--step", "check 105 1", "--step", "check 105 1",
                   "--step", "shot " + win_path(shot), "--step", "dump",
                   "--step", "click 1", "--step", "wait-gone", "--timeout", "60")
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        self.assertEqual(probe_lines(run), [
            "shown modeless",
            'EN_CHANGE 101 "Gr\u00fc\u00dfe \\"\u6b4c\\" \\\\ end"',
            'EN_CHANGE 102 "one\\r\\ntwo"',
            "LBN_SELCHANGE 103 index=1",
            "LBN_SELCHANGE 103 index=2",
            'LBN_DBLCLK 103 index=2 "gamma"',
            "CBN_SELCHANGE 104 index=2",
            'CBN_EDITCHANGE 104 "purple"',
            "BN_CLICKED 105 checked=1",
            "OK",
            'final 101 "Gr\u00fc\u00dfe \\"\u6b4c\\" \\\\ end"',
            'final 102 "one\\r\\ntwo"',
            "final 103 index=2",
            'final 104 "purple"',
            "final 105 checked=1",
            "destroyed",
        ])

        before, after = dumps(run)
        self.assertEqual(before.dialog["caption"], PROBE)
        self.assertEqual(before.dialog["class"], "#32770")
        width, height = numbers(before.dialog["client"])
        self.assertEqual([int(c["id"]) for c in before.controls if int(c["id"]) != 0xFFFF],
                         [101, 102, 103, 104, 105, 1, 2])
        for c in before.controls:
            left, top, right, bottom = numbers(c["rect"])
            self.assertTrue(0 <= left < right <= width and 0 <= top < bottom <= height, c)
            self.assertEqual((c["visible"], c["enabled"], c["depth"]), ("1", "1", "1"), c)
        self.assertEqual(before.items, {103: ["alpha", "beta", "gamma"], 104: ["red", "green", "blue"]})
        self.assertEqual(control(before, 101)["focused"], "1")
        self.assertEqual([control(before, i)["class"] for i in (101, 102, 103, 104, 105)],
                         ["Edit", "Edit", "ListBox", "ComboBox", "Button"])
        self.assertEqual(control(after, 101)["text"], name)
        self.assertEqual(control(after, 102)["text"], "one\r\ntwo")
        self.assertEqual((control(after, 103)["selected"], control(after, 104)["selected"]), ("2", "2"))
        self.assertEqual(control(after, 104)["text"], "purple")
        self.assertEqual(control(after, 105)["checked"], "1")

        # The screenshot is the window's rectangle and shows the dialog, not a flat or black area.
        png_width, png_height, rows = read_png(shot)
        self.assertEqual([png_width, png_height], numbers(after.dialog["window"]))
        self.assertEqual(value_of(run, "shot"), "%dx%d %s" % (png_width, png_height, win_path(shot)))
        pixels = {bytes(row[x:x + 3]) for row in rows for x in range(0, len(row), 3)}
        self.assertGreater(len(pixels), 3, "the screenshot is nearly one colour")
        lit = sum(1 for row in rows for x in range(0, len(row), 3) if row[x:x + 3] != b"\0\0\0")
        self.assertGreater(lit, png_width * png_height // 2, "the screenshot is mostly black")

    def test_steps_run_inside_a_modal_loop_and_quit_ends_it(self):
        run = host("dlgprobe", "--modal",
                   "--step", "wait Driver probe", "--step", "print-rect",
                   "--step", "sizing bottomright 100 100 110 110",
                   "--step", "sizing topleft 100 100 110 110",
                   "--step", "resize 600 420", "--step", "move 15 25", "--step", "print-rect",
                   "--step", "focus 102", "--step", "dump",
                   # Leaves the modal dialog open: its loop ends on the quit and passes it on.
                   "--step", "quit", "--timeout", "60")
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        rects = [numbers(line.split(": ", 1)[1]) for line in run.stdout.splitlines()
                 if line.startswith(("window_rect: ", "sizing_rect: "))]
        opened, grown_down, grown_up, moved = rects
        width, height = opened[2] - opened[0], opened[3] - opened[1]
        # The probe keeps at least the size it opened with, growing from the edge held.
        self.assertEqual(grown_down, [100, 100, 100 + width, 100 + height])
        self.assertEqual(grown_up, [110 - width, 110 - height, 110, 110])
        self.assertEqual(moved, [15, 25, 615, 445])
        (dump,) = dumps(run)
        self.assertEqual(control(dump, 102)["focused"], "1")
        self.assertEqual(control(dump, 101)["focused"], "0")
        self.assertEqual(probe_lines(run)[0], "shown modal")
        self.assertIn("probe_result: ", run.stdout)

    def test_failures_end_the_run_with_a_reason(self):
        cases = [
            ("a wait that never comes", ["--step", "wait Nothing", "--step-wait", "300"], EXIT_FAILURE,
             'step 1 "wait Nothing": no visible window whose caption starts with "Nothing" within 300 ms'),
            ("a text that differs", ["--step", "wait Driver probe", "--step", "expect 101 x"], EXIT_FAILURE,
             'step 2 "expect 101 x": control 101 holds "", not "x"'),
            ("a control that is not there", ["--step", "wait Driver probe", "--step", "click 999"], EXIT_FAILURE,
             'step 2 "click 999": no control with id 999 in "Driver probe"'),
            ("the time limit with the dialog open", ["--step", "wait Driver probe", "--timeout", "3"], EXIT_TIMEOUT,
             "timeout after 3 s"),
            ("a step without its arguments", ["--step", "select 103"], EXIT_USAGE, "bad value for --step: select 103"),
        ]
        for label, args, status, reason in cases:
            with self.subTest(label):
                run = host("dlgprobe", *args)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(reason, run.stderr)


class ByKeyboard(unittest.TestCase):
    """The keys of a person at the keyboard, on the modeless probe, whose keyboard navigation
    only the host's own loop can do."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("xdotool") is None:
            raise AssertionError("xdotool is missing: scripts/setup-machine.sh installs it")

    def test_typing_tab_and_enter(self):
        run = typed_into_probe(("type", "hi there"), ("key", "Tab"), ("type", "notes"),
                               ("key", "shift+Tab"), ("key", "Return"))
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        lines = probe_lines(run)
        self.assertEqual([line for line in lines if line.startswith("EN_CHANGE 101 ")][-1], 'EN_CHANGE 101 "hi there"')
        self.assertEqual([line for line in lines if line.startswith("EN_CHANGE 102 ")][-1], 'EN_CHANGE 102 "notes"')
        self.assertEqual(lines[lines.index("OK"):lines.index("OK") + 3],
                         ["OK", 'final 101 "hi there"', 'final 102 "notes"'])

    def test_escape_cancels(self):
        run = typed_into_probe(("type", "abc"), ("key", "Escape"))
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        self.assertEqual(probe_lines(run), ["shown modeless", 'EN_CHANGE 101 "a"', 'EN_CHANGE 101 "ab"',
                                            'EN_CHANGE 101 "abc"', "CANCEL", "destroyed"])


class PluginDialogs(unittest.TestCase):
    """The record's dialog slots, called as the player calls them. Whatever the dialogs are
    (modal, modeless or none yet), a quit ends the run, and each call reports its return."""

    def test_config_then_an_info_dialog_from_a_step(self):
        song = win_path(fixture("stereo44.ogg"))
        run = host("config", "--step", "infodlg " + song, "--step", "quit", "--timeout", "60")
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        self.assertEqual(run.stdout.count("config: returned"), 1)
        self.assertRegex(run.stdout, r"(?m)^infodlg_result: [01]$")

    def test_about(self):
        run = host("about", "--step", "quit", "--timeout", "60")
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        self.assertEqual(run.stdout.count("about: returned"), 1)

    def test_info_dialog_of_the_playing_item(self):
        # In real time, so that the end of the stream cannot come before the first tick; the
        # stop runs on the tick after the dialog's call was made.
        run = host("play", win_path(fixture("stereo44.ogg")), "--quiet", "--at", "0:infodlg", "--at", "0:stop",
                   "--timeout", "60")
        self.assertEqual(run.returncode, EXIT_OK, run.stderr)
        self.assertEqual(len(re.findall(r"(?m)^infodlg_result: [01]$", run.stdout)), 1, run.stdout)


if __name__ == "__main__":
    unittest.main()
