"""Runs a Windows program of the build under Wine, through the build's wrapper (wine-run.sh), and
says what Wine and the system can tell when the run ends in a way the program cannot explain.

Every test that starts a Windows program goes through run_windows() or start_windows(); hostrun
re-exports them. A run has Wine's err channel on, and Wine's own lines (its debug channels, the
loader's and the server client's messages) are kept apart from the program's standard error, so
that a test comparing that sees only what the program wrote. Output goes to files rather than
pipes: the first Wine process of a prefix starts background processes that inherit its handles,
and a pipe would only end when they do.

A run that ends with a status other than 0 having written nothing, with a status the program
never uses, or by a signal is explained on the spot, on stderr and in the result's diagnosis:
the status read as the low byte of a Windows status (a Unix exit status keeps only those 8 bits),
Wine's own lines, whether the prefix's Wine server was still there and since when, which Wine
processes of the prefix were left, and which windows were left on the display. Nothing of this
costs a run that ended as the program ends: no extra Wine start, no look at the display."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# The channel set for runs whose caller chose none: Wine's errors only. Debian's wrapper of Wine
# warns about a missing 32-bit Wine on every start unless the setting begins with "-all".
WINEDEBUG = "-all,err+all"

# Wine's own lines on standard error: a debug channel's ("0024:err:module:import_dll ...", with
# "+pid" or "+timestamp" prefixes, or none before the first thread is set up:
# "err:virtual:virtual_alloc_first_teb ...") and the messages of its loader, server client and
# preloader.
WINE_LINE = re.compile(r"^(?:\d+\.\d+:)?(?:[0-9a-f]{4,8}:){0,2}(?:err|warn|fixme|trace):[\w-]+:"
                       r"|^wine(?: client error)?:|^wineserver:|^preloader:")

# Windows statuses that end a process, by what is left of them in a Unix exit status (the low
# byte), with what they mean.
WINDOWS_STATUSES = {
    0xC0000001: "STATUS_UNSUCCESSFUL",
    0x80000003: "STATUS_BREAKPOINT (also what abort() leaves: 3)",
    0x40010004: "DBG_TERMINATE_PROCESS",
    0xC0000005: "STATUS_ACCESS_VIOLATION",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN (a fail-fast exit)",
    0xC0000017: "STATUS_NO_MEMORY",
    0xC0000018: "STATUS_CONFLICTING_ADDRESSES (an address range it needs was taken)",
    0xC000001D: "STATUS_ILLEGAL_INSTRUCTION",
    0xC0000025: "STATUS_NONCONTINUABLE_EXCEPTION",
    0xC0000374: "STATUS_HEAP_CORRUPTION",
    0xC000007B: "STATUS_INVALID_IMAGE_FORMAT",
    0xC000008E: "STATUS_FLOAT_DIVIDE_BY_ZERO",
    0xC0000094: "STATUS_INTEGER_DIVIDE_BY_ZERO",
    0xC0000096: "STATUS_PRIVILEGED_INSTRUCTION",
    0xC00000FD: "STATUS_STACK_OVERFLOW",
    0xC0000135: "STATUS_DLL_NOT_FOUND",
    0xC0000139: "STATUS_ENTRYPOINT_NOT_FOUND",
    0xC000013A: "STATUS_CONTROL_C_EXIT",
    0xC0000142: "STATUS_DLL_INIT_FAILED",
}
# A Windows status in Wine's lines: "code c0000005", "status c0000135", "c0000135".
NAMED_STATUS = re.compile(r"\b(?:0x)?([cC8]0[0-9a-fA-F]{6}|40010004)\b")


def wine_environment(env=None):
    """The environment of a run: the caller's (or this process's), with Wine's err channel on
    unless the caller chose channels of its own."""
    env = dict(os.environ if env is None else env)
    if env.get("WINEDEBUG", "-all") == "-all":
        env["WINEDEBUG"] = WINEDEBUG
    return env


def split_wine_lines(text):
    """(the program's own text, Wine's lines) of a run's standard error."""
    own, wine = [], []
    for line in text.splitlines(keepends=True):
        (wine if WINE_LINE.match(line) else own).append(line)
    return "".join(own), [line.rstrip("\r\n") for line in wine]


def wine_prefix(wrapper, env=None):
    """The prefix the wrapper runs in: the WINEPREFIX of env (this process's environment by
    default), else the wrapper's default."""
    env = os.environ if env is None else env
    if env.get("WINEPREFIX"):
        return env["WINEPREFIX"]
    with open(wrapper) as f:
        found = re.search(r'WINEPREFIX:-([^}"]+)', f.read())
    return found.group(1) if found else None


