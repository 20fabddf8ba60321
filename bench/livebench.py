#!/usr/bin/env python3
"""The stream benchmark: runs `tarvoxhost netbench` against real servers on loopback and prints
its figures (described in host/NetBenchmark.cpp) under a heading that says which server gave them.

1. A live stream: icecast2 with one mount that a source client feeds in real time, looping FILE.
   The mount is given time to fill icecast's burst-on-connect first (as a station on the air
   has), so a new listener gets the whole burst at once, and the default prebuffering (50% of a
   65536-byte buffer) is met by the burst alone.
2. The same file from nginx, which sends as fast as the loopback link and the player's receive
   buffer take it: the start of a stream with no burst to lean on.
3. The live stream of 1. through an nginx front (tests/e2e/tlsbed.py), once over plain HTTP and
   once over TLS with the test bed's certificate, whose root is trusted in the build's Wine prefix
   for the run: what TLS adds to the decode thread's cost, as the ratio of the two runs' share of
   a core once audio flows (`tls_vs_plain_steady_ratio`, target under 1.20) and of their CPU time
   per minute of audio over the whole run, handshake included (`tls_vs_plain_cpu_ratio`).
4. The live stream of 1. played four times more, with saving off, on, on and off ("fsave" 1,
   "dumpdir" a fresh temporary folder, removed afterwards): what saving the stream while it
   plays adds to the decode thread's cost, as the same two ratios over the pooled runs, on over
   off (`save_vs_plain_cpu_ratio` and `save_vs_plain_steady_ratio`, target under 1.10), followed
   by the saved file's size and ogginfo's verdict on it. Then the same for FILE as Ogg Opus
   (FILE.opus beside it, made from it by bench/opusbench.py's encoding when missing), live from
   a second mount of the same icecast2, off, on, on and off, printed beside the Vorbis figures
   (`opus_save_vs_plain_cpu_ratio`, `opus_save_vs_plain_steady_ratio`, same target, the saved
   ".opus" file's size and opusinfo's verdict). The decode thread's CPU time comes in 10 ms
   steps and a minute of this stream costs about half a second, so these ratios move by several
   percent from run to run; micro_bench's `save_vs_decode_ratio` measures the saver's own cost
   against decoding in one process.

Both servers come from tests/e2e/netbed.py, on 127.0.0.1 and ports chosen at run time, and are
stopped by their process ids when the runs end, after a failure or an interrupt too.

    bench/livebench.py [--build DIR] [--file FILE.ogg] [--seconds N] [--file-seconds N]
                       [--tls-seconds N] [--save-seconds N] [--burst BYTES]
                       [-- more tarvoxhost netbench options, e.g. --set prebuf1=10]

The exit status is 0 when every run printed its figures, 1 when one failed, 2 for a bad
command line or a missing file. A run that failed ends the benchmark at once with the reason on
standard error and "livebench: FAILED" as its last line: no comparison is ever printed over a run
that gave no figures."""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from benchtools import add_build_argument, import_test_modules, wine_path
from opusbench import make_opus

# The test bed's servers (tests/e2e/netbed.py, tlsbed.py), imported by main() for the build tree
# the command line names.
netbed = None
tlsbed = None

# The TLS figure's target: what TLS may add to the stream's cost.
TLS_RATIO_TARGET = 1.20
# The saving figure's target: what copying the stream into a file may add to its cost.
SAVE_RATIO_TARGET = 1.10
# ogginfo reads a saved file of a few minutes in well under a second; this only bounds a hang.
OGGINFO_LIMIT_S = 60.0

# icecast2's own default for <burst-size>, which netbed's test configuration sets lower.
ICECAST_BURST = 65535
# The default receive buffer and first prebuffering of the plug-in's settings, and the smallest
# buffer it works with.
HTTP_BUFFER = 65536
PREBUF1_PERCENT = 50
MIN_HTTP_BUFFER = 4096
# The longest wait for a mount to fill its burst; a file of a very low bitrate gets less.
WARMUP_LIMIT_S = 30.0
# Time beyond --seconds for Wine to start, the plug-in to stop and the host to quit.
HOST_SLACK_S = 60.0
MOUNT = "/bench.ogg"
OPUS_MOUNT = "/bench.opus"
# What every netbench run that played prints as numbers; a run without one of them failed,
# whatever its exit status said.
RUN_FIGURES = ["first_block_ms", "audio_seconds_played", "decode_cpu_ms"]


