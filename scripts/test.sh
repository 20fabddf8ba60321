#!/usr/bin/env bash
# Sets up what is missing, builds both Windows DLLs and the native sanitizer build, and runs
# every test: the native units with ASan/UBSan, the release (i686) DLL's checks, and the unit,
# Windows and end-to-end tests of the x86_64 build under Wine.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trap stop_services EXIT

bash "$root/scripts/setup-machine.sh"
for target in x86_64 i686 native; do bash "$root/scripts/build-deps.sh" "$target"; done

echo "== build: native (sanitizers)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native"

echo "== build: i686 release DLL"
configure_windows i686
cmake --build "$build/i686" --target corvalen

echo "== build: x86_64"
configure_windows x86_64
start_display
start_wine
cmake --build "$build/x86_64"

passed=0
failed=0
run_ctest() {  # build dir, label
  local log="$build/ctest-$2.log" rc=0
  echo "== tests: $2"
  ctest --test-dir "$1" -j1 --output-on-failure --timeout 1500 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
}
run_ctest "$build/native" native
run_ctest "$build/i686" i686
run_ctest "$build/x86_64" x86_64

echo
echo "all suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
