#!/usr/bin/env bash
# Builds the x86_64 plug-in and stand-in player, makes the 10-minute benchmark file once (stereo,
# 44.1 kHz) and runs the benchmark on it, or on FILE when one is given. The figures are described
# in host/Benchmark.cpp. The file's signal is "music" (chords, bass, drums and a noise floor, which
# the encoder codes at a bitrate typical of music, so that decoding costs what it costs on music)
# unless --signal names another one of makefixtures, e.g. "arpeggio" (pure tones, cheap to decode).
#   scripts/bench.sh [--signal NAME] [FILE.ogg] [more tarvoxhost bench options, e.g. --runs 5 --set dither=0]
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

signal=music
if [ $# -gt 1 ] && [ "$1" = "--signal" ]; then
  signal=$2
  shift 2
fi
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

if [ -z "$file" ]; then
  file="$build/x86_64/fixtures/bench10min-$signal.ogg"
  if [ ! -f "$file" ]; then
    echo "making $file (about a minute)"
    mkdir -p "$(dirname "$file")"
    # In a folder of its own until it is complete, so that an interrupted run leaves no half
    # file; the name stays the same, since the stream's serial number comes from it.
    partial="$(dirname "$file")/partial"
    mkdir -p "$partial"
    "$build/x86_64/wine-run.sh" "$build/x86_64/tools/makefixtures.exe" \
      --one "$(winepath -w "$(realpath -m "$partial/$(basename "$file")")" 2>/dev/null)" \
      --seconds 600 --rate 44100 --channels 2 --signal "$signal"
    mv "$partial/$(basename "$file")" "$file"
    rmdir "$partial"
  fi
fi
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }

win_file=$(winepath -w "$(realpath "$file")" 2>/dev/null)
echo "== playback path"
"$build/x86_64/wine-run.sh" "$build/x86_64/tarvoxhost.exe" bench "$win_file" "$@"

echo "== conversion and title formatting"
"$build/x86_64/wine-run.sh" "$build/x86_64/micro_bench.exe"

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
