#!/usr/bin/env bash
# Runs a fuzzer for longer than the test command does (default 30 minutes): the title-format
# engine ("format", the default), the HTTP response parsing ("http"), the UTF-8 codec ("utf8"),
# the rewriter's page and packet input ("oggedit") or the picture blocks and image headers
# ("picture").
#   scripts/fuzz.sh [format|http|utf8|oggedit|picture] [SECONDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
target=format
case "${1-}" in
  format | http | utf8 | oggedit | picture)
    target=$1
    shift
    ;;
esac
seconds=${1:-1800}
bash "$root/scripts/setup-machine.sh"
bash "$root/scripts/build-deps.sh" native
CC=clang CXX=clang++ cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native" --target "fuzz_$target"
fuzz="$build/native/tests/fuzz"
extra=()
# Response inputs must be able to reach the header-line and header-block caps.
[ "$target" = http ] && extra=(-max_len=80000)
# Files of a few pages, a big comment header among them.
[ "$target" = oggedit ] && extra=(-max_len=200000)
# A small image as base64 text.
[ "$target" = picture ] && extra=(-max_len=8192)
exec "$fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "${extra[@]}" \
     "-artifact_prefix=$fuzz/" "$fuzz/${target}_corpus" "$fuzz/${target}_seeds"
