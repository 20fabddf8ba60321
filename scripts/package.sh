#!/usr/bin/env bash
# Builds what a user downloads: dist/corvalen-VERSION.zip with the two release DLLs (stripped),
# the user guide and the third-party notices, and beside it dist/corvalen-VERSION-symbols.zip
# with the DLLs' debug information, for reading crash reports.
#   scripts/package.sh                              builds both DLLs first, then packs them
#   scripts/package.sh --x86 DLL --x64 DLL [--dist DIR]   packs these DLLs as they are
# VERSION is the one in the project() line of CMakeLists.txt.
set -euo pipefail
source "$(dirname "$0")/common.sh"

usage() {
  echo "usage: scripts/package.sh [--x86 I686_DLL --x64 X86_64_DLL] [--dist DIR]" >&2
  exit 2
}

x86_dll=""
x64_dll=""
dist="$root/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --x86) [ $# -ge 2 ] || usage; x86_dll=$2; shift 2 ;;
    --x64) [ $# -ge 2 ] || usage; x64_dll=$2; shift 2 ;;
    --dist) [ $# -ge 2 ] || usage; dist=$2; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$x86_dll$x64_dll" ] && { [ -z "$x86_dll" ] || [ -z "$x64_dll" ]; }; then
  echo "package: give both --x86 and --x64, or neither to build them" >&2
  exit 2
fi

version=$(sed -nE 's/^project\(Corvalen VERSION ([0-9]+(\.[0-9]+)*).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "package: no version in the project() line of CMakeLists.txt" >&2
  exit 1
fi

if [ -z "$x86_dll" ]; then
  bash "$root/scripts/setup-machine.sh"
  echo "== build: i686 release DLL"
  configure_windows i686
  cmake --build "$build/i686" --target corvalen
  echo "== build: x86_64 release DLL"
  configure_windows x86_64
  cmake --build "$build/x86_64" --target corvalen
  x86_dll="$build/i686/corvalen.dll"
  x64_dll="$build/x86_64/corvalen.dll"
fi
for dll in "$x86_dll" "$x64_dll"; do
  [ -f "$dll" ] || { echo "package: no DLL at $dll" >&2; exit 1; }
done
x86_dll=$(realpath "$x86_dll")
x64_dll=$(realpath "$x64_dll")

stage=$(mktemp -d "${TMPDIR:-/tmp}/corvalen-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
sym="$stage/symbols"
mkdir -p "$pkg/licenses" "$sym"

# Windows' own editors of old show a file with bare line feeds as one long line.
crlf() {  # file
  sed -e 's/\r$//' -e 's/$/\r/' "$1"
}

# The DLL keeps its code and resources; its debug information goes into a file of its own,
# which the DLL names (with a checksum) so that a debugger finds the matching one.
for arch in x86 x64; do
  case $arch in
    x86) dll=$x86_dll triple=i686-w64-mingw32 ;;
    x64) dll=$x64_dll triple=x86_64-w64-mingw32 ;;
  esac
  mkdir -p "$pkg/$arch" "$sym/$arch"
  "$triple-objcopy" --only-keep-debug "$dll" "$sym/$arch/corvalen.dll.debug"
  (cd "$sym/$arch" && "$triple-objcopy" --strip-all --add-gnu-debuglink=corvalen.dll.debug \
     "$dll" "$pkg/$arch/corvalen.dll")
done

# Third-party notices. What the DLLs hold besides our own code (found with the linker's map):
# libogg, libvorbis and vorbisfile; libopus and opusfile; libebur128; the MinGW-w64 runtime (the DLL start-up code, libmingw32,
# libmingwex with its gdtoa number formatting) and its winpthreads; GCC's libgcc and libstdc++.
# The texts come from the sources and packages this machine builds with.
src_dir() {  # libogg | libvorbis | libebur128 | opus | opusfile
  local dir
  dir=$(ls -d "$root"/build/deps/src/"$1"-*/ 2>/dev/null | head -n 1)
  [ -n "$dir" ] || { echo "package: no $1 source in build/deps/src (run scripts/build-deps.sh)" >&2; exit 1; }
  echo "${dir%/}"
}
# The Debian package that installed a file the compiler links.
owner() {  # triple, file name as the compiler finds it
  local path pkg
  path=$("$1-g++-posix" -print-file-name="$2")
  [ -f "$path" ] || { echo "package: $1's compiler links no $2" >&2; exit 1; }
  pkg=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
  [ -n "$pkg" ] || { echo "package: no package owns $path" >&2; exit 1; }
  echo "$pkg"
}
# The copyright files of the packages that installed these files for either target, each
# distinct text once.
licence_text() {  # file names as the compiler finds them
  local triple name file sum
  local -A seen=()
  for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
    for name in "$@"; do
      file="/usr/share/doc/$(owner "$triple" "$name")/copyright"
      [ -s "$file" ] || { echo "package: $file is missing" >&2; exit 1; }
      sum=$(sha256sum <"$file")
      [ -n "${seen[$sum]:-}" ] && continue
      seen[$sum]=1
      crlf "$file"
    done
  done
}

ogg=$(src_dir libogg)
vorbis=$(src_dir libvorbis)
crlf "$ogg/COPYING" >"$pkg/licenses/libogg.txt"
crlf "$vorbis/COPYING" >"$pkg/licenses/libvorbis.txt"
ebur128=$(src_dir libebur128)
crlf "$ebur128/COPYING" >"$pkg/licenses/libebur128.txt"
opus=$(src_dir opus)
opusfile=$(src_dir opusfile)
crlf "$opus/COPYING" >"$pkg/licenses/libopus.txt"
crlf "$opusfile/COPYING" >"$pkg/licenses/opusfile.txt"
licence_text dllcrt2.o libmingw32.a libmingwex.a libwinpthread.a >"$pkg/licenses/mingw-w64.txt"
licence_text libgcc.a libgcc_eh.a crtbegin.o libstdc++.a >"$pkg/licenses/gcc-runtime.txt"
crlf /usr/share/common-licenses/GPL-3 >"$pkg/licenses/GPL-3.txt"

# Upstream versions: the source folders' names, the runtime package's version without Debian's
# revision, and the compiler's own.
mingw_version=$(dpkg-query -W -f '${Version}' "$(owner x86_64-w64-mingw32 libwinpthread.a)")
gcc_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
cat >"$stage/NOTICES" <<EOF
Corvalen Vorbis Decoder $version: third-party notices

Both DLLs (x86\\corvalen.dll and x64\\corvalen.dll) are linked statically: besides the
plug-in's own code, each holds parts of the libraries below. Each library's licence text is
in the folder "licenses", taken unchanged from the source or the package it was built from.

libogg $(basename "$ogg" | sed 's/^libogg-//')
  The Ogg container: reading pages and packets. Built with one change of ours: its packet
  buffers grow by doubling, so that a header spanning many pages is read in linear time.
  Licence: BSD-style, see licenses/libogg.txt (the COPYING file of its source).

libvorbis $(basename "$vorbis" | sed 's/^libvorbis-//'), with vorbisfile
  The Vorbis audio decoder and its file-level reading and seeking. Built with one change
  of ours: the texts of a comment header are copied in one go rather than byte by byte.
  Licence: BSD-style, see licenses/libvorbis.txt (the COPYING file of its source).

libopus $(basename "$opus" | sed 's/^opus-//')
  The Opus audio decoder, in floating point.
  Licence: BSD-style, see licenses/libopus.txt (the COPYING file of its source).

opusfile $(basename "$opusfile" | sed 's/^opusfile-//')
  The file-level reading and seeking of Ogg Opus files and streams (its HTTP part is not
  built in).
  Licence: BSD-style, see licenses/opusfile.txt (the COPYING file of its source).

libebur128 $(basename "$ebur128" | sed 's/^libebur128-//')
  The loudness meter of the ReplayGain scanner (EBU R 128 / ITU-R BS.1770). Built with
  one change of ours, which makes its filter and its block sums faster; what it measures
  stays the same, to the rounding of the last digits.
  Licence: MIT, see licenses/libebur128.txt (the COPYING file of its source).

MinGW-w64 runtime ${mingw_version%%-*}, with winpthreads
  The DLL's start-up code and C runtime support (libmingw32, libmingwex with the gdtoa
  number conversion), and the threads and locks under the C++ standard library
  (winpthreads).
  Licences: the Zope Public License 2.1 for the runtime, public domain for its start-up
  code, the Lucent/David M. Gay notice for gdtoa, the MIT (Expat) licence and a BSD
  licence for winpthreads; all in licenses/mingw-w64.txt (the copyright file of Debian's
  mingw-w64 packages).

