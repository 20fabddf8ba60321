"""Runs the stand-in player (tarvoxhost.exe) under Wine and reads what it produced.

The test runner sets CORVALEN_HOST, CORVALEN_DLL, CORVALEN_WINE (the build's wine-run.sh) and
CORVALEN_FIXTURES (the encoded fixtures of the build).

Both builds, x86_64 and i686, run these tests. Outputs that do not depend on timing (the PCM of a
fast play of a file, info and titles, rewritten and saved files, dialog dumps) are recorded per
test in the file CORVALEN_RECORD names, and scripts/test.sh compares the two builds' records
once both have run (tests/compare_records.py)."""
import array
import atexit
import glob
import hashlib
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

from winerun import declared_statuses, run_windows, start_windows, wine_prefix  # noqa: F401 (used by the tests)

HOST = os.environ["CORVALEN_HOST"]
DLL = os.environ["CORVALEN_DLL"]
WINE = os.environ["CORVALEN_WINE"]
FIXTURES = os.environ["CORVALEN_FIXTURES"]
# The exit statuses of the stand-in player, as its sources declare them (namespace exitcode):
# a run that ends with another is explained (see winerun.py).
HOST_STATUSES = declared_statuses(*glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                          "host", "*.h")))


def _own_temp_folder():
    """Every folder a test program makes with tempfile (work folders, server configurations, saved
    streams) goes into one of the program's own, removed when the program ends: a test run makes
    some thousands of them, which would otherwise fill the machine's /tmp run after run. With
    CORVALEN_KEEP_TEMP set, the folder stays for a look after a failure, and its name is printed."""
    folder = tempfile.mkdtemp(prefix="corvalen-tests-")
    # Servers that drop their privileges (tinyproxy, icecast2, nginx's workers) must still reach
    # the folders made for them in here.
    os.chmod(folder, 0o755)
    tempfile.tempdir = folder
    if os.environ.get("CORVALEN_KEEP_TEMP"):
        print(f"hostrun: the test files stay in {folder}", file=sys.stderr)
    else:
        atexit.register(shutil.rmtree, folder, ignore_errors=True)


_own_temp_folder()


def built_version():
    """The version the DLL under test was built with, as its texts show it ("1.2.9"): CMake writes
    it into generated/corvalen_version.h of the DLL's build tree."""
    with open(os.path.join(os.path.dirname(DLL), "generated", "corvalen_version.h"), encoding="utf-8") as f:
        return re.search(r'#define CORVALEN_VERSION_TEXT "([^"]+)"', f.read()).group(1)


# What differs from run to run in a recorded text without being the plug-in's doing, each kept up
# to the part that varies: a folder tempfile.mkdtemp made (the tests' prefix, then eight random
# characters), a port the test servers took on loopback, the date a build was made, and the time
# a file was changed as the system's open dialog lists it (a column of a dumped list view).
RUN_SPECIFIC = re.compile(r"((?:corvalen|config)-[A-Za-z0-9_.-]*?-)[a-z0-9_]{8}(?![A-Za-z0-9_])"
                          r"|((?:127\.0\.0\.1|localhost):)\d+"
                          r"|(Build date: +)[A-Z][a-z]{2} [ \d]\d \d{4}"
                          r"|(\\t)\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d [AP]M(?=\\t)")


class _Recorder:
    """Outputs of this run's tests, keyed by test and order within the test."""

    def __init__(self):
        self.path = os.environ.get("CORVALEN_RECORD")
        self.counts = {}

    @staticmethod
    def current_test():
        """The name of what is running: a test (with its subtest), a class's set-up, or else the
        test module that called."""
        module = None
        frame = inspect.currentframe()
        while frame is not None:
            local = frame.f_locals
            test, cls = local.get("self"), local.get("cls")
            if isinstance(test, unittest.TestCase):
                subtest = getattr(test, "_subtest", None)
                return test.id() + (" " + subtest._subDescription() if subtest is not None else "")
            if isinstance(cls, type) and issubclass(cls, unittest.TestCase):
                return f"{cls.__module__}.{cls.__qualname__} (class)"
            name = frame.f_globals.get("__name__", "")
            if module is None and name.startswith("test_"):
                module = name
            frame = frame.f_back
        return f"{module or 'unknown'} (module)"

    def record(self, label, data):
        if not self.path:
            return
        name = self.current_test()
        base = f"{name} {label}"
        n = self.counts.get(base, 0)
        self.counts[base] = n + 1
        key = f"{base} #{n}"
        if isinstance(data, str):
            data = RUN_SPECIFIC.sub(lambda m: next(g for g in m.groups() if g is not None) + "~",
                                    data.replace("\r\n", "\n")).encode("utf-8")
        item = {"key": key, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        if len(data) <= 4096:
            item["text"] = data.decode("utf-8", "replace")
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(item) + "\n")


_recorder = _Recorder()


def record(label, data):
    """Records a deterministic output (bytes or text) of the current test."""
    _recorder.record(label, data)


def record_file(label, path):
    """Records the bytes of a file the current test produced, as record() does."""
    with open(path, "rb") as f:
        _recorder.record(label, f.read())


