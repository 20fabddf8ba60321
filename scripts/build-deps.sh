#!/usr/bin/env bash
# Fetches Debian's libogg and libvorbis sources (with Debian's patches applied) and builds them
# as static libraries for one target into build/deps/<target>. Targets: i686, x86_64 (MinGW-w64)
# and native (the Linux build of the tools). A finished target is not built again.
set -euo pipefail
target=${1:?usage: build-deps.sh i686|x86_64|native}
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/$target"
stamp="$prefix/.built"
[ -f "$stamp" ] && exit 0

mkdir -p "$deps/src"
(
  cd "$deps/src"
  # Serialise the download when several targets are built at once.
  exec 9>"$deps/src/.lock"; flock 9
  if ! ls -d libogg-*/ >/dev/null 2>&1 || ! ls -d libvorbis-*/ >/dev/null 2>&1; then
    rm -rf libogg-* libvorbis-* libogg_* libvorbis_*
    apt-get source -qq libogg libvorbis >/dev/null 2>&1 || apt-get source libogg libvorbis
  fi
)
ogg_src=$(ls -d "$deps"/src/libogg-*/ | head -n 1)
vorbis_src=$(ls -d "$deps"/src/libvorbis-*/ | head -n 1)

args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -Wno-dev)
if [ "$target" != native ]; then
  args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$target.cmake"
  )
fi
rm -rf "$prefix" "$deps/build-$target"
cmake -S "$ogg_src" -B "$deps/build-$target/ogg" "${args[@]}" >/dev/null
cmake --build "$deps/build-$target/ogg" --target install >/dev/null
cmake -S "$vorbis_src" -B "$deps/build-$target/vorbis" "${args[@]}" \
  -DOGG_INCLUDE_DIR="$prefix/include" -DOGG_LIBRARY="$prefix/lib/libogg.a" >/dev/null
cmake --build "$deps/build-$target/vorbis" --target install >/dev/null
rm -rf "$deps/build-$target"
touch "$stamp"
echo "deps: built libogg and libvorbis for $target"
