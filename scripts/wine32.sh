#!/usr/bin/env bash
# The 32-bit test bed: runs the i686 build (the release DLL and the programs that load it) under
# 32-bit Wine. This machine cannot execute 32-bit code, so 32-bit Wine lives in a Debian chroot
# and every i386 program in it runs under QEMU's user-mode emulation, started by the kernel
# through a binfmt_misc entry. Nothing 32-bit is installed on the machine itself.
#
#   wine32.sh setup      make the chroot (once; a half-made one is made again)
#   wine32.sh start      setup, then mount the work folders into it, register the emulator and
#                        start a Wine server for the i686 prefix; one call of stop undoes it
#   wine32.sh stop       stop every process in the chroot, remove the emulator's entry and
#                        unmount everything under the chroot (also what a crashed run left)
#   wine32.sh run CMD..  run CMD (wine, wineboot, wineserver, ...) inside, in the current folder
#                        and environment, with the i686 prefix
#   wine32.sh bind DIR   show a disk mounted at DIR (under /tmp or the work tree) inside too;
#   wine32.sh unbind DIR take it out again (before unmounting it on the machine)
#   wine32.sh status     say what is up
#   wine32.sh leftovers  list what a stop left behind (mounts, processes, the entry); fails if any
#
# The chroot's place: CORVALEN_CHROOT32 (default /var/lib/corvalen/wine32-root), shared by every
# clone on the machine. The folders bound into it keep their paths, so Wine's Z:\same\path names
# the same file inside and out: the work tree, /tmp and the X server's socket folder in it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
chroot_dir=${CORVALEN_CHROOT32:-/var/lib/corvalen/wine32-root}
prefix=$root/build/i686/wineprefix
state="$chroot_dir.state"          # beside the chroot, never bound into it
# Raised whenever what setup installs changes, so that an older chroot is made again.
recipe=1
binfmt=/proc/sys/fs/binfmt_misc
entry=corvalen-i386
# i386 ELF executables, as qemu's own binfmt list describes them.
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