def win_path(path):
    """The Windows name Wine gives a Unix path (through its Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fixture(name):
    return os.path.join(FIXTURES, name)


def tree_with_wine_wrapper(cases):
    """A folder that stands for this build tree, each entry a link to the tree's own, but for its
    Wine wrapper (wine-run.sh): the shell text `cases` (a `case` over the run's arguments) comes
    first, and every run it does not end goes on to the real wrapper. The benchmark drivers take
    a build tree and run every program through its wrapper, so that one run can fail on purpose."""
    tree = tempfile.mkdtemp(prefix="corvalen-tree-")
    real = os.path.dirname(os.path.abspath(HOST))
    for name in os.listdir(real):
        if name != "wine-run.sh":
            os.symlink(os.path.join(real, name), os.path.join(tree, name))
    wrapper = os.path.join(tree, "wine-run.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n{cases}\nexec "{WINE}" "$@"\n')
    os.chmod(wrapper, 0o700)
    return tree


class Run:
    def __init__(self, proc, events_path, workdir):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        # Wine's own lines of stderr, and the explanation of an end the host cannot explain
        # (see winerun.py); absent for a process that did not run through winerun.
        self.wine_lines = getattr(proc, "wine_lines", [])
        self.diagnosis = getattr(proc, "diagnosis", None)
        self.workdir = workdir
        self.events = []
        if events_path and os.path.exists(events_path):
            with open(events_path, encoding="utf-8", errors="replace") as f:
                self.events = [line.rstrip("\n").split(" ") for line in f if line.strip()]

    def named(self, name):
        """Events of one kind, each as its argument list (time and name dropped)."""
        return [e[2:] for e in self.events if len(e) > 1 and e[1] == name]

    def errors(self):
        return [" ".join(e[2:]) for e in self.events if len(e) > 1 and e[1] == "error"]


def run_host(*args, timeout=300, workdir=None):
    """Runs tarvoxhost with the given arguments. Paths in args that exist locally are passed on
    as Windows paths; `out=NAME` style is not used: give the flags as the host takes them."""
    workdir = workdir or tempfile.mkdtemp(prefix="corvalen-e2e-")
    events = os.path.join(workdir, "events.txt")
    cmd = [WINE, HOST, *args, "--dll", win_path(DLL)]
    if args and args[0] in ("play", "cycles"):
        cmd += ["--events", win_path(events)]
    run = Run(run_windows(cmd, timeout, statuses=HOST_STATUSES), events, workdir)
    if args and args[0] == "info":
        record("info", run.stdout)
    return run


def wine(*args, timeout=120):
    """Runs a program of Wine's own (reg, cmd) in the build's prefix: a WindowsRun (winerun.py)."""
    return run_windows([WINE, *args], timeout)


def dumped(run):
    """The "setting NAME=VALUE" lines that --dump-settings printed, as a dict."""
    values = {}
    for line in run.stdout.splitlines():
        if line.startswith("setting "):
            name, _, value = line[len("setting "):].partition("=")
            values[name] = value
    return values


def play(name_or_path, *options, timeout=300):
    """Plays a fixture (by name) or a path in fast mode; the output lands in run.workdir/out.wav."""
    workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
    path = name_or_path if os.path.isabs(name_or_path) else fixture(name_or_path)
    out = os.path.join(workdir, "out.wav")
    run = run_host("play", win_path(path), "--out", win_path(out), *options, timeout=timeout, workdir=workdir)
    run.out = out
    # A fast play of a file writes the same samples on every run; one stopped or steered by
    # the wall clock need not.
    timed = {"--at", "--stop-after", "--speed"} & set(options)
    if "--fast" in options and not timed:
        for path in wav_files(out):
            record_file(os.path.basename(path), path)
    return run


def wav_files(out):
    """The WAV files of one play: OUT.wav, then OUT-2.wav, ... for each reopen of the device."""
    stem, ext = os.path.splitext(out)
    files = [out] if os.path.exists(out) else []
    n = 2
    while os.path.exists(f"{stem}-{n}{ext}"):
        files.append(f"{stem}-{n}{ext}")
        n += 1
    return files


def read_wav(path):
    """(rate, channels, bits, samples as a flat list of ints) of a PCM WAV file."""
    with wave.open(path, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width == 1:
        samples = [b - 128 for b in raw]
    elif width == 2:
        a = array.array("h")
        a.frombytes(raw)
        if sys.byteorder != "little":
            a.byteswap()
        samples = a.tolist()
    elif width == 3:
        samples = [int.from_bytes(raw[i:i + 3], "little", signed=True) for i in range(0, len(raw), 3)]
    else:
        raise ValueError(f"unexpected sample width {width}")
    return rate, channels, width * 8, samples


def oggdec(path):
    """The reference decode of the Vorbis tools, as 16-bit PCM."""
    out = tempfile.mktemp(suffix=".wav", prefix="corvalen-ref-")
    subprocess.run(["oggdec", "-Q", "-b", "16", "-o", out, path], check=True)
    try:
        return read_wav(out)
    finally:
        os.unlink(out)
