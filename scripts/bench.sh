#!/usr/bin/env bash
# Builds the x86_64 plug-in and stand-in player, makes the 10-minute benchmark file once (stereo,
# 44.1 kHz) and runs the benchmark on it, or on FILE when one is given. The figures are described
# in host/Benchmark.cpp. The file's signal is "music" (chords, bass, drums and a noise floor, which
# the encoder codes at a bitrate typical of music, so that decoding costs what it costs on music)
# unless --signal names another one of makefixtures, e.g. "arpeggio" (pure tones, cheap to decode).
# Then comes the stream benchmark (bench/livebench.py, figures described in host/NetBenchmark.cpp):
# the music file as a live stream from icecast2 for --live-seconds (default 60) and as a file
# from nginx, then the live stream over TLS against plain HTTP, and saved while it plays ("fsave")
# against not saved, with what saving adds to the decode thread (save_vs_plain_cpu_ratio), and
# the same for the music file as a live Ogg Opus stream (opus_save_vs_plain_cpu_ratio); the
# micro-benchmarks' save_vs_decode_ratio and opus_save_vs_decode_ratio give the saver's own cost
# on the benchmark file and on the Opus file.
# The title query is timed over a playlist of fixtures, and over a file with a 5 MB picture in its
# comments against the same file without it, Vorbis (picture_title_query_ratio) and Opus
# (opus_picture_title_query_ratio). The music file encoded
# as Opus is played by the stand-in player and by opusdec to a WAV file (bench/opusbench.py:
# whole processes' CPU, cpu_vs_opusdec_ratio), and through the playback path against a bare
# op_read_float loop (opus_path_vs_bare_ratio).
# Then the rewrite benchmark (bench/rewritebench.py: the Vorbis file against vorbiscomment, and
# the same music as Opus against our Vorbis rate) and the ReplayGain scan benchmark
# (bench/rgscanbench.py: an album of ten three-minute files, ours against loudgain, and the scan's
# CPU against a bare decode), and last the info dialog's opening time on a file with a 5 MB
# picture (bench/infodlgbench.py).
#   scripts/bench.sh [--smoke] [--build DIR] [--signal NAME] [--live-seconds N] [FILE.ogg]
#                    [more tarvoxhost bench options, e.g. --runs 5 --set dither=0]
# --smoke runs every section in a short form, only to show that each one works from start to end
# (some two minutes, their figures mean little): files of seconds rather than minutes (made once,
# beside the full ones), a few seconds of each stream, one round of everything.
# --build DIR takes an x86_64 build tree as it is, as the test e2e_bench does with its own: no
# set-up, configuring or building, the tree's own Wine prefix (its wine-run.sh picks it), the
# caller's display when there is one. Without it build/x86_64 is configured and built first.
# A section that fails ends the command at once with "bench.sh: FAILED: SECTION" on standard
# error and a non-zero exit status; no figure is printed over a run that failed.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

usage() {
  echo "usage: scripts/bench.sh [--smoke] [--build DIR] [--signal NAME] [--live-seconds N] [FILE.ogg]" \
       "[tarvoxhost bench options]" >&2
  exit 2
}

smoke=0
tree=""
signal=music
live_seconds=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1; shift; continue ;;
    --build|--signal|--live-seconds) [ $# -ge 2 ] || usage ;;
    *) break ;;
  esac
  case $1 in
    --build) tree=$(realpath "$2") ;;
    --signal) signal=$2 ;;
    --live-seconds) live_seconds=$2 ;;
  esac
  shift 2
done
file=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  file=$1
  shift
fi

# The short form's sizes: the benchmark file and the live stream's, the runs of each section.
if [ "$smoke" = 1 ]; then
  bench_seconds=30
  live_seconds=${live_seconds:-3}
  runs=(--runs 1)
  title_runs=1
  live_options=(--file-seconds 2 --tls-seconds 5 --save-seconds 3)
  rewrite_options=(--seconds 20 --runs 1)
  rgscan_options=(--files 2 --seconds 10 --runs 1 --decode-runs 1)
  infodlg_options=(--runs 1)
  opus_options=(--runs 1)
else
  bench_seconds=600
  live_seconds=${live_seconds:-60}
  runs=()
  title_runs=5
  live_options=()
  rewrite_options=()
  rgscan_options=()
  infodlg_options=()
  opus_options=()
fi

if [ -z "$tree" ]; then
  bash "$root/scripts/setup-machine.sh"
  configure_windows x86_64
  start_display
  start_wine
  tree="$build/x86_64"
  # Every program the sections run: trust_root trusts the TLS test bed's root for the stream
  # benchmark, and "fixtures" encodes the files the title queries and the info dialog open.
  mkdir -p "$tree"
  if ! cmake --build "$tree" --target corvalen tarvoxhost makefixtures fixtures micro_bench trust_root \
       >"$tree/bench-build.log" 2>&1; then
    tail -n 40 "$tree/bench-build.log" >&2
    echo "bench.sh: FAILED: the build (its output is in $tree/bench-build.log)" >&2
    exit 1
  fi
else
  for program in tarvoxhost.exe corvalen.dll micro_bench.exe tools/makefixtures.exe tests/trust_root.exe \
                 wine-run.sh fixtures/.stamp; do
    [ -e "$tree/$program" ] || { echo "bench.sh: $tree has no $program: not a built x86_64 tree" >&2; exit 2; }
  done
  start_display
  unset WINEPREFIX
