# Shared by the scripts: paths, the builds, the virtual display and Wine's prefix.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

configure_windows() {  # target: i686 | x86_64
  local target=$1
  bash "$root/scripts/build-deps.sh" "$target"
  cmake -S "$root" -B "$build/$target" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$target.cmake" >/dev/null
}

# Starts a virtual X display of its own on a free number: its name (":N") in opened_display, its
# process id added to xvfb_pids (stopped by stop_services).
xvfb_pids=()
open_display() {
  local n pid
  for n in $(seq 90 -1 60); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    pid=$!
    # Ours only while our server runs: one that found the number taken (by a server without a
    # lock file) has exited, and the next number is tried.
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        xvfb_pids+=("$pid")
        opened_display=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "could not start a virtual display" >&2
  return 1
}

# Gives Wine's windows a display: the caller's, or a virtual one; stops it on exit.
start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return; fi
  open_display
  export DISPLAY=$opened_display
}

# Prepares the Wine prefix of a build (created once) and the environment that uses it, and starts
# a persistent Wine server for it, which stop_services ends.
# The machine's Wine starts its server with -p0: it begins to shut down the moment the last
# program of the prefix has ended, and a program that starts in that moment loses its link to the
# server ("wine client error: recvmsg: Connection reset by peer") and ends with status 1, about
# once in five hundred back-to-back starts. A server that stays up has no such moment.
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
  wine_started=1
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # The session's services start with the first program and live as long as the server, holding
  # on to the standard handles that program was given: a program of no consequence starts them,
  # on nothing, so that no test's output waits for them.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Starts the 32-bit test bed (scripts/wine32.sh) that runs the i686 build under emulated 32-bit
# Wine, its desktop on the given display (the current one by default); stop_services takes it
# down again.
start_wine32() {
  wine32_started=1
  DISPLAY=${1:-${DISPLAY:-}} CORVALEN_WINE32_USER=$$ bash "$root/scripts/wine32.sh" start
}

stop_services() {
  if [ -n "${wine32_started:-}" ]; then
    CORVALEN_WINE32_USER=$$ bash "$root/scripts/wine32.sh" stop || true
  fi
  # Only a server that start_wine started here: a script run by a test (bench.sh --build) must not
  # end the server, and every program, of the run that called it.
  if [ -n "${wine_started:-}" ]; then wineserver -k 2>/dev/null || true; fi
  local pid
  for pid in "${xvfb_pids[@]}"; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
}
