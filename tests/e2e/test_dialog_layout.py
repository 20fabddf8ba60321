"""The layout check over every dialog template of a DLL (tarvoxhost dialogs-check): the system's
dialog manager creates each template in the wide and in the ANSI form, and the check reports
controls outside the client area, overlapping controls, texts wider than their controls, button
labels whose letters the drawing of a disabled control cuts off, and ids used twice. The plug-in's
own dialogs must be clean; the templates of dialog_layout_faults.rc (built into the DLL that
CORVALEN_LAYOUT_FAULTS names) must give exactly their faults."""
import os
import re
import unittest

from hostrun import DLL, HOST, HOST_STATUSES, WINE, run_windows, win_path

FAULTS_DLL = os.environ["CORVALEN_LAYOUT_FAULTS"]
MODES = ("wide", "ANSI")
# The plug-in's templates (res/resource.h): the configuration frame and its four pages, the value
# editor, the info dialog and its two tag pages, the About box, the ReplayGain scan's progress and
# results, and the picture details. A template added later is checked without a change here.
PLUGIN_DIALOGS = ("101", "103", "105", "106", "107", "108", "109", "110", "111", "112", "113", "114", "115")

SUMMARY = re.compile(r"^dialog (\S+) (wide|ANSI): (\d+) controls?, font (.+), (clean|1 fault|\d+ faults)$")
FAULT = re.compile(r"^dialog (\S+) (wide|ANSI): control (-?\d+) (.+)$")

# The faults of dialog_layout_faults.rc: dialog, control, and what its line says.
EXPECTED_FAULTS = [
    ("201", 20, r"outside the dialog's client area: control \d+,\d+ \d+x\d+ px, client 0,0 \d+x\d+ px$"),
    ("201", 21, r"outside the dialog's client area"),
    ("202", 31, r": overlaps control 30 Edit: "),
    ("202", 33, r": overlaps control 32 Static \"Below\": "),
    ("203", 41, r": straddles the frame of group box 40: "),
    ("203", 42, r": covers the caption of group box 40: "),
    ("204", 50, r": text is \d+ px wide, the control has room for \d+ px \(40 dlu wide, \d+ dlu needed\)$"),
    ("204", 51, r": text needs \d+x\d+ px wrapped, the control has room for \d+x\d+ px$"),
    ("204", 52, r"\(push button\) \"Apply every change\": text is \d+ px wide"),
    ("204", 53, r"\(check box\) \"A check box with a long label\": text is \d+ px wide"),
    ("204", 54, r"\(group box\) \"A caption much longer than its box\": text is \d+ px wide"),
    ("204", 55, r": text is \d+ px high, the control has room for \d+ px$"),
    ("205", 60, r": id 60 is taken by an earlier control 60 Edit$"),
    ("206", 70, r"outside the dialog's client area"),
    ("207", 80, r"\(check box\) \"Turn off\": text is cut off while the control is disabled: the system draws a "
                r"disabled label only as large as its text, \d+x\d+ px whatever the control's size, and the letters "
                r"reach \d+ px past its right edge$"),
    ("207", 81, r"\(push button\) \"Proof\": text is cut off while the control is disabled: .* past its right edge$"),
]


def run_check(dll):
    return run_windows([WINE, HOST, "dialogs-check", "--dll", win_path(dll)], 300, statuses=HOST_STATUSES)


def summaries(stdout):
    """{(dialog, mode): (controls, verdict)} from the summary lines."""
    found = {}
    for line in stdout.splitlines():
        m = SUMMARY.match(line)
        if m:
            found[(m.group(1), m.group(2))] = (int(m.group(3)), m.group(5))
    return found


def fault_lines(stdout):
    return [line for line in stdout.splitlines() if FAULT.match(line)]


class DialogLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plugin = run_check(DLL)
        cls.seeded = run_check(FAULTS_DLL)

    def test_the_plugin_dialogs_are_clean_in_both_modes(self):
        run = self.plugin
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(fault_lines(run.stdout), [])
        found = summaries(run.stdout)
        for dialog in PLUGIN_DIALOGS:
            for mode in MODES:
                with self.subTest(dialog=dialog, mode=mode):
                    self.assertIn((dialog, mode), found, run.stdout)
                    self.assertEqual(found[(dialog, mode)][1], "clean")
        self.assertRegex(run.stdout.splitlines()[-1], r"^dialogs-check: \d+ dialogs, 0 faults$")

    def test_the_seeded_faults_are_reported_once_in_each_mode_and_nothing_else(self):
        run = self.seeded
        self.assertEqual(run.returncode, 10, run.stdout + run.stderr)
        lines = fault_lines(run.stdout)
        for mode in MODES:
            for dialog, control, says in EXPECTED_FAULTS:
                with self.subTest(mode=mode, dialog=dialog, control=control):
                    prefix = f"dialog {dialog} {mode}: control {control} "
                    matching = [line for line in lines if line.startswith(prefix) and re.search(says, line)]
                    self.assertEqual(len(matching), 1, run.stdout)
        self.assertEqual(len(lines), len(EXPECTED_FAULTS) * len(MODES), run.stdout)
        self.assertRegex(run.stdout.splitlines()[-1], rf"^dialogs-check: 8 dialogs, {len(lines)} faults$")

    def test_what_the_check_accepts_is_clean(self):
        # The combo box counts once: its own edit is its child, not the dialog's.
        run = self.seeded
        found = summaries(run.stdout)
        for mode in MODES:
            with self.subTest(mode=mode):
                self.assertEqual(found.get(("200", mode)), (12, "clean"), run.stdout)

    def test_refusals(self):
        cases = [
            # (arguments after the command, exit status, what the output says)
            (["--dll", win_path(HOST)], 10, r"holds no dialog template"),
            (["--dll", win_path(os.path.join(os.path.dirname(DLL), "missing.dll"))], 3, r"cannot load .* as data"),
            (["--dll", win_path(DLL), "--fast"], 2, r"dialogs-check takes only --dll PATH"),
        ]
        for args, status, says in cases:
            with self.subTest(args=args):
                run = run_windows([WINE, HOST, "dialogs-check", *args], 300, statuses=HOST_STATUSES)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertRegex(run.stdout + run.stderr, says)


if __name__ == "__main__":
    unittest.main()
