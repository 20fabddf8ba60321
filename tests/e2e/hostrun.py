"""Runs the stand-in player (tarvoxhost.exe) under Wine and reads what it produced.

The test runner sets CORVALEN_HOST, CORVALEN_DLL, CORVALEN_WINE (the build's wine-run.sh) and
CORVALEN_FIXTURES (the encoded fixtures of the build)."""
import array
import os
import re
import subprocess
import sys
import tempfile
import wave

HOST = os.environ["CORVALEN_HOST"]
DLL = os.environ["CORVALEN_DLL"]
WINE = os.environ["CORVALEN_WINE"]
FIXTURES = os.environ["CORVALEN_FIXTURES"]


def built_version():
    """The version the DLL under test was built with, as its texts show it ("1.2.9"): CMake writes
    it into generated/corvalen_version.h of the DLL's build tree."""
    with open(os.path.join(os.path.dirname(DLL), "generated", "corvalen_version.h"), encoding="utf-8") as f:
        return re.search(r'#define CORVALEN_VERSION_TEXT "([^"]+)"', f.read()).group(1)


def win_path(path):
    """The Windows name Wine gives a Unix path (through its Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fixture(name):
    return os.path.join(FIXTURES, name)


class Run:
    def __init__(self, proc, events_path, workdir):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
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
    for attempt in range(2):
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, errors="replace")
        # Status 1 is none of the host's own, and with no output and no event log the program
        # never ran: Wine, seen to fail so about once in a few hundred starts, with no word
        # why. That start is made again, once, and said on stderr; anything else is a result.
        never_ran = proc.returncode == 1 and not proc.stdout and not proc.stderr and not os.path.exists(events)
        if not never_ran or attempt == 1:
            break
        print("hostrun: Wine exited with 1 before the host ran; starting it again", file=sys.stderr)
    return Run(proc, events, workdir)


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
    return run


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