class BenchFailed(Exception):
    """A run or a server of the benchmark failed; the text says which and why."""


def stream_facts(path):
    """(seconds of audio, average bit rate in kbit/s, [(play time in s, audio bytes up to and
    with that page)]) of the first link of an Ogg Vorbis file, from its pages. The header pages
    (granule position 0) are left out: icecast keeps them apart and sends them before the burst."""
    with open(path, "rb") as f:
        data = f.read()
    pages = netbed.ogg_pages(data)
    rate = 0
    for page in pages:
        if page.bos and page.body[:7] == b"\x01vorbis":
            rate = struct.unpack_from("<I", page.body, 12)[0]
            break
    if rate == 0:
        raise ValueError(f"{path}: no Vorbis stream")
    timeline = []
    sent = 0
    for page in pages:
        if page.granule != 0:
            sent += len(page.raw)
            timeline.append((max(page.granule, 0) / rate, sent))
        if page.eos:
            break
    if not timeline:
        raise ValueError(f"{path}: no audio pages")
    seconds = timeline[-1][0]
    return seconds, sent * 8 / seconds / 1000 if seconds > 0 else 0.0, timeline


def warmup_seconds(timeline, burst):
    """How long after its start the source client has sent `burst` bytes: it sends each page
    netbed.SourceClient.LEAD_S before the page's play time."""
    for at, sent in timeline:
        if sent >= burst:
            return max(0.0, at - netbed.SourceClient.LEAD_S)
    return timeline[-1][0]


def prebuffer_bytes(extra):
    """What the plug-in fills before it plays, under the settings among the netbench options."""
    settings = {}
    for i, arg in enumerate(extra):
        if arg == "--set" and i + 1 < len(extra):
            text = extra[i + 1]
        elif arg.startswith("--set="):
            text = arg[len("--set="):]
        else:
            continue
        name, _, number = text.partition("=")
        if name.lower() in ("http_bsize", "prebuf1") and number.lstrip("-").isdigit():
            settings[name.lower()] = int(number)
    size = max(settings.get("http_bsize", HTTP_BUFFER), MIN_HTTP_BUFFER)
    return size * settings.get("prebuf1", PREBUF1_PERCENT) // 100, size


def time_to_body_bytes(port, path, count):
    """Milliseconds from connecting to 127.0.0.1:port until `count` bytes of the body of GET path
    have arrived, for a plain client that does nothing else; None when they do not arrive within
    netbed.CALL_LIMIT_S."""
    started = time.monotonic()
    deadline = started + netbed.CALL_LIMIT_S
    with socket.create_connection(("127.0.0.1", port), timeout=netbed.CALL_LIMIT_S) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: livebench\r\n\r\n".encode())
        data = b""
        while time.monotonic() < deadline:
            part = s.recv(65536)
            if not part:
                return None
            data += part
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and len(data) - head_end - 4 >= count:
                return (time.monotonic() - started) * 1000
    return None


def figures_of(text):
    """The "name: value" lines of netbench's output as {name: first number of the value}."""
    found = {}
    for line in text.splitlines():
        name, sep, value = line.partition(": ")
        if sep and value.split() and value.split()[0].replace(".", "", 1).isdigit():
            found[name] = float(value.split()[0])
    return found


def run_netbench(args, url, seconds, extra):
    """Runs the host's netbench on url; prints what it printed; returns its figures. Raises
    BenchFailed when the run failed or printed no figures."""
    host = os.path.join(args.build, "tarvoxhost.exe")
    wine = os.path.join(args.build, "wine-run.sh")
    command = [wine, host, "netbench", url, "--seconds", str(seconds), *extra]
    try:
        proc = subprocess.run(command, capture_output=True, text=True, errors="replace",
                              timeout=seconds + HOST_SLACK_S)
    except subprocess.TimeoutExpired:
        raise BenchFailed(f"netbench on {url} did not finish within {seconds + HOST_SLACK_S:.0f} s")
    sys.stdout.write(proc.stdout)
    sys.stdout.flush()
    said = f": {proc.stderr.strip()}" if proc.stderr.strip() else ""
    if proc.returncode != 0:
        raise BenchFailed(f"netbench on {url} failed with exit status {proc.returncode}{said}")
    figures = figures_of(proc.stdout)
    missing = [name for name in RUN_FIGURES if name not in figures]
    if missing:
        raise BenchFailed(f"netbench on {url} exited with status 0 but printed no {', '.join(missing)}"
                          f" (the host run did not get to play){said}")
    if figures["audio_seconds_played"] <= 0:
        raise BenchFailed(f"netbench on {url} played no audio in {seconds} s")
    return figures