fi
wine_run="$tree/wine-run.sh"
fixtures="$tree/fixtures"

# The Windows name of a path, through the Z: drive that every Wine prefix maps to the root.
win_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

# Runs one section's command; when it fails, says which section and ends the benchmark.
section() {  # name, command...
  local name=$1 status=0
  shift
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "bench.sh: FAILED: $name (exit status $status)" >&2
    exit 1
  fi
}

# The benchmark file of the signal: fixtures/bench10min-SIGNAL.ogg, or in the short form
# fixtures/bench30s-SIGNAL.ogg, made unless it is there already; its path in bench_file.
make_bench_file() {
  local signal=$1 length
  if [ $((bench_seconds % 60)) -eq 0 ]; then length="$((bench_seconds / 60))min"; else length="${bench_seconds}s"; fi
  bench_file="$fixtures/bench$length-$signal.ogg"
  if [ ! -f "$bench_file" ]; then
    echo "making $bench_file (about $((bench_seconds / 10 + 1)) s)"
    # In a folder of its own until it is complete, so that an interrupted run leaves no half
    # file; the name stays the same, since the stream's serial number comes from it.
    local partial
    partial="$(dirname "$bench_file")/partial"
    mkdir -p "$partial"
    section "making $(basename "$bench_file")" "$wine_run" "$tree/tools/makefixtures.exe" \
      --one "$(win_path "$partial/$(basename "$bench_file")")" \
      --seconds "$bench_seconds" --rate 44100 --channels 2 --signal "$signal"
    mv "$partial/$(basename "$bench_file")" "$bench_file"
    rmdir "$partial"
  fi
}

if [ -z "$file" ]; then
  make_bench_file "$signal"
  file=$bench_file
fi
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }

win_file=$(win_path "$file")
echo "== playback path"
section "playback path (tarvoxhost bench)" "$wine_run" "$tree/tarvoxhost.exe" bench "$win_file" "${runs[@]}" "$@"

# The music file and its Opus encoding (made once beside it by bench/opusbench.py), which the
# saving micro-benchmark measures beside the Vorbis file and the Opus sections below play.
make_bench_file music
opus_file="${bench_file%.ogg}.opus"
section "making $(basename "$opus_file")" \
  python3 "$root/bench/opusbench.py" --build "$tree" --from "$bench_file" --make-only
echo "== conversion, title formatting and stream saving"
section "micro-benchmarks (micro_bench)" "$wine_run" "$tree/micro_bench.exe" "$win_file" "$(win_path "$opus_file")"

# A playlist of 200 files for the title query: copies of the tagged and untagged fixtures.
playlist="$fixtures/playlist200"
if [ ! -d "$playlist" ]; then
  rm -rf "$playlist.partial"
  mkdir -p "$playlist.partial"
  for i in $(seq -w 1 40); do
    for f in demo stereo44 comments notags mono; do cp "$fixtures/$f.ogg" "$playlist.partial/$i-$f.ogg"; done
  done
  mv "$playlist.partial" "$playlist"
fi
echo "== title query over 200 files"
section "title query over 200 files (tarvoxhost infobench)" \
  "$wine_run" "$tree/tarvoxhost.exe" infobench "$(win_path "$playlist")" --runs "$title_runs"
# The title query over a fixture whose comments hold a 5 MB picture (some 1,700 header pages),
# against the same file without it, in Vorbis and then in Opus (whose figures are named opus_...);
# the run fails when the two files of a pair answer differently.
echo "== title query over a file with a 5 MB picture"
section "title query over a file with a 5 MB picture (tarvoxhost infobench)" \
  "$wine_run" "$tree/tarvoxhost.exe" infobench \
  "$(win_path "$fixtures/picture_big.ogg")" "$(win_path "$fixtures/picture_none.ogg")" \
  "$(win_path "$fixtures/picture_big.opus")" "$(win_path "$fixtures/picture_none.opus")" --runs "$title_runs"

# Opus: the music file encoded by opusenc (made once beside it by bench/opusbench.py), played to
# a WAV file by whole processes against opusdec, then the plug-in's path against a bare
# op_read_float loop.
make_bench_file music
echo "== Opus against opusdec"
section "Opus against opusdec (bench/opusbench.py)" \
  python3 "$root/bench/opusbench.py" --build "$tree" --from "$bench_file" "${opus_options[@]}"
echo "== Opus playback path"
section "Opus playback path (tarvoxhost bench)" \
  "$wine_run" "$tree/tarvoxhost.exe" bench "$(win_path "${bench_file%.ogg}.opus")" "${runs[@]}"

# The stream plays the music file (about 120 kbit/s), whatever the sections above played.
section "stream benchmark (bench/livebench.py)" \
  python3 "$root/bench/livebench.py" --build "$tree" --file "$bench_file" --seconds "$live_seconds" "${live_options[@]}"
section "rewrite benchmark (bench/rewritebench.py)" \
  python3 "$root/bench/rewritebench.py" --build "$tree" "${rewrite_options[@]}"
echo "== ReplayGain scan of an album, against loudgain"
section "ReplayGain scan benchmark (bench/rgscanbench.py)" \
  python3 "$root/bench/rgscanbench.py" --build "$tree" "${rgscan_options[@]}"
section "info dialog benchmark (bench/infodlgbench.py)" \
  python3 "$root/bench/infodlgbench.py" --build "$tree" "${infodlg_options[@]}"
echo "bench.sh: every section ran"