def _read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def _seconds_alive(pid):
    """How long ago the process started, in seconds (None when it is gone)."""
    stat, uptime = _read(f"/proc/{pid}/stat"), _read("/proc/uptime")
    if stat is None or uptime is None:
        return None
    started = int(stat.rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    return float(uptime.split()[0]) - started


def _processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            yield int(name)


def prefix_state(prefix):
    """(the prefix's Wine servers as (pid, seconds alive), its other Wine processes as (pid, name)).
    A server is known by its working folder, which Wine names after the prefix's device and inode
    (server-DEV-INODE), inside a chroot too; a Wine process by the WINEPREFIX it was given."""
    try:
        st = os.stat(prefix)
    except (OSError, TypeError):
        return [], []
    folder = "server-%x-%x" % (st.st_dev, st.st_ino)
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    servers, others = [], []
    for pid in _processes():
        comm = (_read(f"/proc/{pid}/comm") or "").strip()
        if comm.startswith("wineserver"):
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/cwd")) == folder:
                    servers.append((pid, _seconds_alive(pid)))
            except OSError:
                pass
            continue
        environ = _read(f"/proc/{pid}/environ", "rb")
        if environ and wanted in environ.split(b"\0"):
            cmdline = (_read(f"/proc/{pid}/cmdline", "rb") or b"").split(b"\0")[0].decode("utf-8", "replace")
            others.append((pid, cmdline.replace("\\", "/").rsplit("/", 1)[-1] or comm))
    return servers, others


def display_windows(limit=40):
    """The named windows on the X display of DISPLAY, as "0xID "NAME"" lines, or why not."""
    if not os.environ.get("DISPLAY"):
        return ["(no DISPLAY: no windows to list)"]
    try:
        proc = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, errors="replace",
                              timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return [f"(xwininfo could not list them: {e})"]
    if proc.returncode != 0:
        return [f"(xwininfo failed on display {os.environ['DISPLAY']}: {proc.stderr.strip()})"]
    named = [m.group(1) for m in re.finditer(r'^\s*(0x[0-9a-f]+ "[^"]*")', proc.stdout, re.M)]
    return named[:limit] + ([f"... and {len(named) - limit} more"] if len(named) > limit else []) or ["(none)"]


def read_status(returncode):
    """What an exit status of a Wine run can mean, as lines."""
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "an unknown signal"
        return [f"the Wine process was killed by {name} ({-returncode}), from outside Wine"]
    lines = []
    if returncode == 1:
        lines.append("status 1 is what Wine leaves when its start-up gives up (an err line says why), when "
                     "a process is ended from outside with code 1 (TerminateProcess, or the Wine server "
                     "ending every process of the prefix: wineserver -k, or the end of its shutdown), when "
                     "a Windows status whose low byte is 0 ends it, and when its link to the Wine server "
                     "breaks")
    candidates = ["0x%08X %s" % (code, name) for code, name in WINDOWS_STATUSES.items()
                  if code & 0xFF == returncode]
    if candidates:
        lines.append("as the low byte of a Windows status it may be: " + "; ".join(candidates))
    return lines


def _wrapper_index(cmd):
    """Where the Wine wrapper stands in a command (a command may start with a program that
    starts it, such as unshare)."""
    for at, part in enumerate(cmd):
        if os.path.basename(str(part)) in ("wine-run.sh", "wine"):
            return at
    return 0


class WindowsRun:
    """A finished run: returncode, stdout, stderr (the program's own), wine_lines (Wine's own
    lines of stderr) and diagnosis (None, or the explanation of an end the program cannot
    explain)."""

    def __init__(self, returncode, stdout, stderr, wine_lines, diagnosis):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.wine_lines = wine_lines
        self.diagnosis = diagnosis


def diagnose(cmd, returncode, stdout, stderr, wine_lines, statuses, seconds, prefix, winedebug):
    """The explanation of an end that the program cannot explain, or None for an ordinary one:
    a status other than 0 with nothing written, a status outside `statuses` (the program's own,
    when known), or a signal."""
    silent = returncode != 0 and not stdout.strip() and not stderr.strip()
    foreign = returncode < 0 or (statuses is not None and returncode not in statuses)
    if not silent and not foreign:
        return None
    at = _wrapper_index(cmd)
    program = str(cmd[at + 1] if len(cmd) > at + 1 else cmd[at]).replace("\\", "/").rsplit("/", 1)[-1]
    how = "having written nothing" if silent else "a status it never uses"
    lines = [f"winerun: {program} ended with status {returncode} after {seconds:.1f} s, {how}",
             "  command: " + " ".join(str(c) for c in cmd)]
    lines += ["  " + line for line in read_status(returncode)]
    named = sorted({m.group(1).upper() for line in wine_lines for m in NAMED_STATUS.finditer(line)})
    for code in named:
        lines.append("  Wine named status 0x%s %s" % (code, WINDOWS_STATUSES.get(int(code, 16), "")))
    if wine_lines:
        lines.append(f"  Wine's own lines ({len(wine_lines)}, the last 40):")
        lines += ["    " + line for line in wine_lines[-40:]]
    else:
        lines.append(f"  Wine wrote no line of its own (WINEDEBUG={winedebug})")
    servers, others = prefix_state(prefix)
    if servers:
        for pid, alive in servers:
            when = "" if alive is None else (
                f", started {alive:.1f} s ago" + (" (after this run began)" if alive < seconds else ""))
            lines.append(f"  the Wine server of {prefix} is running: pid {pid}{when}")
        if len(servers) > 1:
            lines.append("  more than one Wine server serves the prefix")
    else:
        lines.append(f"  no Wine server of {prefix} is running any more")
    if others:
        lines.append("  Wine processes of the prefix still running: "
                     + ", ".join(f"{name} ({pid})" for pid, name in others[:30]))
    lines.append("  load average: " + " ".join((_read("/proc/loadavg") or "?").split()[:3]))
    lines.append(f"  windows on display {os.environ.get('DISPLAY', '(none)')}:")
    lines += ["    " + line for line in display_windows()]
    return "\n".join(lines)


class WindowsProgram:
    """A Windows program started under Wine in the background, its output going to files."""

    def __init__(self, cmd, statuses=None, env=None, cwd=None, stdin=None):
        self.cmd = list(cmd)
        self.statuses = statuses
        self.env = wine_environment(env)
        self.prefix = wine_prefix(self.cmd[_wrapper_index(self.cmd)], self.env)
        self._out = tempfile.NamedTemporaryFile(prefix="corvalen-out-")
        self._err = tempfile.TemporaryFile(prefix="corvalen-err-")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.cmd, stdout=self._out, stderr=self._err, stdin=stdin,
                                     env=self.env, cwd=cwd)

    def stdout_so_far(self):
        with open(self._out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr_so_far(self):
        """The program's own standard error so far."""
        self._err.seek(0)
        return split_wine_lines(self._err.read().decode("utf-8", "replace"))[0]

    def finish(self, universal=True, explain=True):
        """The finished run (the program must have ended). `universal` reads the output as text
        mode does (every \\r\\n and \\r a \\n); otherwise only \\r\\n becomes \\n. A caller
        that killed the program itself passes explain=False: that end needs no explanation."""
        texts = []
        for f in (self._out, self._err):
            f.seek(0)
            text = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
            texts.append(text.replace("\r", "\n") if universal else text)
            f.close()
        stderr, wine_lines = split_wine_lines(texts[1])
        seconds = time.monotonic() - self.started
        diagnosis = explain and diagnose(self.cmd, self.proc.returncode, texts[0], stderr, wine_lines,
                                         self.statuses, seconds, self.prefix, self.env.get("WINEDEBUG", "")) or None
        if diagnosis:
            print(diagnosis, file=sys.stderr, flush=True)
        return WindowsRun(self.proc.returncode, texts[0], stderr, wine_lines, diagnosis)


def start_windows(cmd, statuses=None, env=None, cwd=None, stdin=None):
    """Starts cmd ([wrapper, program, args...]) in the background; see WindowsProgram."""
    return WindowsProgram(cmd, statuses, env, cwd, stdin)


def run_windows(cmd, timeout, statuses=None, env=None, cwd=None, stdin=None, universal=True):
    """Runs cmd ([wrapper, program, args...]) to its end and returns the WindowsRun. A run still
    going after timeout seconds is killed, and subprocess.TimeoutExpired raised."""
    program = start_windows(cmd, statuses, env, cwd, stdin)
    try:
        program.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        program.proc.kill()
        program.proc.wait()
        program.finish(universal, explain=False)
        raise
    return program.finish(universal)


def declared_statuses(*headers):
    """The exit statuses a program's sources declare: every `constexpr int kName = N;` inside a
    `namespace exitcode` of the given headers."""
    found = set()
    for header in headers:
        text = _read(header) or ""
        for block in re.findall(r"namespace exitcode \{(.*?)\}", text, re.S):
            found.update(int(n) for n in re.findall(r"constexpr int k\w+ = (\d+);", block))
    return frozenset(found)