# The two netbench figures that the comparisons divide, with what each one is.
STEADY_SHARE = ("steady_cpu_share_of_core_pct", "decode thread's share of a core from the first write on")
CPU_PER_MINUTE = ("decode_cpu_ms_per_audio_min", "decode thread CPU ms per minute of audio over the whole run")


def ratio_text(measured, baseline, figure, target):
    """The value of `figure` (name, description) in `measured` over that in `baseline`, with both
    values and the target, as one line's text."""
    name, what = figure
    if name not in measured or name not in baseline:
        # netbench prints "n/a" for a share over no time; such a run has no value to divide.
        return f"n/a ({what}, not measured in both runs; target < {target:.2f})"
    a, b = measured[name], baseline[name]
    value = f"{a / b:.3f}" if b > 0 else "n/a"
    return f"{value} ({what}, {a:g} over {b:g}; target < {target:.2f})"


def compare_tls(args, icecast, extra):
    """Section 3: the live mount through the nginx front, plain and TLS."""
    tlsbed.trust_test_root()
    front = tlsbed.TlsNginx(root=os.path.dirname(args.file), live_port=icecast.port)
    front.start()
    try:
        results = {}
        for label, url in [("plain HTTP", front.plain_url("/live" + MOUNT)),
                           ("TLS", front.url("good", "/live" + MOUNT))]:
            print(f"== live stream through an nginx front over {label}: {url}")
            sys.stdout.flush()
            results[label] = run_netbench(args, url, args.tls_seconds, extra)
    finally:
        front.stop()
    plain, secure = results["plain HTTP"], results["TLS"]
    print("== TLS against plain HTTP, the same live stream")
    # The steady figure is the stream's running cost. The whole run adds what happens once per
    # connection and once per process: the handshake with its certificate check, and the first
    # use of the TLS libraries and of the system's certificate store.
    print("tls_vs_plain_steady_ratio: " + ratio_text(secure, plain, STEADY_SHARE, TLS_RATIO_TARGET))
    print("tls_vs_plain_cpu_ratio: " + ratio_text(secure, plain, CPU_PER_MINUTE, TLS_RATIO_TARGET))
    print(f"tls_extra_cpu_ms: {secure['decode_cpu_ms'] - plain['decode_cpu_ms']:g} "
          f"(decode thread CPU of the TLS run less that of the plain run)")


def ogginfo_verdict(path, tool="ogginfo"):
    """ogginfo's (or opusinfo's) verdict on a saved file, as one line's text. The file is clean
    when the tool exits with 0 and prints no "warning" or "error" anywhere."""
    try:
        proc = subprocess.run([tool, path], capture_output=True, text=True, errors="replace",
                              timeout=OGGINFO_LIMIT_S)
    except FileNotFoundError:
        return f"n/a ({tool} is not installed)"
    except subprocess.TimeoutExpired:
        return f"not clean ({tool} did not finish within {OGGINFO_LIMIT_S:.0f} s)"
    lines = (proc.stdout + proc.stderr).splitlines()
    complaints = [line.strip() for line in lines if "warning" in line.lower() or "error" in line.lower()]
    length = next((line.split(":", 1)[1].strip() for line in lines
                   if line.strip().lower().startswith("playback length:")), None)
    length_text = f", playback length {length}" if length else ""
    if proc.returncode == 0 and not complaints:
        return f"clean (exit status 0, no warning or error{length_text})"
    first = f", the first: {complaints[0]}" if complaints else ""
    return f"not clean (exit status {proc.returncode}, warnings or errors on {len(complaints)} lines{first})"