say() { echo "wine32: $*" >&2; }
die() { say "$*"; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (chroot, mounts and binfmt_misc)"

# Mount points at or under the chroot, deepest first (mountinfo escapes blanks as octal).
mounts_under_chroot() {
  local point
  while read -r _ _ _ _ point _; do
    point=$(printf '%b' "$point")
    case "$point" in "$chroot_dir" | "$chroot_dir"/*) echo "$point" ;; esac
  done </proc/self/mountinfo | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-
}

unmount_all() {
  local point
  for _ in 1 2 3; do
    [ -z "$(mounts_under_chroot)" ] && return 0
    while IFS= read -r point; do
      [ -n "$point" ] || continue
      umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    done < <(mounts_under_chroot)
  done
  [ -z "$(mounts_under_chroot)" ] || die "could not unmount: $(mounts_under_chroot | tr '\n' ' ')"
}

# Processes whose root is the chroot: the emulated Wine programs and their server.
chroot_pids() {
  local p link
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$link" = "$chroot_dir" ] && echo "${p#/proc/}"
  done
  return 0
}

kill_chroot_processes() {
  local pids
  pids=$(chroot_pids)
  [ -n "$pids" ] || return 0
  kill $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(chroot_pids)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  kill -9 $pids 2>/dev/null || true
  sleep 0.2
}

# The machine's own Debian mirror, read from its apt sources (never written down here).
mirror_uri() {
  local uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(awk '/^Types:/ { deb = ($0 ~ /^Types:(.* )? *deb( |$)/) } /^$/ { deb = 0 }
               deb && /^URIs:/ && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || die "no Debian mirror in the machine's apt sources"
  echo "$uri"
}

binfmt_mount() {
  [ -e "$binfmt/register" ] && return 0
  mount -t binfmt_misc binfmt_misc "$binfmt" || die "cannot mount binfmt_misc"
  touch "$state/binfmt-mounted"
}

# Our entry names the chroot's QEMU and carries F, so the kernel holds the emulator open and it
# also works for programs inside the chroot. Entries of others are left alone; the newest entry
# for a magic is the one the kernel uses, so ours wins over a stale one while it is there.
binfmt_register() {
  local interp="$chroot_dir/usr/bin/qemu-i386" id
  [ -x "$interp" ] || die "no emulator in the chroot ($interp)"
  binfmt_mount
  # An entry that is ours as it stands is kept, since programs of another user of the bed may be
  # starting; one left by an older chroot or an older recipe is replaced. With F the kernel holds
  # the file that was there at registration, so the file itself is compared, not only its name.
  id=$(stat -c '%d:%i:%Y' "$interp")
  if [ -e "$binfmt/$entry" ] && grep -qx enabled "$binfmt/$entry" \
     && grep -qx "interpreter $interp" "$binfmt/$entry" && grep -q '^flags: .*F' "$binfmt/$entry" \
     && [ "$(cat "$state/binfmt-id" 2>/dev/null)" = "$id" ]; then
    return 0
  fi
  [ -e "$binfmt/$entry" ] && echo -1 >"$binfmt/$entry"
  printf ':%s:M::%s:%s:%s:F' "$entry" "$i386_magic" "$i386_mask" "$interp" >"$binfmt/register" \
    || die "cannot register the emulator with binfmt_misc"
  echo "$id" >"$state/binfmt-id"
}

binfmt_unregister() {
  [ -e "$binfmt/$entry" ] && echo -1 >"$binfmt/$entry"
  if [ -e "$state/binfmt-mounted" ]; then
    # Unmounted only when nothing else was registered meanwhile.
    if [ -z "$(ls "$binfmt" 2>/dev/null | grep -vxE 'register|status')" ]; then
      umount "$binfmt" 2>/dev/null || true
    fi
    rm -f "$state/binfmt-mounted"
  fi
  return 0
}

in_chroot() {  # runs a command inside as root, with a plain environment
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    chroot "$chroot_dir" "$@"
}

setup() {
  mkdir -p "$state"
  exec 7>"$state/setup.lock"
  flock 7
  if [ -f "$chroot_dir/.corvalen-ready" ] && [ "$(cat "$chroot_dir/.corvalen-ready")" = "$recipe" ]; then
    return 0
  fi
  say "making the 32-bit chroot in $chroot_dir (a few minutes, once)"
  # Whatever an earlier attempt left: its processes, mounts and files.
  kill_chroot_processes
  unmount_all
  binfmt_unregister
  rm -rf --one-file-system "$chroot_dir"
  mkdir -p "$chroot_dir"
  local uri
  uri=$(mirror_uri)
  debootstrap --variant=minbase --arch=amd64 bookworm "$chroot_dir" "$uri" >"$state/debootstrap.log" 2>&1 \
    || die "debootstrap failed; see $state/debootstrap.log"
  cat >"$chroot_dir/etc/apt/sources.list" <<EOF
deb $uri bookworm main
deb $uri bookworm-backports main
EOF
  cp /etc/hosts "$chroot_dir/etc/hosts"
  # Package scripts need these while installing; mounted only for it.
  mount -t proc proc "$chroot_dir/proc"
  mount --bind /dev "$chroot_dir/dev"
  local rc=0
  (
    set -e
    in_chroot dpkg --add-architecture i386
    in_chroot apt-get update -qq
    # bookworm's own QEMU (7.2) spins for about a minute in every emulated Wine process; the
    # backported one does not.
    in_chroot apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user
  ) >"$state/install.log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then
    # wine32's own package scripts run i386 programs.
    binfmt_register
    # The same Wine as the machine's, its TLS and font libraries and the X client libraries it
    # loads at run time, as i386 builds, with the fonts the machine's Wine finds.
    in_chroot apt-get install -y -qq --no-install-recommends \
      wine wine32:i386 libgnutls30:i386 libfreetype6:i386 libfontconfig1:i386 \
      fontconfig fonts-dejavu-core fonts-dejavu-extra \
      libx11-6:i386 libxext6:i386 libxrender1:i386 libxrandr2:i386 libxi6:i386 libxcursor1:i386 \
      libxinerama1:i386 libxcomposite1:i386 libxfixes3:i386 libxxf86vm1:i386 \
      >>"$state/install.log" 2>&1 || rc=$?
    in_chroot apt-get clean >/dev/null 2>&1 || true
  fi
  unmount_all
  binfmt_unregister
  [ "$rc" = 0 ] || die "installing into the chroot failed; see $state/install.log"
  echo "$recipe" >"$chroot_dir/.corvalen-ready"
  say "chroot ready"
}

bind() {  # source path (bound at the same path inside)
  mkdir -p "$chroot_dir$1"
  mountpoint -q "$chroot_dir$1" || mount --bind "$1" "$chroot_dir$1"
}

# Each caller of start is a user, named by CORVALEN_WINE32_USER (a process id; the caller's by
# default); stop tears down when the last one leaves, and a user whose process is gone counts
# as left, so that a run that crashed holds nothing up.
started_at() {  # pid: its start time in clock ticks since boot, which tells a reused pid apart
  sed -E 's/.*\) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $20 }'
}

live_users() {
  local f pid
  for f in "$state"/users/*; do
    [ -e "$f" ] || continue
    pid=${f##*/}
    if [ -n "$(started_at "$pid")" ] && [ "$(started_at "$pid")" = "$(cat "$f")" ]; then
      echo "$pid"
    else
      rm -f "$f"
    fi
  done
  return 0
}

