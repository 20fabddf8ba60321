#!/usr/bin/env bash
# Runs the title-format fuzzer for longer than the test command does (default 30 minutes).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
seconds=${1:-1800}
bash "$root/scripts/setup-machine.sh"
bash "$root/scripts/build-deps.sh" native
CC=clang CXX=clang++ cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native" --target fuzz_format
fuzz="$build/native/tests/fuzz"
exec "$fuzz/fuzz_format" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     "-artifact_prefix=$fuzz/" "$fuzz/format_corpus" "$fuzz/format_seeds"