def report_saved_file(folder, prefix="", extension=".ogg", tool="ogginfo"):
    """Prints the size of the recording in `folder` (the file with `extension`) and the verdict
    of `tool` on it, under names that begin with `prefix`; raises BenchFailed when there is none."""
    names = sorted(os.listdir(folder))
    saved = [name for name in names if name.lower().endswith(extension)]
    if not saved:
        listing = ", ".join(names) if names else "nothing"
        raise BenchFailed(f"the runs with saving on left no {extension} recording (the folder holds {listing})")
    # One play makes one recording; should there be more, the largest is the one that ran.
    largest = max(saved, key=lambda name: os.path.getsize(os.path.join(folder, name)))
    path = os.path.join(folder, largest)
    others = f"; {len(saved) - 1} more {extension} files beside it" if len(saved) > 1 else ""
    print(f"{prefix}saved_file_bytes: {os.path.getsize(path)} ({largest}{others})")
    print(f"{prefix}saved_file_{tool}: {ogginfo_verdict(path, tool)}")


def saving_runs(args, url, label, folder, extra):
    """Plays `url` with saving off, on, on and off, so that a drift in the machine's load over the
    runs weighs on both alike; returns the pooled figures (on, off)."""
    dumpdir = wine_path(folder) + "\\"
    # Our settings come after the caller's, so that they are the ones that count.
    settings = {"off": ["--set", "fsave=0"], "on": ["--set", "fsave=1", "--set", "dumpdir=" + dumpdir]}
    results = {"off": [], "on": []}
    for state in ("off", "on", "on", "off"):
        print(f"== {label} with saving {state} ({' '.join(settings[state][1::2])}): {url}")
        sys.stdout.flush()
        results[state].append(run_netbench(args, url, args.save_seconds, [*extra, *settings[state]]))
    return pooled(results["on"]), pooled(results["off"])


def compare_saving(args, icecast, extra):
    """Section 4: the Vorbis mount, then the Opus mount, each with saving off and on; the two
    codecs' figures printed side by side."""
    folders = [tempfile.mkdtemp(prefix="livebench-save-") for _ in range(2)]
    try:
        vorbis = saving_runs(args, icecast.url(MOUNT), "live stream", folders[0], extra)
        opus = saving_runs(args, icecast.url(OPUS_MOUNT), "Opus live stream", folders[1], extra)
        print("== saving the stream while it plays against not saving, the same live stream")
        print(f"order: off, on, on, off, each for {args.save_seconds} s, for the Vorbis stream, then for the "
              f"Opus one ({os.path.basename(args.opus_file)}); the figures of each pair are pooled")
        for prefix, (on, off) in (("", vorbis), ("opus_", opus)):
            print(f"{prefix}save_vs_plain_cpu_ratio: " + ratio_text(on, off, CPU_PER_MINUTE, SAVE_RATIO_TARGET))
            print(f"{prefix}save_vs_plain_steady_ratio: " + ratio_text(on, off, STEADY_SHARE, SAVE_RATIO_TARGET))
        report_saved_file(folders[0])
        report_saved_file(folders[1], "opus_", ".opus", "opusinfo")
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


def pooled(runs):
    """The two compared figures over several runs: CPU per minute of audio from the runs' summed
    CPU time and audio, the share of a core as the mean of the runs'."""
    cpu = sum(r.get("decode_cpu_ms", 0.0) for r in runs)
    minutes = sum(r.get("audio_seconds_played", 0.0) for r in runs) / 60.0
    return {
        CPU_PER_MINUTE[0]: round(cpu / minutes, 1) if minutes > 0 else 0.0,
        STEADY_SHARE[0]: round(sum(r.get(STEADY_SHARE[0], 0.0) for r in runs) / len(runs), 3),
    }


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_argument(parser)
    parser.add_argument("--file", help="the Ogg Vorbis file both servers give "
                        "(default: BUILD/fixtures/bench10min-music.ogg, made by scripts/bench.sh)")
    parser.add_argument("--seconds", type=int, default=60, help="wall time of the live run (default 60)")
    parser.add_argument("--file-seconds", type=int, default=10,
                        help="wall time of the run from nginx (default 10)")
    parser.add_argument("--tls-seconds", type=int, default=None,
                        help="wall time of each run of the TLS comparison (default: --seconds)")
    parser.add_argument("--save-seconds", type=int, default=None,
                        help="wall time of each run of the saving comparison (default: --seconds)")
    parser.add_argument("--opus-file", help="the Ogg Opus file of the saving comparison's second mount (default: "
                        "FILE with .opus, made from FILE by oggdec and opusenc when missing)")
    parser.add_argument("--burst", type=int, default=ICECAST_BURST,
                        help=f"icecast's burst on connect in bytes (default {ICECAST_BURST}, its own default)")
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    extra = argv[cut + 1:]
    if args.tls_seconds is None:
        args.tls_seconds = args.seconds
    if args.save_seconds is None:
        args.save_seconds = args.seconds
    if min(args.seconds, args.file_seconds, args.tls_seconds, args.save_seconds) < 1 or args.burst < 0:
        parser.error("--seconds, --file-seconds, --tls-seconds and --save-seconds must be at least 1, "
                     "--burst not negative")
    args.file = os.path.abspath(args.file or os.path.join(args.build, "fixtures", "bench10min-music.ogg"))
    args.opus_given = args.opus_file is not None
    args.opus_file = os.path.abspath(args.opus_file or os.path.splitext(args.file)[0] + ".opus")
    return args, extra


