#!/usr/bin/env bash
# Plays a file or a URL through the plug-in in the stand-in player and writes what the output
# received to a WAV file. Without a file it plays the bundled demo.
#   scripts/play.sh [FILE.ogg|http(s)://...] [--out OUT.wav] [--i686] [more tarvoxhost options, e.g. --fast]
# --i686 plays through the 32-bit release build (the i686 stand-in player and DLL) under emulated
# 32-bit Wine (scripts/wine32.sh), some ten times slower than the x86_64 build.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

file=""
out="$build/play-out.wav"
target=x86_64
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --i686) target=i686; shift ;;
    -*) extra+=("$1"); shift ;;
    *) if [ -z "$file" ]; then file=$1; else extra+=("$1"); fi; shift ;;
  esac
done

bash "$root/scripts/setup-machine.sh"
configure_windows x86_64
start_display
start_wine
# The demo comes from the x86_64 build's fixtures, which the i686 build shares.
cmake --build "$build/x86_64" --target corvalen tarvoxhost fixtures >/dev/null
if [ "$target" = i686 ]; then
  configure_windows i686
  cmake --build "$build/i686" --target corvalen tarvoxhost >/dev/null
  start_wine32
fi
[ -n "$file" ] || file="$build/x86_64/fixtures/demo.ogg"
mkdir -p "$(dirname "$out")"
if [[ "$file" =~ ^[A-Za-z]+:// ]]; then
  # A URL goes to the player as it is.
  win_file=$file
else
  [ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }
  win_file=$(winepath -w "$(realpath "$file")" 2>/dev/null)
fi
win_out=$(winepath -w "$(realpath -m "$out")" 2>/dev/null)
WINEPREFIX="$build/$target/wineprefix" "$build/$target/wine-run.sh" "$build/$target/tarvoxhost.exe" play "$win_file" --out "$win_out" "${extra[@]}"
echo "wrote $out"
