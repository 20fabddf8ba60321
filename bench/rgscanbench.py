#!/usr/bin/env python3
"""The ReplayGain scan benchmark: an album of ten three-minute files scanned by the plug-in
(`tarvoxhost rgscan --album`) and by `loudgain -a`, in the same run, and what the scan costs
against a bare decode of the same audio.

The album (build/x86_64/fixtures/rgbench-album/: the benchmark's music signal, stereo 44.1 kHz,
three minutes a file, each file its own serial number) is encoded by tools/makefixtures the first
time and kept; `--files N --seconds S` make and keep an album of N files of S seconds instead
(rgbench-album-NxSs/ beside it), as the short form of scripts/bench.sh does. Each round runs
both scanners over the album, ours first, then our scan of the first file alone and a bare
decode of it (`tarvoxhost bench` with --decode-runs plays); the figures are the minima over the
rounds, since interference from elsewhere only ever adds time. Printed as `name: value` lines:

    album_audio_s                   the album's length in seconds of audio
    rgscan_wall_ms                  our whole command's wall time, Wine's start-up included
    rgscan_call_wall_ms             the plug-in's call alone, timed inside the player's process
    loudgain_wall_ms                loudgain's wall time
    rgscan_vs_loudgain_speedup      loudgain_wall_ms / rgscan_wall_ms (target: 1.5 or more)
    rgscan_cpu_ms_per_file          CPU time of every thread of the album's call, per file (the
                                    two workers share the cores' caches and memory)
    rgscan_one_file_cpu_ms          CPU time of every thread of a scan of the first file alone
    bare_decode_cpu_ms_per_file     the stand-in player's bare ov_read_float loop over that file
    rgscan_cpu_vs_decode_ratio      the two above (target: 1.3 or less): what measuring adds to
                                    decoding, both on one core

    bench/rgscanbench.py [--build DIR] [--runs N] [--files N] [--seconds S] [--decode-runs N]

The exit status is 0 when every run succeeded, 1 when one failed (nothing is printed over a
failure), 2 for a bad command line."""
import argparse
import os
import re
import sys
import time

from benchtools import add_build_argument, run_quietly, wine_path

FILES = 10
SECONDS = 180


def album(build, files, seconds):
    """The album's files, made once in a folder that is moved into place when complete."""
    name = "rgbench-album" if (files, seconds) == (FILES, SECONDS) else "rgbench-album-%dx%ds" % (files, seconds)
    folder = os.path.join(build, "fixtures", name)
    if os.path.isdir(folder):
        return sorted(os.path.join(folder, name) for name in os.listdir(folder))
    partial = folder + ".partial"
    os.makedirs(partial, exist_ok=True)
    print("making %s (%d files of %d s, once)" % (folder, files, seconds), flush=True)
    for i in range(1, files + 1):
        made = os.path.join(partial, "track%02d.ogg" % i)
        if os.path.exists(made):
            continue
        code, output = run_quietly([os.path.join(build, "wine-run.sh"), os.path.join(build, "tools", "makefixtures.exe"),
                                    "--one", wine_path(made + ".part"), "--seconds", str(seconds), "--rate", "44100",
                                    "--channels", "2", "--signal", "music"])
        if code != 0:
            raise RuntimeError("makefixtures failed: " + output.strip())
        os.replace(made + ".part", made)
    os.replace(partial, folder)
    return sorted(os.path.join(folder, name) for name in os.listdir(folder))


def figure(output, name):
    match = re.search(r"^%s: (-?[0-9.]+)" % re.escape(name), output, re.M)
    if match is None:
        raise RuntimeError("no %s in:\n%s" % (name, output[-2000:]))
    return float(match.group(1))


def ours(build, files):
    """(whole command ms, call ms, call CPU ms) of one scan: an album scan of several files, a
    track scan of one."""
    album = ["--album"] if len(files) > 1 else []
    cmd = [os.path.join(build, "wine-run.sh"), os.path.join(build, "tarvoxhost.exe"), "rgscan", *album, "--times",
           *[wine_path(f) for f in files]]
    start = time.monotonic()
    code, output = run_quietly(cmd)
    wall = (time.monotonic() - start) * 1000
    if code != 0 or output.count("\tmeasured") != len(files) + len(album):
        raise RuntimeError("rgscan failed (exit %d):\n%s" % (code, output[-2000:]))
    return wall, figure(output, "scan_wall_ms"), figure(output, "scan_cpu_ms")


def loudgain(files):
    start = time.monotonic()
    code, output = run_quietly(["loudgain", "-q", "-a", "-O", *files])
    wall = (time.monotonic() - start) * 1000
    if code != 0 or "Album" not in output:
        raise RuntimeError("loudgain failed (exit %d):\n%s" % (code, output[-2000:]))
    return wall


def bare_decode_ms(build, path, runs):
    """The bare ov_read_float loop's CPU time over one file, from the stand-in player's bench."""
    code, output = run_quietly([os.path.join(build, "wine-run.sh"), os.path.join(build, "tarvoxhost.exe"), "bench",
                                wine_path(path), "--runs", str(runs)])
    if code != 0:
        raise RuntimeError("bench failed (exit %d):\n%s" % (code, output[-2000:]))
    return figure(output, "bare_cpu_ms_min")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_argument(parser)
    parser.add_argument("--runs", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--files", type=int, default=FILES, help="files of the album (default %d)" % FILES)
    parser.add_argument("--seconds", type=int, default=SECONDS, help="seconds of each file (default %d)" % SECONDS)
    parser.add_argument("--decode-runs", type=int, default=3,
                        help="plays of the bare decode's benchmark in each round (default 3)")
    args = parser.parse_args()
    if min(args.runs, args.seconds, args.decode_runs) < 1 or args.files < 2:
        parser.error("--runs, --seconds and --decode-runs must be 1 or more, --files 2 or more")
    try:
        files = album(args.build, args.files, args.seconds)
        rounds = []
        for i in range(args.runs):
            wall, call, cpu = ours(args.build, files)
            theirs = loudgain(files)
            one = ours(args.build, files[:1])[2]
            bare = bare_decode_ms(args.build, files[0], args.decode_runs)
            print("run %d/%d: rgscan_wall_ms=%.0f loudgain_wall_ms=%.0f rgscan_one_file_cpu_ms=%.0f bare_decode_cpu_ms=%.0f"
                  % (i + 1, args.runs, wall, theirs, one, bare), flush=True)
            rounds.append((wall, call, cpu, theirs, one, bare))
    except (RuntimeError, OSError) as error:
        print("rgscanbench: FAILED: %s" % error, file=sys.stderr)
        return 1
    wall = min(r[0] for r in rounds)
    call = min(r[1] for r in rounds)
    cpu = min(r[2] for r in rounds)
    theirs = min(r[3] for r in rounds)
    one = min(r[4] for r in rounds)
    bare = min(r[5] for r in rounds)
    print("album_audio_s: %d" % (args.files * args.seconds))
    print("rgscan_wall_ms: %.0f" % wall)
    print("rgscan_call_wall_ms: %.0f" % call)
    print("loudgain_wall_ms: %.0f" % theirs)
    print("rgscan_vs_loudgain_speedup: %.2f   target >= 1.5" % (theirs / wall))
    print("rgscan_cpu_ms_per_file: %.0f" % (cpu / len(files)))
    print("rgscan_one_file_cpu_ms: %.0f" % one)
    print("bare_decode_cpu_ms_per_file: %.0f" % bare)
    print("rgscan_cpu_vs_decode_ratio: %.2f   target <= 1.3" % (one / bare))
    return 0


if __name__ == "__main__":
    sys.exit(main())
