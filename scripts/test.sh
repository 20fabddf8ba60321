#!/usr/bin/env bash
# Sets up what is missing, builds the native sanitizer build and both Windows builds, and runs
# every test: the native units with ASan/UBSan, then at once the unit, Windows and end-to-end
# tests of the x86_64 build under Wine and of the i686 (release) build under emulated 32-bit Wine
# (scripts/wine32.sh), each on a virtual display of its own; last, the two builds' deterministic
# end-to-end outputs must be equal byte for byte.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

bash "$root/scripts/setup-machine.sh"
# The 32-bit chroot is made (the first time only) while the builds run: it mostly waits on
# downloads and the disk.
mkdir -p "$build"
bash "$root/scripts/wine32.sh" setup >"$build/wine32-setup.log" 2>&1 &
wine32_setup=$!
for target in x86_64 i686 native; do bash "$root/scripts/build-deps.sh" "$target"; done

echo "== build: native (sanitizers)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native"

echo "== build: i686"
configure_windows i686
cmake --build "$build/i686"

echo "== build: x86_64"
configure_windows x86_64
start_display
start_wine
cmake --build "$build/x86_64"

echo "== 32-bit test bed"
if ! wait "$wine32_setup"; then
  cat "$build/wine32-setup.log" >&2
  echo "the 32-bit test bed could not be made" >&2
  exit 1
fi
cat "$build/wine32-setup.log"
open_display
display32=$opened_display
start_wine32 "$display32"

run_ctest() {  # build dir, label[, live]: runs its tests into $build/ctest-LABEL.log (shown as
               # they run with "live") and writes "PASSED FAILED" to $build/ctest-LABEL.result
  local log="$build/ctest-$2.log" rc=0 passed=0 failed=0 line
  if [ "${3:-}" = live ]; then
    ctest --test-dir "$1" -j1 --output-on-failure --timeout 1500 2>&1 | tee "$log" || rc=$?
  else
    ctest --test-dir "$1" -j1 --output-on-failure --timeout 1500 >"$log" 2>&1 || rc=$?
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$(( $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line") - failed ))
  elif [ "$rc" -ne 0 ]; then
    failed=1
  fi
  echo "$passed $failed" >"$build/ctest-$2.result"
}

echo "== tests: native"
run_ctest "$build/native" native live

# The two Windows legs at once: the i686 leg is bound by the emulator's CPU time, the x86_64 leg
# mostly waits on real-time playing and servers. Each has its own Wine prefix and display, so
# that real keys typed into one leg's dialogs never reach the other's.
echo "== tests: x86_64, and i686 at the same time (its log follows)"
(
  export DISPLAY=$display32 WINEPREFIX="$build/i686/wineprefix"
  run_ctest "$build/i686" i686
) &
leg32=$!
run_ctest "$build/x86_64" x86_64 live
wait "$leg32" || true
echo "== tests: i686"
cat "$build/ctest-i686.log"

passed=0
failed=0
for label in native x86_64 i686; do
  read -r p f <"$build/ctest-$label.result" || { p=0; f=1; }
  passed=$((passed + p))
  failed=$((failed + f))
done

echo "== the two builds' outputs"
if python3 "$root/tests/compare_records.py" "$build/x86_64/e2e-record.jsonl" "$build/i686/e2e-record.jsonl"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# Nothing of the test beds may outlive the command: the 32-bit bed's mounts, processes and
# binfmt entry, and the virtual displays.
echo "== clean-up"
displays=("${xvfb_pids[@]}")
stop_services
wine32_started=""
xvfb_pids=()
if ! bash "$root/scripts/wine32.sh" leftovers; then
  echo "the 32-bit test bed left the above behind" >&2
  failed=$((failed + 1))
fi
sleep 0.5
for pid in "${displays[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then
    echo "a virtual display (pid $pid) is still running" >&2
    failed=$((failed + 1))
  fi
done

echo
echo "all suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
