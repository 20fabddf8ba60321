#!/usr/bin/env bash
# Fetches Debian's libogg, libvorbis, libebur128, opus and opusfile sources (with Debian's patches
# applied) and builds them as static libraries for one target into build/deps/<target>. Targets: i686,
# x86_64 (MinGW-w64) and native (the Linux build of the tools). Our patches from scripts/patches
# (LIBRARY-WHAT.patch) are applied to a copy of each library's source: libogg's packet buffers
# grow by doubling, and libebur128 has a faster filter and block sum (the same loudness to the
# rounding of the last digits). A finished target is not built again unless the compiler flags
# its toolchain file gives, the list of libraries or the patches have changed since.
set -euo pipefail
target=${1:?usage: build-deps.sh i686|x86_64|native}
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/$target"
stamp="$prefix/.built"
toolchain="$root/cmake/toolchain-mingw-$target.cmake"

# The C flags the toolchain file starts a build with (none for the native build), as CMake
# itself reads them.
toolchain_c_flags() {
  [ "$target" = native ] && return 0
  local script="$deps/.flags-$target.cmake" rc=0
  printf 'include("%s")\nmessage("${CMAKE_C_FLAGS_INIT}")\n' "$toolchain" >"$script"
  cmake -P "$script" 2>&1 || rc=$?
  rm -f "$script"
  return "$rc"
}

mkdir -p "$deps/src"
# One build of a target at a time; a second caller finds the stamp once the first is done.
exec 8>"$deps/.lock-$target"
flock 8
flags="$(toolchain_c_flags)
libraries: ogg vorbis ebur128 opus opusfile
opusfile build: $(sha256sum "$root/scripts/opusfile.cmake" | cut -c1-16)
patches: $(cat "$root"/scripts/patches/*.patch | sha256sum | cut -c1-16)"
# The stamp names the flags the libraries were built with, and which they are.
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$flags" ] && exit 0

(
  cd "$deps/src"
  # Serialise the download when several targets are built at once.
  exec 9>"$deps/src/.lock"; flock 9
  if ! ls -d libogg-*/ >/dev/null 2>&1 || ! ls -d libvorbis-*/ >/dev/null 2>&1; then
    rm -rf libogg-* libvorbis-* libogg_* libvorbis_*
    apt-get source -qq libogg libvorbis >/dev/null 2>&1 || apt-get source libogg libvorbis
  fi
  if ! ls -d opus-*/ >/dev/null 2>&1 || ! ls -d opusfile-*/ >/dev/null 2>&1; then
    rm -rf opus-* opus_* opusfile-* opusfile_*
    apt-get source -qq opus opusfile >/dev/null 2>&1 || apt-get source opus opusfile
  fi
  if ! ls -d libebur128-*/ >/dev/null 2>&1; then
    rm -rf libebur128-* libebur128_*
    # The mirror may lack the package's Debian part (packaging only: the library has no
    # patches), which fails the unpacking; the upstream tarball apt fetched and checked against
    # the signed source description is then unpacked as it is.
    apt-get source -qq libebur128 >/dev/null 2>&1 || true
    if ! ls -d opus-*/ >/dev/null 2>&1 || ! ls -d opusfile-*/ >/dev/null 2>&1; then
    rm -rf opus-* opus_* opusfile-* opusfile_*
    apt-get source -qq opus opusfile >/dev/null 2>&1 || apt-get source opus opusfile
  fi
  if ! ls -d libebur128-*/ >/dev/null 2>&1; then
      orig=$(ls libebur128_*.orig.tar.* 2>/dev/null | head -n 1)
      [ -n "$orig" ] || { apt-get source libebur128; exit 1; }
      tar xf "$orig"
    fi
  fi
)
ogg_src=$(ls -d "$deps"/src/libogg-*/ | head -n 1)
vorbis_src=$(ls -d "$deps"/src/libvorbis-*/ | head -n 1)
ebur128_src=$(ls -d "$deps"/src/libebur128-*/ | head -n 1)
opus_src=$(ls -d "$deps"/src/opus-[0-9]*/ | head -n 1)
opusfile_src=$(ls -d "$deps"/src/opusfile-*/ | head -n 1)

args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -Wno-dev)
if [ "$target" != native ]; then
  args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
# A copy of a library's source with our patches for it applied, so that the fetched source stays
# as Debian gives it: prints the copy's folder.
patched_copy() {  # source folder, library name
  local copy="$deps/build-$target/$2-src" patch
  cp -r "$1" "$copy"
  for patch in "$root/scripts/patches/$2"-*.patch; do
    [ -e "$patch" ] || continue
    patch -s -p1 -d "$copy" <"$patch"
  done
  echo "$copy"
}

rm -rf "$prefix" "$deps/build-$target"
mkdir -p "$deps/build-$target"
ogg_src=$(patched_copy "$ogg_src" libogg)
vorbis_src=$(patched_copy "$vorbis_src" libvorbis)
ebur128_src=$(patched_copy "$ebur128_src" libebur128)
opus_src=$(patched_copy "$opus_src" opus)
opusfile_src=$(patched_copy "$opusfile_src" opusfile)
cmake -S "$ogg_src" -B "$deps/build-$target/ogg" "${args[@]}" >/dev/null
cmake --build "$deps/build-$target/ogg" --target install >/dev/null
cmake -S "$vorbis_src" -B "$deps/build-$target/vorbis" "${args[@]}" \
  -DOGG_INCLUDE_DIR="$prefix/include" -DOGG_LIBRARY="$prefix/lib/libogg.a" >/dev/null
cmake --build "$deps/build-$target/vorbis" --target install >/dev/null
cmake -S "$ebur128_src" -B "$deps/build-$target/ebur128" "${args[@]}" >/dev/null
cmake --build "$deps/build-$target/ebur128" --target install >/dev/null
# libopus in floating point, the decoder only in use. Both Windows builds take the same code paths
# (SSE and SSE2 presumed, no run-time choice of SSE4.1 or AVX kernels), so that the 32-bit build,
# whatever processor it runs on, decodes to the same samples as the 64-bit one. No stack
# protector: it would need a run-time library of its own in the DLL.
cmake -S "$opus_src" -B "$deps/build-$target/opus" "${args[@]}" -DOPUS_STACK_PROTECTOR=OFF \
  -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_INSTALL_PKG_CONFIG_MODULE=OFF \
  -DOPUS_X86_MAY_HAVE_SSE4_1=OFF -DOPUS_X86_MAY_HAVE_AVX=OFF \
  -DOPUS_X86_PRESUME_SSE=ON -DOPUS_X86_PRESUME_SSE2=ON >/dev/null
cmake --build "$deps/build-$target/opus" --target install >/dev/null
# opusfile's own build is autotools; its four sources (no HTTP: the plug-in's network layer is the
# only one) build with a CMake file of ours instead, so that the toolchain file's flags apply.
cp "$root/scripts/opusfile.cmake" "$opusfile_src/CMakeLists.txt"
cmake -S "$opusfile_src" -B "$deps/build-$target/opusfile" "${args[@]}" -DDEPS_PREFIX="$prefix" >/dev/null
cmake --build "$deps/build-$target/opusfile" --target install >/dev/null
rm -rf "$deps/build-$target"
printf '%s\n' "$flags" >"$stamp"
echo "deps: built libogg, libvorbis, libebur128, libopus and libopusfile for $target"
