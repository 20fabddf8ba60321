#!/usr/bin/env python3
"""The Opus benchmark against the reference decoder: one Opus file played to a WAV file by the
stand-in player through the plug-in (`tarvoxhost play --fast --out`), and by `opusdec` (at 48 kHz,
so that neither resamples), in the same run; each whole process's CPU time (user and system,
of the process and everything it waited for), the minimum over the rounds, since interference
from elsewhere only ever adds time. Ours includes Wine's start-up, which the figure
`wine_start_cpu_ms` (the stand-in player run with no work at all) shows apart.

The Opus file is made from a Vorbis file (--from, the music benchmark file of scripts/bench.sh)
by oggdec and opusenc at 128 kbit/s, once, beside it (same name, ".opus"). Printed as
`name: value` lines:

    opus_file                 the file played
    opus_audio_s              its length in seconds of audio (opusinfo's word is not needed:
                              the reference's WAV says it)
    ours_cpu_ms               the stand-in player's process playing the file to a WAV file
    wine_start_cpu_ms         the stand-in player's process with nothing to do
    opusdec_cpu_ms            opusdec decoding the file to a WAV file
    cpu_vs_opusdec_ratio      ours_cpu_ms / opusdec_cpu_ms (target: under 1.0)

    bench/opusbench.py [--build DIR] --from FILE.ogg [--runs N]
    bench/opusbench.py --from FILE.ogg --make-only   (makes the Opus file when missing, and ends)

The exit status is 0 when every run succeeded, 1 when one failed (nothing is printed over a
failure), 2 for a bad command line."""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import wave

from benchtools import add_build_argument, make_opus, wine_path


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def timed(cmd):
    """(exit status, CPU ms of the command and what it waited for)."""
    before = children_cpu_ms()
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode
    return code, children_cpu_ms() - before


def fail(why):
    print(f"opusbench: FAILED: {why}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_argument(parser)
    parser.add_argument("--from", dest="source", required=True, help="the Vorbis file to make the Opus file from")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--make-only", action="store_true", help="make the Opus file when missing, and end")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs takes a number from 1 up")

    try:
        opus = make_opus(args.source)
    except (OSError, subprocess.CalledProcessError) as error:
        fail(f"the Opus file could not be made: {error}")
    if args.make_only:
        return
    wine = os.path.join(args.build, "wine-run.sh")
    host = os.path.join(args.build, "tarvoxhost.exe")
    work = tempfile.mkdtemp(prefix="corvalen-opusbench-")
    ours_out = os.path.join(work, "ours.wav")
    ref_out = os.path.join(work, "opusdec.wav")
    ours, start, ref = [], [], []
    for _ in range(args.runs):
        code, ms = timed([wine, host, "play", wine_path(opus), "--out", wine_path(ours_out), "--fast", "--quiet"])
        if code != 0:
            fail(f"tarvoxhost play exited with {code}")
        ours.append(ms)
        # Usage text and exit: the cost of starting the player under Wine.
        _, ms = timed([wine, host])
        start.append(ms)
        code, ms = timed(["opusdec", "--quiet", "--rate", "48000", opus, ref_out])
        if code != 0:
            fail(f"opusdec exited with {code}")
        ref.append(ms)
    with wave.open(ref_out, "rb") as w:
        seconds = w.getnframes() / w.getframerate()
    with wave.open(ours_out, "rb") as w:
        if w.getnframes() != round(seconds * 48000):
            fail(f"the plug-in played {w.getnframes()} frames, opusdec {round(seconds * 48000)}")
    if min(ref) <= 0:
        fail("opusdec's CPU time was not measured")
    print(f"opus_file: {opus}")
    print(f"opus_audio_s: {seconds:.3f}")
    print(f"ours_cpu_ms: {min(ours):.1f}")
    print(f"wine_start_cpu_ms: {min(start):.1f}")
    print(f"opusdec_cpu_ms: {min(ref):.1f}")
    print(f"cpu_vs_opusdec_ratio: {min(ours) / min(ref):.3f}   target < 1.0 (Wine's start-up included)")
    for path in (ours_out, ref_out):
        os.unlink(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
