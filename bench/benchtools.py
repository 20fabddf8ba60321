"""What the benchmark scripts share: Wine's names for paths, and running a command with its
output kept in a file."""
import os
import subprocess
import tempfile


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_quietly(cmd):
    """Runs cmd with its output in a file rather than a pipe: Wine's background processes inherit
    the handles, and a pipe would only end when they do. Returns (exit status, output)."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", "replace").replace("\r\n", "\n")
