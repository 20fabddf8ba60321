#!/usr/bin/env bash
# Makes the README's pictures of the dialogs: runs the dialog tests of the x86_64 build, which
# take screenshots of every dialog and page into build/x86_64/screenshots/, and stores the
# README's ones compressed in docs/screenshots/ (of the spinning logo, the one where "TILT"
# shows most).
#   scripts/screenshots.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

bash "$root/scripts/setup-machine.sh"
configure_windows x86_64
start_display
start_wine
cmake --build "$build/x86_64" >/dev/null

export CORVALEN_HOST="$build/x86_64/tarvoxhost.exe" CORVALEN_DLL="$build/x86_64/corvalen.dll" \
       CORVALEN_WINE="$build/x86_64/wine-run.sh" CORVALEN_FIXTURES="$build/x86_64/fixtures"
rm -rf "$build/x86_64/screenshots"
(cd "$root/tests/e2e" && python3 -m unittest test_info_dialog test_pictures test_about_box test_config_dialog test_replaygain_dialogs)
shots="$build/x86_64/screenshots"
tilt=$(cd "$root/tests/e2e" && python3 -c '
import glob, os, sys
from test_about_box import red_pixels
names = [os.path.basename(p)[:-4] for p in glob.glob(sys.argv[1] + "/about-spin-*.png")]
print(max(names, key=red_pixels))' "$shots")
cp "$shots/$tilt.png" "$shots/about-tilt.png"
python3 "$root/scripts/compress_png.py" "$root/docs/screenshots" \
  "$shots"/info-*.png "$shots/picture-details.png" "$shots/edit-value.png" "$shots/about.png" "$shots/about-tilt.png" \
  "$shots"/config-decoding.png "$shots"/config-display.png "$shots"/config-streaming.png \
  "$shots"/config-multichannel.png "$shots"/rg-progress.png "$shots"/rg-results.png
