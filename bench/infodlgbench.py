#!/usr/bin/env python3
"""The info dialog's opening time on a file whose comments hold a 5 MB picture, against the same
file without it.

The picture is a real one, a PNG of noise (which does not compress) of 1,300 x 1,300 pixels,
about 5 MB, so that the dialog decodes and draws it as it would a large scan of a sleeve. It is
written as a front cover (METADATA_BLOCK_PICTURE) into a copy of the build's picture_none.ogg by
`vorbiscomment`. Each round opens the dialog once on each file with `tarvoxhost infodlg`; the
time runs from the player's call to the moment the dialog stands on the screen with its picture
decoded and scaled (the host's "time" step after its "wait"), so that Wine's start-up is not
counted. The dialog must report the picture's pixel size, or
the run fails. Printed as `name: value` lines, the medians over the rounds:

    picture_bytes                 the image's size
    info_dialog_open_ms           the dialog on the file with the picture (target: under 500)
    plain_info_dialog_open_ms     the same on the file without it
    picture_extra_ms              the difference

    bench/infodlgbench.py [--build DIR] [--runs N]

It needs a display (scripts/bench.sh starts one). The exit status is 0 when every round opened
both dialogs and the picture showed, 1 otherwise, 2 for a bad command line."""
import argparse
import base64
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

from benchtools import add_build_argument, run_quietly, wine_path

INFO = "Ogg Vorbis info"
SIDE = 1300
VIEW = 1121  # the picture pane's view (res/resource.h)


def noise_png(side):
    """A valid RGB PNG of side x side pixels of noise, of about 3 * side^2 bytes."""
    rows = bytearray()
    noise = random.Random(1300)
    for _ in range(side):
        rows += b"\0" + noise.randbytes(3 * side)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def picture_block(image, side):
    """A front cover's picture block: type 3, image/png, a description, side x side at 24 bits."""
    mime, description = b"image/png", b"Front cover scan"
    return (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", len(description)) + description +
            struct.pack(">IIIII", side, side, 24, 0, len(image)) + image)


def covered_copy(plain, work):
    """A copy of plain with the picture added; (path, image bytes)."""
    image = noise_png(SIDE)
    path = os.path.join(work, "covered.ogg")
    shutil.copyfile(plain, path)
    comments = os.path.join(work, "picture.txt")
    with open(comments, "w", encoding="ascii") as f:
        f.write("METADATA_BLOCK_PICTURE=%s\n" % base64.b64encode(picture_block(image, SIDE)).decode("ascii"))
    subprocess.run(["vorbiscomment", "-a", "-R", "-c", comments, path], check=True, capture_output=True)
    return path, len(image)


def open_ms(build, path):
    """(ms from the call to the dialog standing, the view's text) of one opening."""
    cmd = [os.path.join(build, "wine-run.sh"), os.path.join(build, "tarvoxhost.exe"), "infodlg", wine_path(path),
           "--step", "wait " + INFO, "--step", "time", "--step", "dump", "--step", "close", "--step", "wait-gone",
           "--timeout", "60", "--dll", wine_path(os.path.join(build, "corvalen.dll"))]
    code, output = run_quietly(cmd)
    lines = output.splitlines()
    times = [line.split(": ", 1)[1] for line in lines if line.startswith("time_ms: ")]
    if code != 0 or len(times) != 1:
        raise RuntimeError("tarvoxhost infodlg failed (exit %d): %s" % (code, output.strip()[-2000:]))
    view = next((line for line in lines if line.startswith("control id=%d " % VIEW)), "")
    return int(times[0]), view


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_argument(parser)
    parser.add_argument("--runs", type=int, default=5, help="rounds (default 5)")
    args = parser.parse_args(argv)
    plain = os.path.join(args.build, "fixtures", "picture_none.ogg")
    if args.runs < 1 or not os.path.isfile(plain):
        parser.print_usage(sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="infodlgbench-", dir=args.build)
    try:
        covered, image_bytes = covered_copy(plain, work)
        with_picture, without = [], []
        for _ in range(args.runs):
            ms, view = open_ms(args.build, covered)
            if "%d x %d pixels" % (SIDE, SIDE) not in view:
                raise RuntimeError("the dialog did not show the picture: %r" % view)
            with_picture.append(ms)
            without.append(open_ms(args.build, plain)[0])
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print("infodlgbench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    picture_ms, plain_ms = statistics.median(with_picture), statistics.median(without)
    print("== the info dialog on a file with a 5 MB picture")
    print("picture_bytes: %d" % image_bytes)
    print("info_dialog_open_ms: %d (rounds: %s; target under 500)" % (picture_ms, ", ".join(map(str, with_picture))))
    print("plain_info_dialog_open_ms: %d (rounds: %s)" % (plain_ms, ", ".join(map(str, without))))
    print("picture_extra_ms: %d" % (picture_ms - plain_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
