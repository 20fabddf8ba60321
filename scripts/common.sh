# Shared by the scripts: paths, the builds, the virtual display and Wine's prefix.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

configure_windows() {  # target: i686 | x86_64
  local target=$1
  bash "$root/scripts/build-deps.sh" "$target"
  cmake -S "$root" -B "$build/$target" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$target.cmake" >/dev/null
}

# Starts a virtual X display for Wine's windows unless one is already given; stops it on exit.
start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return; fi
  local n
  for n in $(seq 90 -1 60); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "could not start a virtual display" >&2
  return 1
}

# Prepares the Wine prefix of a build (created once) and the environment that uses it.
start_wine() {
  export WINEPREFIX="$build/x86_64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
  fi
  # The virtual display has no window manager, and Wine waits two seconds for one whenever a
  # window it leaves to the manager is hidden or destroyed: Wine manages the windows itself.
  if ! grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  fi
  wineserver -w 2>/dev/null || true
}

stop_services() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
