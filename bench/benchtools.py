"""What the benchmark scripts share: the build tree they measure, the test bed's modules set up for
that tree, Wine's names for paths, and running a command with its output kept in a file."""
import importlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The x86_64 build of scripts/bench.sh: times taken under the i686 build's emulation would
# measure the emulator.
DEFAULT_BUILD = os.path.join(ROOT, "build", "x86_64")
E2E = os.path.join(ROOT, "tests", "e2e")


def add_build_argument(parser):
    parser.add_argument("--build", default=DEFAULT_BUILD,
                        help="the x86_64 build tree with tarvoxhost.exe, corvalen.dll, wine-run.sh and "
                             "fixtures/ (default build/x86_64)")


def test_environment(build):
    """The variables the end-to-end test modules read when they are imported, for the build tree
    `build`: what tests/CMakeLists.txt gives the tests of that tree, without the record of
    deterministic outputs, which is the test run's alone."""
    build = os.path.abspath(build)
    return {
        "CORVALEN_HOST": os.path.join(build, "tarvoxhost.exe"),
        "CORVALEN_DLL": os.path.join(build, "corvalen.dll"),
        "CORVALEN_WINE": os.path.join(build, "wine-run.sh"),
        "CORVALEN_FIXTURES": os.path.join(build, "fixtures"),
        "CORVALEN_TRUST_ROOT": os.path.join(build, "tests", "trust_root.exe"),
    }


def import_test_modules(build, *names):
    """Imports modules of tests/e2e (netbed, tlsbed, ...) for a benchmark of the build tree
    `build`, and returns them in the order named. Those modules read their build's programs and
    fixtures from the environment at import time; the tree the benchmark was told to measure is
    the one they get, whatever a caller's environment named before."""
    os.environ.update(test_environment(build))
    os.environ.pop("CORVALEN_RECORD", None)
    if E2E not in sys.path:
        sys.path.insert(0, E2E)
    return [importlib.import_module(name) for name in names]


def wine_path(path):
    """The Windows name Wine gives a Unix path, through the Z: drive that every prefix maps to
    the root of the file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_quietly(cmd):
    """Runs cmd with its output in a file rather than a pipe: Wine's background processes inherit
    the handles, and a pipe would only end when they do. Returns (exit status, output)."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


def make_opus(source):
    """The Ogg Vorbis file `source` encoded again as Opus at 128 kbit/s beside it (same name,
    ".opus"), once: decoded by oggdec, encoded by opusenc, and moved into place when complete."""
    target = os.path.splitext(source)[0] + ".opus"
    if os.path.exists(target):
        return target
    work = tempfile.mkdtemp(prefix="corvalen-opusbench-")
    wav = os.path.join(work, "in.wav")
    partial = os.path.join(work, os.path.basename(target))
    subprocess.run(["oggdec", "-Q", "-o", wav, source], check=True)
    subprocess.run(["opusenc", "--quiet", "--bitrate", "128", "--serial", "4242", wav, partial], check=True)
    os.replace(partial, target)
    os.unlink(wav)
    os.rmdir(work)
    return target