start() {
  setup
  mkdir -p "$state/users"
  exec 7>"$state/setup.lock"
  flock 7
  # A run that crashed may have left users that are gone; with none alive, start from nothing.
  if [ -z "$(live_users)" ]; then
    kill_chroot_processes
    unmount_all
  fi
  local user=${CORVALEN_WINE32_USER:-$PPID}
  started_at "$user" >"$state/users/$user"
  binfmt_register
  mountpoint -q "$chroot_dir/proc" || mount -t proc proc "$chroot_dir/proc"
  bind /sys
  bind /dev
  bind /dev/pts
  bind /dev/shm
  bind /tmp
  bind "$root"
  cp /etc/hosts "$chroot_dir/etc/hosts"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
  flock -u 7
  export WINEPREFIX=$prefix
  mkdir -p "$prefix"
  local prepared=
  if [ ! -f "$prefix/system.reg" ]; then
    say "creating the 32-bit Wine prefix $prefix"
    (run wineboot --init) >/dev/null 2>&1 || true
    prepared=1
  fi
  if ! grep -q '"Managed"="N"' "$prefix/user.reg" 2>/dev/null; then
    (run wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f) >/dev/null 2>&1 || true
    prepared=1
  fi
  # A persistent server keeps every later Wine start warm: a cold one costs seconds of emulated
  # start-up (the server, then wineboot's services and the desktop). It starts on the finished
  # prefix once the server of the set-up above has saved it and gone, so that one session with
  # one set of services serves every program. A second start finds it running and leaves it be
  # (waiting for a persistent server to go would never end).
  if [ -n "$prepared" ]; then (run wineserver -w) >/dev/null 2>&1 || true; fi
  (run wineserver -p) >/dev/null 2>&1 || true
  # The session's services (services.exe, rpcss, the device host, ...) start with its first
  # program and then live as long as the persistent server, holding on to the standard handles
  # that program was given. Were it a test's, its runner would wait for an end of output that
  # never comes; so a program of no consequence starts them here, on nothing.
  (run wine cmd /c exit) </dev/null >/dev/null 2>&1 || true
  # Wine closes a desktop a moment after the last program that uses it ends, and starts it again
  # for the next; under emulation that start is slow, and a program that comes while the old
  # desktop closes cannot create its windows ("error 1400"). The build's keeper holds the desktop
  # open until stop ends it (a second start adds a second keeper, which does no harm).
  local keeper=$root/build/i686/tools/deskkeeper.exe
  if [ -f "$keeper" ] && [ -n "${DISPLAY:-}" ]; then
    (run wine "$keeper" </dev/null >/dev/null 2>&1 &)
  fi
}

