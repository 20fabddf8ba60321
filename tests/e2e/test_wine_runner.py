"""The tests' Wine runner (winerun.py) on runs that end in ways the program cannot explain: a
Windows program ended from outside with status 1 (TerminateProcess from the build's end_process
tool), and the stand-in player stopped by Wine's loader before it ran, for want of a DLL. Each
must come with what Wine and the system can tell; a run that ends as the program ends carries
nothing of the kind, and Wine's own lines stay out of the program's stderr."""
import os
import subprocess
import unittest

from hostrun import DLL, HOST, HOST_STATUSES, WINE, run_windows, start_windows, win_path

END_PROCESS = os.environ["CORVALEN_END_PROCESS"]
# Wine's own editor: a window of its own, and not a word on either output.
EDITOR = "Untitled - Notepad"


class EndsExplained(unittest.TestCase):
    def test_a_program_ended_from_outside(self):
        editor = start_windows([WINE, "notepad"], stdin=subprocess.DEVNULL)
        try:
            ended = run_windows([WINE, END_PROCESS, EDITOR, "1", "120"], 180)
            self.assertEqual(ended.returncode, 0, ended.stdout + ended.stderr)
            editor.proc.wait(timeout=60)
        finally:
            if editor.proc.poll() is None:
                editor.proc.kill()
                editor.proc.wait()
        run = editor.finish()
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", ""),
                         "Wine gave the ended program another status or output")
        self.assertIsNotNone(run.diagnosis)
        text = run.diagnosis
        self.assertIn("notepad ended with status 1 after", text)
        self.assertIn("having written nothing", text)
        self.assertIn("ended from outside with code 1 (TerminateProcess", text)
        self.assertIn("0xC0000001 STATUS_UNSUCCESSFUL", text)
        # The server was there and stays (nothing asked it to go); the display is listed.
        self.assertRegex(text, r"the Wine server of \S+ is running: pid \d+")
        self.assertIn("windows on display %s:" % os.environ.get("DISPLAY", "(none)"), text)
        self.assertRegex(text, r"load average: [\d.]+ [\d.]+ [\d.]+")

    def test_the_player_stopped_by_the_loader(self):
        # The process-status library, which the player imports, turned off: Wine's loader ends
        # the process before the player's first line, with a status the player never uses.
        env = dict(os.environ, WINEDLLOVERRIDES="mscoree,mshtml=;psapi=d")
        run = run_windows([WINE, HOST, "dialogs-check", "--dll", win_path(DLL)], 180, statuses=HOST_STATUSES,
                          env=env)
        self.assertNotIn(run.returncode, HOST_STATUSES)
        self.assertEqual(run.returncode, 0xC0000135 & 0xFF, run.diagnosis)
        self.assertEqual((run.stdout, run.stderr), ("", ""), "the loader's lines reached the player's output")
        self.assertTrue(any("err:module:import_dll" in line and "psapi" in line.lower() for line in run.wine_lines),
                        run.wine_lines)
        text = run.diagnosis or ""
        self.assertIn("tarvoxhost.exe ended with status 53", text)
        self.assertIn("0xC0000135 STATUS_DLL_NOT_FOUND", text)
        self.assertIn("Wine named status 0xC0000135", text)
        self.assertIn("err:module:import_dll", text)

    def test_an_ordinary_end_carries_nothing(self):
        # Status 10 is the player's own (layout faults), said on its output; status 0 is the end
        # of a run that went well. Neither is explained, and no Wine line is in the stderr.
        faulty = run_windows([WINE, HOST, "dialogs-check", "--dll", win_path(HOST)], 180, statuses=HOST_STATUSES)
        self.assertEqual(faulty.returncode, 10, faulty.stdout + faulty.stderr)
        clean = run_windows([WINE, HOST, "dialogs-check", "--dll", win_path(DLL)], 180, statuses=HOST_STATUSES)
        self.assertEqual(clean.returncode, 0, clean.stdout + clean.stderr)
        for run in (faulty, clean):
            self.assertIsNone(run.diagnosis)
            self.assertFalse([line for line in run.stderr.splitlines() if ":err:" in line or ":warn:" in line])


if __name__ == "__main__":
    unittest.main()