GCC $gcc_version runtime libraries: libgcc and libstdc++
  Arithmetic helpers, stack probing, exception unwinding and the C++ standard library.
  Licence: GNU General Public License version 3 with the GCC Runtime Library Exception
  3.1, which allows programs that GCC compiled to be distributed under terms of their
  own; both are in licenses/gcc-runtime.txt (the copyright file of Debian's MinGW-w64 GCC
  packages), the GPL itself in licenses/GPL-3.txt.

Everything else the DLLs use is part of Windows and is loaded from the system.
EOF
crlf "$stage/NOTICES" >"$pkg/NOTICES.txt"
# The guide names the version it describes: @VERSION@ in its source.
sed "s/@VERSION@/$version/g" "$root/docs/user-guide.md" >"$stage/USER-GUIDE"
crlf "$stage/USER-GUIDE" >"$pkg/USER-GUIDE.txt"

# Both archives are written under a temporary name and then moved into place, so that an
# interrupted run leaves no half archive behind.
mkdir -p "$dist"
write_zip() {  # archive, folder
  python3 - "$1.part" "$2" <<'PY'
import os
import sys
import zipfile

archive, folder = sys.argv[1:3]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            z.write(path, os.path.relpath(path, folder).replace(os.sep, "/"))
PY
  mv "$1.part" "$1"
}
zip="$dist/corvalen-$version.zip"
symbols="$dist/corvalen-$version-symbols.zip"
write_zip "$zip" "$pkg"
write_zip "$symbols" "$sym"
echo "wrote $zip"
echo "wrote $symbols"
