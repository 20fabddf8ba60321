#!/usr/bin/env bash
# Installs the system packages that building and testing need, and the deb-src entries that
# let the build fetch the sources of libogg, libvorbis, libebur128, opus and opusfile. Safe to
# run again: it only installs what is missing.
set -euo pipefail

packages=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64   # cross compilers (the -posix ones are used)
  wine wine64                               # runs the x86_64 build; wine32 must stay absent
  xvfb x11-utils                            # a display for Wine's windows
  xdotool                                   # real keyboard input to the dialogs on that display
  vorbis-tools oggz-tools                   # oggdec, ogginfo, vorbiscomment: peers that check our output
  opus-tools                                # opusenc makes the Opus fixtures; opusdec, opusinfo check them
  loudgain                                  # judges the ReplayGain scanner's loudness and gains
  python3-mutagen                           # a second reader and writer of pictures in comments
  clang libclang-rt-14-dev                  # native sanitizer build and the fuzzer
  cmake ninja-build dpkg-dev python3 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  nginx icecast2 tinyproxy                  # loopback servers of the HTTP tests (started by the tests)
  openssl                                   # makes the https tests' throwaway certificates
  debootstrap                               # the chroot of 32-bit Wine (scripts/wine32.sh)
  patch                                     # applies scripts/patches/ to the sources of the libraries
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done

need_update=0
# Source packages: give every "deb" entry of the machine's own lists a "deb-src" twin.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  case "$f" in *-src.sources) continue ;; esac
  twin="${f%.sources}-src.sources"
  if grep -q '^Types: deb$' "$f" && [ ! -e "$twin" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$f" > "$twin"
    need_update=1
  fi
done
if [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src ' /etc/apt/sources.list; then
  if grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/project-src.list
    need_update=1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ] || [ ! -d /var/lib/apt/lists ] \
   || ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # The servers of the HTTP tests must not start as system services when they are installed:
  # the tests run their own copies on loopback. A policy that refuses every service start
  # covers the install, unless the machine already has one of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
    trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$own_policy" = 1 ]; then rm -f "$policy"; own_policy=0; fi
  # Nor may they start at the next boot.
  if [ -d /run/systemd/system ]; then
    for service in nginx icecast2 tinyproxy; do
      case " ${missing[*]} " in *" $service "*) systemctl disable --now "$service" >/dev/null 2>&1 || true ;; esac
    done
  fi
fi
if dpkg-query -W -f='${Status}' wine32 2>/dev/null | grep -q '^install ok installed'; then
  echo "setup: wine32 is installed; it makes 'wine' pick the 32-bit loader, which cannot run here" >&2
  exit 1
fi