def main(argv):
    global netbed, tlsbed
    args, extra = parse_arguments(argv)
    netbed, tlsbed = import_test_modules(args.build, "netbed", "tlsbed")
    for path in (args.file, os.path.join(args.build, "tarvoxhost.exe")):
        if not os.path.isfile(path):
            print(f"livebench: no such file: {path}", file=sys.stderr)
            return 2
    try:
        audio_seconds, kbps, timeline = stream_facts(args.file)
        if not os.path.isfile(args.opus_file):
            if args.opus_given:
                print(f"livebench: no such file: {args.opus_file}", file=sys.stderr)
                return 2
            # As the Opus benchmark makes it, beside the Vorbis file.
            make_opus(args.file)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"livebench: {error}", file=sys.stderr)
        return 2
    prebuffer, buffer_size = prebuffer_bytes(extra)

    # SIGTERM ends the run like an interrupt, so that the servers are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    icecast = netbed.Icecast(mounts={MOUNT: (args.file, {"Ice-Name": "Corvalen Bench"}),
                                     OPUS_MOUNT: (args.opus_file, {"Ice-Name": "Corvalen Bench Opus"})},
                             burst_size=args.burst)
    nginx = netbed.Nginx(root=os.path.dirname(args.file))
    ok = True
    try:
        icecast.start()
        nginx.start()
        warmup = min(warmup_seconds(timeline, args.burst), WARMUP_LIMIT_S, audio_seconds)
        print(f"== live stream: icecast2 {MOUNT}, fed in real time from {os.path.basename(args.file)} "
              f"({kbps:.1f} kbit/s average); burst on connect {args.burst} bytes, filled for "
              f"{warmup:.1f} s before the listener connects; prebuffering {prebuffer} bytes of a "
              f"{buffer_size}-byte buffer")
        sys.stdout.flush()
        time.sleep(warmup + 0.5)
        if icecast.sources[MOUNT].error:
            raise netbed.ServerError(f"the source of {MOUNT} failed: {icecast.sources[MOUNT].error}")
        run_netbench(args, icecast.url(MOUNT), args.seconds, extra)
        server_ms = time_to_body_bytes(icecast.port, MOUNT, prebuffer)
        if server_ms is not None:
            print(f"note: for comparison with first_block_ms, a plain socket client got the first "
                  f"{prebuffer} bytes from the mount {server_ms:.1f} ms after connecting")
        if kbps > 0:
            print(f"note: with no burst, {prebuffer} bytes at {kbps:.1f} kbit/s take "
                  f"{prebuffer * 8 / (kbps * 1000):.2f} s to arrive before the first block")

        print(f"== file over nginx: /files/{os.path.basename(args.file)}, sent as fast as the loopback "
              f"link and the receive buffer take it (no burst, no real-time pacing)")
        sys.stdout.flush()
        run_netbench(args, nginx.url("/files/" + os.path.basename(args.file)), args.file_seconds, extra)
        compare_tls(args, icecast, extra)
        compare_saving(args, icecast, extra)
    except (BenchFailed, netbed.ServerError, OSError, RuntimeError) as error:
        print(f"livebench: {error}", file=sys.stderr)
        print("livebench: FAILED", file=sys.stderr)
        ok = False
    finally:
        nginx.stop()
        icecast.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
