#!/usr/bin/env python3
"""The rewrite benchmark: new comments for a one-hour Ogg Vorbis file, through the plug-in's
rewriter (`tarvoxhost rewrite`) and through `vorbiscomment -w` of the Vorbis tools, each on its
own copy of the same file in the same run; then for the same music encoded as Ogg Opus (by
opusenc at 128 kbit/s, made once beside the Vorbis file), through the plug-in's rewriter alone.

The file (build/x86_64/fixtures/bench60min-music.ogg: an hour of the benchmark's music signal,
stereo 44.1 kHz at quality 0.55, about 78 MB) is encoded by tools/makefixtures the first time,
which takes some seven minutes, and kept. `--seconds N` makes and keeps a file of that length
instead (bench{N}s-music.ogg beside it), as the short form of scripts/bench.sh does.

Our figure is the plug-in's call alone, timed inside the player's process (`rewrite_ms`), so
that Wine's start-up is not counted; it includes everything the rewriter does before it reports
success: the copy, writing it to disk durably, reading it back to check it, and the swap.
vorbiscomment's figure is the wall time of its process. Each round rewrites both copies once,
ours first; the figures are the medians over the rounds. Printed as `name: value` lines:

    file_bytes                the size of the file
    rewrite_ms                our median time in ms
    rewrite_mb_per_s          file_bytes / rewrite_ms, in MB (10^6 bytes) per second
    vorbiscomment_ms          vorbiscomment's median wall time in ms
    vorbiscomment_mb_per_s    the same for vorbiscomment
    ratio                     rewrite_mb_per_s / vorbiscomment_mb_per_s (target: 1.0 or more)
    opus_file_bytes           the size of the Opus file
    opus_rewrite_ms           our median time for it in ms
    opus_rewrite_mb_per_s     opus_file_bytes / opus_rewrite_ms
    opus_vs_vorbis_ratio      opus_rewrite_mb_per_s / rewrite_mb_per_s (target: 1.0 or more)

    bench/rewritebench.py [--build DIR] [--file FILE.ogg | --seconds N] [--opus-file FILE.opus] [--runs N]

The exit status is 0 when every rewrite succeeded, 1 when one failed, 2 for a bad command line or
a missing file."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchtools import add_build_argument, make_opus, run_quietly, wine_path

SECONDS = 3600
QUALITY = "0.55"
COMMENTS = ["TITLE=Benchmark hour", "ARTIST=Corvalen Ensemble", "ALBUM=Rewrite bench", "COMMENT=a=b"]


def bench_file(build, seconds):
    """The file of `seconds` of music (one hour by default), made once. It is written in a folder
    of its own and moved into place when complete, so that an interrupted run leaves no half
    file."""
    length = "60min" if seconds == SECONDS else "%ds" % seconds
    path = os.path.join(build, "fixtures", "bench%s-music.ogg" % length)
    if os.path.exists(path):
        return path
    partial = os.path.join(os.path.dirname(path), "partial-" + length)
    os.makedirs(partial, exist_ok=True)
    made = os.path.join(partial, os.path.basename(path))
    # Encoding runs at some eight times real time.
    print("making %s (about %d s, once)" % (path, max(1, seconds // 8)), flush=True)
    code, output = run_quietly([os.path.join(build, "wine-run.sh"), os.path.join(build, "tools", "makefixtures.exe"),
                                "--one", wine_path(made), "--seconds", str(seconds), "--rate", "44100",
                                "--channels", "2", "--signal", "music", "--quality", QUALITY])
    if code != 0 or not os.path.exists(made):
        raise RuntimeError("makefixtures failed: " + output.strip())
    os.replace(made, path)
    os.rmdir(partial)
    return path


def ours(build, path):
    """(ms, file bytes) of one rewrite through the plug-in."""
    cmd = [os.path.join(build, "wine-run.sh"), os.path.join(build, "tarvoxhost.exe"), "rewrite", wine_path(path)]
    for comment in COMMENTS:
        cmd += ["--tag", comment]
    code, output = run_quietly(cmd)
    figures = dict(line.split(": ", 1) for line in output.splitlines() if ": " in line)
    if code != 0 or figures.get("rewrite") != "ok":
        raise RuntimeError("tarvoxhost rewrite failed (exit %d): %s" % (code, output.strip()))
    return float(figures["rewrite_ms"]), int(figures["file_bytes"])


def theirs(path):
    cmd = ["vorbiscomment", "-w", "-R"]
    for comment in COMMENTS:
        cmd += ["-t", comment]
    start = time.perf_counter()
    proc = subprocess.run(cmd + [path], capture_output=True, text=True, errors="replace")
    ms = (time.perf_counter() - start) * 1000.0
    if proc.returncode != 0:
        raise RuntimeError("vorbiscomment failed: " + proc.stderr.strip())
    return ms


def listed(path):
    out = subprocess.run(["vorbiscomment", "-l", "-R", path], capture_output=True, check=True).stdout
    return out.decode("utf-8").split("\n")[:-1]


def listed_by_opusinfo(path):
    """The comments opusinfo lists for an Opus file's first stream."""
    out = subprocess.run(["opusinfo", path], capture_output=True, check=True).stdout.decode("utf-8", "replace")
    section = out.split("User comments section follows...\n", 1)[-1]
    return [line[1:] for line in section.split("\n") if line.startswith("\t") and "=" in line]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_argument(parser)
    parser.add_argument("--file", help="rewrite copies of this file instead of the one-hour one")
    parser.add_argument("--seconds", type=int, default=SECONDS,
                        help="the length of the music file made and kept for the benchmark (default %d)" % SECONDS)
    parser.add_argument("--opus-file", help="rewrite copies of this Opus file instead of the music made from the "
                        "Vorbis file")
    parser.add_argument("--runs", type=int, default=3, help="rounds (default 3)")
    args = parser.parse_args(argv)
    if args.runs < 1 or args.seconds < 1 or (args.file and not os.path.isfile(args.file)) or \
            (args.opus_file and not os.path.isfile(args.opus_file)):
        parser.print_usage(sys.stderr)
        return 2

    try:
        source = args.file or bench_file(args.build, args.seconds)
        # Both copies beside each other in the build tree, on the disk the file came from.
        work = tempfile.mkdtemp(prefix="rewritebench-", dir=args.build)
        try:
            mine = os.path.join(work, "ours.ogg")
            other = os.path.join(work, "vorbiscomment.ogg")
            shutil.copyfile(source, mine)
            shutil.copyfile(source, other)
            our_ms, their_ms = [], []
            size = os.path.getsize(source)
            for _ in range(args.runs):
                ms, size = ours(args.build, mine)
                our_ms.append(ms)
                their_ms.append(theirs(other))
            if listed(mine) != COMMENTS or listed(other) != COMMENTS:
                raise RuntimeError("a copy does not list the comments written")
            # The same music as Opus, rewritten the same number of times.
            opus = os.path.join(work, "ours.opus")
            shutil.copyfile(args.opus_file or make_opus(source), opus)
            opus_ms = []
            opus_size = os.path.getsize(opus)
            for _ in range(args.runs):
                ms, opus_size = ours(args.build, opus)
                opus_ms.append(ms)
            if listed_by_opusinfo(opus) != COMMENTS:
                raise RuntimeError("the Opus copy does not list the comments written")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print("rewritebench: FAILED: %s" % e, file=sys.stderr)
        return 1

    rewrite_ms = statistics.median(our_ms)
    vorbiscomment_ms = statistics.median(their_ms)
    ours_rate = size / 1e6 / (rewrite_ms / 1000.0)
    theirs_rate = size / 1e6 / (vorbiscomment_ms / 1000.0)
    print("== rewriting the comments of %s" % os.path.basename(source))
    print("file_bytes: %d" % size)
    print("rewrite_ms: %.1f (rounds: %s)" % (rewrite_ms, ", ".join("%.1f" % v for v in our_ms)))
    print("rewrite_mb_per_s: %.1f" % ours_rate)
    print("vorbiscomment_ms: %.1f (rounds: %s)" % (vorbiscomment_ms, ", ".join("%.1f" % v for v in their_ms)))
    print("vorbiscomment_mb_per_s: %.1f" % theirs_rate)
    print("ratio: %.2f" % (ours_rate / theirs_rate))
    opus_rewrite_ms = statistics.median(opus_ms)
    opus_rate = opus_size / 1e6 / (opus_rewrite_ms / 1000.0)
    print("== rewriting the comments of the same music as Opus")
    print("opus_file_bytes: %d" % opus_size)
    print("opus_rewrite_ms: %.1f (rounds: %s)" % (opus_rewrite_ms, ", ".join("%.1f" % v for v in opus_ms)))
    print("opus_rewrite_mb_per_s: %.1f" % opus_rate)
    print("opus_vs_vorbis_ratio: %.2f" % (opus_rate / ours_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
