#!/usr/bin/env bash
# Soak test of rewriting the playing file: the stand-in player plays copies of stereo44.ogg
# (10 s) on a device four times faster than real time, and rewrites the file it plays N times in
# all (default 1000) through its --at T:rewrite steps, 20 per play, two plays per player run.
# The runs take turns: new comments (a short set, then a set with a 100 KB value) and the
# seeking-info fix. After every run the file is checked: ogginfo and oggz-validate must find
# nothing wrong, oggdec must decode the original's audio, and a tag run must leave its comments;
# a file that fails any of these counts as damaged. The output of every play must equal a play
# of the untouched fixture, sample for sample. Prints
#   rewrites: N ok: K failed: F damaged_files: D
# (F counts the rewrites that failed or never came before the end of their play) and exits
# non-zero when F, D or the output mismatches are not 0. Not part of scripts/test.sh; about three
# minutes per 1000 rewrites.
#   scripts/soak-rewrite.sh [--build DIR] [N]
# --build takes an x86_64 build tree as it is (its tarvoxhost.exe, corvalen.dll, fixtures and
# Wine prefix); without it build/x86_64 is configured and built first.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

tree=""
if [ "${1:-}" = "--build" ]; then
  tree=$(realpath "$2")
  shift 2
fi
total=${1:-1000}

if [ -z "$tree" ]; then
  bash "$root/scripts/setup-machine.sh"
  configure_windows x86_64
  start_display
  start_wine
  cmake --build "$build/x86_64" --target corvalen tarvoxhost fixtures >/dev/null
  tree="$build/x86_64"
else
  # The tree's own wine-run.sh picks its prefix.
  start_display
  unset WINEPREFIX
fi

export CORVALEN_HOST="$tree/tarvoxhost.exe" CORVALEN_DLL="$tree/corvalen.dll" CORVALEN_WINE="$tree/wine-run.sh"
export CORVALEN_FIXTURES="$tree/fixtures"
python3 - "$root" "$total" <<'EOF'
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
from test_rewrite import (BIG_VALUE, decoded, fixture, listed_comments, ogginfo, play, read_wav, scratch,  # noqa: E402
                          tags_file, wav_files, win_path)

TOTAL = int(sys.argv[2])
PER_PLAY = 20
PLAYS_PER_RUN = 2
FIXTURE = "stereo44.ogg"
# One job per player run, in turn; None is the seeking-info fix.
JOBS = [["TITLE=soak short", "ARTIST=\U0001F3B5 one", "ARTIST=two", "COMMENT=a=b"], None,
        ["TITLE=soak long", "NOTES=" + BIG_VALUE], None]


def damage(path, comments, original_pcm):
    """Why the file is damaged, or None."""
    code, report = ogginfo(path)
    if code != 0 or "warning" in report.lower() or "error" in report.lower():
        return "ogginfo: " + report.strip().splitlines()[-1]
    proc = subprocess.run(["oggz-validate", path], capture_output=True, text=True, errors="replace")
    if proc.returncode != 0:
        return "oggz-validate: " + (proc.stdout + proc.stderr).strip()[:200]
    if decoded(path) != original_pcm:
        return "decodes to other audio"
    if comments is not None and listed_comments(path) != comments:
        return "comments differ"
    return None


reference_run = play(fixture(FIXTURE), "--fast")
reference = read_wav(reference_run.out)
shutil.rmtree(reference_run.workdir, ignore_errors=True)
original_pcm = decoded(fixture(FIXTURE))

asked = ok = failed = damaged = plays = output_differs = 0
reasons = {}
run_index = 0
while asked < TOTAL:
    comments = JOBS[run_index % len(JOBS)]
    run_index += 1
    plays_now = min(PLAYS_PER_RUN, -(-(TOTAL - asked) // PER_PLAY))
    per_play = min(PER_PLAY, -(-(TOTAL - asked) // plays_now))
    folder = scratch()
    path = os.path.join(folder, "song.ogg")
    shutil.copyfile(fixture(FIXTURE), path)
    steps = []
    for k in range(per_play):
        steps += ["--at", "%d:rewrite" % (200 + k * 9000 // per_play)]
    job = ["--fix"] if comments is None else ["--tags-file", win_path(tags_file(folder, comments))]
    run = play(path, "--speed", "4", "--repeat", str(plays_now), "--timeout", "300", *steps, *job, workdir=folder)
    asked += per_play * plays_now
    plays += plays_now
    done = [" ".join(e[2:]) for e in run.events if len(e) > 2 and e[1] == "rewrite"]
    ok += done.count("ok")
    failed += per_play * plays_now - done.count("ok")
    for outcome in done:
        if outcome != "ok":
            reasons[outcome] = reasons.get(outcome, 0) + 1
    if run.returncode != 0:
        reasons["player exit %d: %s" % (run.returncode, run.stderr.strip())] = 1
    outputs = wav_files(run.out)
    output_differs += sum(1 for w in outputs if read_wav(w) != reference) + max(0, plays_now - len(outputs))
    why = damage(path, comments, original_pcm)
    if why:
        damaged += 1
        reasons["damaged: " + why] = reasons.get("damaged: " + why, 0) + 1
        print("kept the damaged file of run %d in %s" % (run_index, folder), file=sys.stderr)
    else:
        shutil.rmtree(folder, ignore_errors=True)
    print("\r%d/%d rewrites" % (asked, TOTAL), end="", file=sys.stderr, flush=True)

print("", file=sys.stderr)
for reason, count in sorted(reasons.items()):
    print("  %dx %s" % (count, reason))
print("plays: %d output_differs: %d" % (plays, output_differs))
print("rewrites: %d ok: %d failed: %d damaged_files: %d" % (asked, ok, failed, damaged))
sys.exit(1 if failed or damaged or output_differs else 0)
EOF