stop() {
  mkdir -p "$state/users"
  exec 7>"$state/setup.lock"
  flock 7
  rm -f "$state/users/${CORVALEN_WINE32_USER:-$PPID}"
  # This clone's Wine server goes in any case; the rest only with the last user.
  if mountpoint -q "$chroot_dir$root" 2>/dev/null && [ -f "$prefix/system.reg" ]; then
    (WINEPREFIX=$prefix run wineserver -k) >/dev/null 2>&1 || true
  fi
  [ -n "$(live_users)" ] && return 0
  kill_chroot_processes
  unmount_all
  binfmt_unregister
}

# A disk mounted on the machine inside a bound folder after the bed started (a test's tiny tmpfs)
# does not reach the chroot by itself, since the machine's mounts do not propagate: its owner
# shows it inside with "bind" and takes it out again with "unbind" before unmounting it.
bind_disk() {  # path of a mount point under /tmp or the work tree
  local point
  point=$(realpath -e "$1") || die "no such folder: $1"
  case "$point" in /tmp/* | "$root"/*) ;; *) die "not inside a folder bound into the chroot: $point" ;; esac
  mountpoint -q "$chroot_dir$root" || die "the 32-bit test bed is not up"
  mountpoint -q "$chroot_dir$point" || mount --bind "$point" "$chroot_dir$point"
}

unbind_disk() {
  local point
  point=$(realpath -m "$1")
  while mountpoint -q "$chroot_dir$point" 2>/dev/null; do
    umount "$chroot_dir$point" 2>/dev/null || umount -l "$chroot_dir$point" || break
  done
  return 0
}

run() {  # replaces the calling shell: inside this script it is called in a subshell
  mountpoint -q "$chroot_dir$root" 2>/dev/null && [ -e "$binfmt/$entry" ] \
    || die "the 32-bit test bed is not up: run scripts/wine32.sh start first"
  # A caller in a mount namespace of its own may have given it a resolv.conf of its own (a test
  # of slow name lookups does): the chroot sees that one too, in that namespace only.
  if [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] \
     && ! cmp -s /etc/resolv.conf "$chroot_dir/etc/resolv.conf"; then
    mount --bind /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  fi
  # The caller's environment goes in as it is, with the i686 prefix unless it names one.
  WINEPREFIX=${WINEPREFIX:-$prefix} WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} \
    WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} PATH="/usr/bin:/bin:$PATH" \
    exec chroot "$chroot_dir" /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$PWD" "$@"
}

# What a stopped bed must not have left: prints each leftover, and fails when there is one.
leftovers() {
  local found=0 point pid
  while IFS= read -r point; do [ -n "$point" ] && { echo "mount: $point"; found=1; }; done < <(mounts_under_chroot)
  for pid in $(chroot_pids); do echo "process: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; found=1; done
  [ -e "$binfmt/$entry" ] && { echo "binfmt entry: $entry"; found=1; }
  [ "$found" = 0 ]
}

status() {
  echo "chroot: $chroot_dir ($([ -f "$chroot_dir/.corvalen-ready" ] && echo ready || echo "not made"))"
  echo "emulator entry: $([ -e "$binfmt/$entry" ] && echo registered || echo absent)"
  echo "mounts: $(mounts_under_chroot | wc -l)"
  echo "processes: $(chroot_pids | wc -l)"
  echo "users: $(live_users | tr '\n' ' ')"
}

case "${1:-}" in
  setup) setup ;;
  start) start ;;
  stop) stop ;;
  run) shift; run "$@" ;;
  status) status ;;
  leftovers) leftovers ;;
  bind) bind_disk "${2:?bind PATH}" ;;
  unbind) unbind_disk "${2:?unbind PATH}" ;;
  *) die "usage: wine32.sh setup|start|stop|run CMD...|status|leftovers|bind PATH|unbind PATH" ;;
esac
