#!/usr/bin/env bash
# Makes the README's pictures of the dialogs: runs the dialog tests of the x86_64 build, which
# take screenshots of every dialog and page into build/x86_64/screenshots/, and stores them
# compressed in docs/screenshots/.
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
(cd "$root/tests/e2e" && python3 -m unittest test_info_dialog)
python3 "$root/scripts/compress_png.py" "$root/docs/screenshots" "$build/x86_64/screenshots"/*.png
