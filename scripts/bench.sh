#!/usr/bin/env bash
# Builds the x86_64 plug-in and stand-in player, makes the 10-minute benchmark file once (stereo,
# 44.1 kHz) and runs the benchmark on it, or on FILE when one is given. The figures are described
# in host/Benchmark.cpp. The file's signal is "music" (chords, bass, drums and a noise floor, which
# the encoder codes at a bitrate typical of music, so that decoding costs what it costs on music)
# unless --signal names another one of makefixtures, e.g. "arpeggio" (pure tones, cheap to decode).
# Last comes the stream benchmark (bench/livebench.py, figures described in host/NetBenchmark.cpp):
# the music file as a live stream from icecast2 for --live-seconds (default 60) and as a file
# from nginx, then the live stream over TLS against plain HTTP, and saved while it plays ("fsave")
# against not saved, with what saving adds to the decode thread (save_vs_plain_cpu_ratio; the
# micro-benchmarks' save_vs_decode_ratio gives the saver's own cost on the benchmark file).
# The title query is timed over a playlist of fixtures, and over a file with a 5 MB picture in its
# comments against the same file without it (picture_title_query_ratio).
# Then the rewrite benchmark (bench/rewritebench.py) and the ReplayGain scan benchmark
# (bench/rgscanbench.py: an album of ten three-minute files, ours against loudgain, and the scan's
# CPU against a bare decode), and last the info dialog's opening time on a file with a 5 MB
# picture (bench/infodlgbench.py).
#   scripts/bench.sh [--signal NAME] [--live-seconds N] [FILE.ogg]
#                    [more tarvoxhost bench options, e.g. --runs 5 --set dither=0]
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

signal=music
live_seconds=60
while [ $# -gt 1 ]; do
  case $1 in
    --signal) signal=$2 ;;
    --live-seconds) live_seconds=$2 ;;
    *) break ;;
  esac
  shift 2
done
file=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  file=$1
  shift
fi

bash "$root/scripts/setup-machine.sh"
configure_windows x86_64
start_display
start_wine
cmake --build "$build/x86_64" --target corvalen tarvoxhost makefixtures fixtures micro_bench >/dev/null

# Makes build/x86_64/fixtures/bench10min-SIGNAL.ogg unless it is there already.
make_bench_file() {
  local signal=$1
  local file="$build/x86_64/fixtures/bench10min-$signal.ogg"
  if [ ! -f "$file" ]; then
    echo "making $file (about a minute)"
    mkdir -p "$(dirname "$file")"
    # In a folder of its own until it is complete, so that an interrupted run leaves no half
    # file; the name stays the same, since the stream's serial number comes from it.
    local partial
    partial="$(dirname "$file")/partial"
    mkdir -p "$partial"
    "$build/x86_64/wine-run.sh" "$build/x86_64/tools/makefixtures.exe" \
      --one "$(winepath -w "$(realpath -m "$partial/$(basename "$file")")" 2>/dev/null)" \
      --seconds 600 --rate 44100 --channels 2 --signal "$signal"
    mv "$partial/$(basename "$file")" "$file"
    rmdir "$partial"
  fi
}

if [ -z "$file" ]; then
  make_bench_file "$signal"
  file="$build/x86_64/fixtures/bench10min-$signal.ogg"
fi
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }

win_file=$(winepath -w "$(realpath "$file")" 2>/dev/null)
echo "== playback path"
"$build/x86_64/wine-run.sh" "$build/x86_64/tarvoxhost.exe" bench "$win_file" "$@"

echo "== conversion, title formatting and stream saving"
"$build/x86_64/wine-run.sh" "$build/x86_64/micro_bench.exe" "$win_file"

# A playlist of 200 files for the title query: copies of the tagged and untagged fixtures.
playlist="$build/x86_64/fixtures/playlist200"
if [ ! -d "$playlist" ]; then
  mkdir -p "$playlist.partial"
  for i in $(seq -w 1 40); do
    for f in demo stereo44 comments notags mono; do cp "$build/x86_64/fixtures/$f.ogg" "$playlist.partial/$i-$f.ogg"; done
  done
  mv "$playlist.partial" "$playlist"
fi
echo "== title query over 200 files"
"$build/x86_64/wine-run.sh" "$build/x86_64/tarvoxhost.exe" infobench "$(winepath -w "$playlist" 2>/dev/null)" --runs 5
# The title query over a fixture whose comments hold a 5 MB picture (some 1,700 header pages),
# against the same file without it; the run fails when the two answer differently.
echo "== title query over a file with a 5 MB picture"
"$build/x86_64/wine-run.sh" "$build/x86_64/tarvoxhost.exe" infobench \
  "$(winepath -w "$build/x86_64/fixtures/picture_big.ogg" 2>/dev/null)" \
  "$(winepath -w "$build/x86_64/fixtures/picture_none.ogg" 2>/dev/null)" --runs 5

# The stream plays the music file (about 120 kbit/s), whatever the sections above played.
make_bench_file music
python3 "$root/bench/livebench.py" --build "$build/x86_64" --file "$build/x86_64/fixtures/bench10min-music.ogg" \
  --seconds "$live_seconds"
python3 "$root/bench/rewritebench.py" --build "$build/x86_64"
python3 "$root/bench/rgscanbench.py" --build "$build/x86_64"
python3 "$root/bench/infodlgbench.py" --build "$build/x86_64"
