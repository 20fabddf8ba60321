"""Servers on loopback that misbehave on purpose, for the tests of the plug-in's stream client.

HostileServer is a small threaded HTTP-ish server on 127.0.0.1 (a free port, chosen when it
starts). Each connection reads one request and then plays the scenario its path names:

    /silent                 accepts, reads the request and says nothing
    /drip-all               a valid response (200, then stereo44.ogg), one byte per second
    /drip                   valid headers and the first 8 KB of stereo44.ogg at once (enough
                            for the decoder's headers), then one byte per second
    /endless-headers        a 200 status line, then header lines for ever, one per 50 ms
    /long-line              a 200 status line, one header line of 1 MB, then stereo44.ogg
    /many-lines             a 200 status line, 100,000 header lines, then stereo44.ogg
    /bad-status             a status line without a status code, then stereo44.ogg
    /404, /500              that status with an HTML body, then close
    /not-ogg                200 and 20 KB of HTML said to be Ogg, then close
    /short-length           Content-Length 20,000 bytes more than stereo44.ogg, the file, close
    /long-length            Content-Length of stereo44.ogg, then that file and mono.ogg after
                            it; the connection stays open
    /reset                  200 without a length, 40 KB of six.ogg, then a reset (SO_LINGER 0)
    /chunked                stereo44.ogg with Transfer-Encoding: chunked, in odd chunk sizes,
                            one chunk line with an extension, a trailer after the last chunk;
                            the connection stays open as a keep-alive server would keep it
    /redirect-unresolvable  302 to http://no-such-host.invalid/
    /redirect-loop          302 to /redirect-loop on this server, for ever
    /stall                  200 without a length and the first 40 KB of six.ogg, then nothing
    /file/NAME              the fixture NAME (from CORVALEN_FIXTURES), with its length and
                            byte ranges, as a plain server serves a file
    /live/NAME?name=TEXT&loops=N
                            the fixture NAME as a live stream (no length, no ranges), sent whole
                            N times (default 1), each pass under serial numbers of its own as a
                            radio server gives them, then an orderly close; with name, an
                            "icy-name" header of the percent-decoded TEXT as raw UTF-8 bytes
    /first-page             200 without a length, only the first page of stereo44.ogg (the
                            identification header), then nothing
    /stall-then-silent      the first request for a path (query included) as /stall, every
                            later one as /silent
    /then-other?first=A&next=B
                            a live stream (no length) of the fixture A for the first request of
                            a path (query included), of B for every later one, then a close

A CONNECT request (a client that takes the server for its proxy) gets no answer at all: the
tunnel it asks for never opens.

Anything else gets a plain 404. Every wait is bounded: a connection ends when its client goes
away, when the server stops, or when the server's time limit passes, and the server stops itself
at that limit.

FullAcceptQueue is a listener whose accept queue is full (listen backlog 0, one held client,
never accepted): a new connect to it stays in SYN_SENT, which is the client's "connecting" state.

SilentNameServer is a UDP port 53 on a loopback address that never answers, with the
resolv.conf that names it: a process that sees that file blocks in every name lookup.

Run as a script, the server prints its port and serves until the time limit or Ctrl-C.
"""
import os
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

FIXTURES = os.environ.get("CORVALEN_FIXTURES", "")

# What a connection sends at most before it gives up on a client that does not read.
SEND_SLICE = 16384
# How often a waiting connection looks at its client and at the server's stop flag.
POLL_SECONDS = 0.05
# A request head larger than this, or slower than this, is not a request.
MAX_REQUEST_BYTES = 65536
REQUEST_SECONDS = 10.0

DRIP_HEAD_BYTES = 8192
STALL_BYTES = 40960
RESET_BYTES = 40960
LONG_LINE_BYTES = 1024 * 1024
MANY_LINES = 100000
# Chunk sizes of /chunked, used in turn: odd, some below and some above the client's line and
# read sizes.
CHUNK_SIZES = [1, 7, 333, 4097, 65, 2000, 13, 1021]


def fixture_bytes(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class ClientGone(Exception):
    """The client closed or reset the connection, or the server is stopping."""


class Connection:
    """One accepted connection with bounded sends and waits."""

    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.method = ""
        # Monotonic times: the request read, the last byte sent, the client seen to go away.
        self.asked_at = None
        self.last_sent_at = None
        self.gone_at = None
        sock.settimeout(POLL_SECONDS)

    def ending(self):
        return self.server.stopping.is_set() or time.monotonic() >= self.server.deadline

    def read_request(self):
        """(path, headers as a dict with lower-case names), or None for no request."""
        data = b""
        limit = time.monotonic() + REQUEST_SECONDS
        while b"\r\n\r\n" not in data and b"\n\n" not in data:
            if len(data) > MAX_REQUEST_BYTES or time.monotonic() > limit or self.ending():
                return None
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        lines = data.decode("latin-1").replace("\r\n", "\n").split("\n")
        parts = lines[0].split(" ")
        if len(parts) < 2:
            return None
        self.method = parts[0]
        self.asked_at = time.monotonic()
        headers = {}
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if colon:
                headers[name.strip().lower()] = value.strip()
        return parts[1], headers

    def send(self, data):
        """Sends all of data; raises ClientGone when the client goes away or the server stops."""
        view = memoryview(data)
        while view:
            if self.ending():
                raise ClientGone()
            try:
                sent = self.sock.send(view[:SEND_SLICE])
            except socket.timeout:
                continue
            except OSError:
                self.gone_at = time.monotonic()
                raise ClientGone()
            view = view[sent:]
            self.last_sent_at = time.monotonic()

    def wait(self, seconds):
        """Waits, watching the client; raises ClientGone when it leaves or the server stops."""
        until = time.monotonic() + seconds
        while True:
            if self.ending():
                raise ClientGone()
            left = until - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.sock], [], [], min(left, POLL_SECONDS))
            if readable:
                try:
                    # Whatever a client sends after its request is read and dropped; an empty
                    # read is its close.
                    if not self.sock.recv(4096):
                        self.gone_at = time.monotonic()
                        raise ClientGone()
                except socket.timeout:
                    pass
                except OSError:
                    self.gone_at = time.monotonic()
                    raise ClientGone()

    def hold(self):
        """Keeps the connection open until the client goes away or the server stops."""
        while True:
            self.wait(1.0)

    def reset(self):
        """Closes with a reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def finish(self):
        """An orderly close: the client reads the rest and then the end of the stream."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def header_block(*header_lines):
    """Header lines and the empty line that ends them."""
    return ("".join(h + "\r\n" for h in header_lines) + "\r\n").encode("latin-1")


def head(status, *header_lines):
    return ("HTTP/1.1 " + status + "\r\n").encode("latin-1") + header_block(*header_lines)


def html(status):
    body = ("<html><head><title>" + status + "</title></head><body><h1>" + status + "</h1>" +
            "<p>" + "This is not audio. " * 40 + "</p></body></html>\n").encode("latin-1")
    return head(status, "Content-Type: text/html", "Content-Length: %d" % len(body), "Connection: close") + body


def ogg_headers(length=None, *extra):
    lines = ["Content-Type: application/ogg", *extra]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    return header_block(*lines)


def ogg_head(length=None, *extra):
    return b"HTTP/1.1 200 OK\r\n" + ogg_headers(length, *extra)


def scenario_silent(conn, headers):
    conn.hold()


def scenario_drip_all(conn, headers):
    data = ogg_head() + fixture_bytes("stereo44.ogg")
    for i in range(len(data)):
        conn.send(data[i:i + 1])
        conn.wait(1.0)


def scenario_drip(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    conn.send(ogg_head() + body[:DRIP_HEAD_BYTES])
    for i in range(DRIP_HEAD_BYTES, len(body)):
        conn.wait(1.0)
        conn.send(body[i:i + 1])
    conn.hold()


def scenario_endless_headers(conn, headers):
    conn.send(b"HTTP/1.1 200 OK\r\n")
    n = 0
    while True:
        conn.send(b"X-Filler-%d: %d\r\n" % (n, n))
        n += 1
        conn.wait(0.05)


def scenario_long_line(conn, headers):
    conn.send(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * LONG_LINE_BYTES + b"\r\n" + ogg_headers() +
              fixture_bytes("stereo44.ogg"))
    conn.finish()


def scenario_many_lines(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    lines = b"".join(b"X-Line-%06d: %06d\r\n" % (n, n) for n in range(MANY_LINES))
    conn.send(b"HTTP/1.1 200 OK\r\n" + lines + ogg_headers(len(body)) + body)
    conn.finish()


def scenario_bad_status(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    conn.send(b"HTTP/1.1 abc Broken\r\n" + ogg_headers(len(body)) + body)
    conn.finish()


def scenario_404(conn, headers):
    conn.send(html("404 Not Found"))
    conn.finish()


def scenario_500(conn, headers):
    conn.send(html("500 Internal Server Error"))
    conn.finish()


def scenario_not_ogg(conn, headers):
    body = (b"<html><body>" + b"<p>Not an Ogg stream at all.</p>\n" * 640 + b"</body></html>\n")[:20480]
    conn.send(ogg_head(len(body)) + body)
    conn.finish()


def scenario_short_length(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    conn.send(ogg_head(len(body) + 20000) + body)
    conn.finish()


def scenario_long_length(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    # What follows the stated length is a stream of its own: a client that reads on plays it.
    conn.send(ogg_head(len(body)) + body + fixture_bytes("mono.ogg"))
    conn.hold()


def scenario_reset(conn, headers):
    conn.send(ogg_head() + fixture_bytes("six.ogg")[:RESET_BYTES])
    # Time for the client to take the bytes in, so that the reset comes mid-body rather than
    # before the body could arrive.
    conn.wait(0.5)
    conn.reset()


def scenario_chunked(conn, headers):
    body = fixture_bytes("stereo44.ogg")
    out = [ogg_head(None, "Transfer-Encoding: chunked")]
    pos = 0
    n = 0
    while pos < len(body):
        size = min(CHUNK_SIZES[n % len(CHUNK_SIZES)], len(body) - pos)
        extension = b";name=value" if n == 2 else b""
        out.append(b"%x%s\r\n" % (size, extension) + body[pos:pos + size] + b"\r\n")
        pos += size
        n += 1
    out.append(b"0\r\nX-Trailer: done\r\n\r\n")
    conn.send(b"".join(out))
    conn.hold()


def scenario_redirect_unresolvable(conn, headers):
    conn.send(head("302 Found", "Location: http://no-such-host.invalid/", "Content-Length: 0", "Connection: close"))
    conn.finish()


def scenario_redirect_loop(conn, headers):
    location = "http://127.0.0.1:%d/redirect-loop" % conn.server.port
    conn.send(head("302 Found", "Location: " + location, "Content-Length: 0", "Connection: close"))
    conn.finish()


def scenario_stall(conn, headers):
    conn.send(ogg_head() + fixture_bytes("six.ogg")[:STALL_BYTES])
    conn.hold()


def scenario_gone_after_one(conn, headers):
    # A live stream (no length) that ends after one pass, on a server that then has it no more:
    # the first request for a path (query included) gets mono.ogg, every later one a 404.
    with conn.server._lock:
        asked = sum(1 for path, _ in conn.server.requests if path == conn.path)
    if asked == 1:
        conn.send(ogg_head() + fixture_bytes("mono.ogg"))
    else:
        conn.send(html("404 Not Found"))
    conn.finish()


def serve_live(conn, target):
    name, _, query = target.partition("?")
    path = os.path.join(FIXTURES, os.path.basename(name))
    if not name or not os.path.isfile(path):
        conn.send(html("404 Not Found"))
        conn.finish()
        return
    extra = b""
    loops = 1
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
        if key == "name":
            extra = b"icy-name: " + value.encode("utf-8", "surrogateescape") + b"\r\n"
        elif key == "loops" and value.isdigit():
            loops = max(1, min(int(value), 10000))
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/ogg\r\n" + extra + b"\r\n")
    data = fixture_bytes(os.path.basename(name))
    for n in range(loops):
        conn.send(data if n == 0 else with_serials_moved(data, n * 1000))
    conn.finish()


def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def ogg_crc(data):
    """The page checksum: CRC-32 with polynomial 0x04c11db7, no reflection, starting at 0."""
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[((crc >> 24) ^ byte) & 0xFF]
    return crc


def with_serials_moved(data, step):
    """The Ogg pages of data with every serial number raised by step, checksums made anew."""
    out = bytearray()
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        page = bytearray(data[at:at + size])
        serial = (struct.unpack_from("<I", page, 14)[0] + step) & 0xFFFFFFFF
        struct.pack_into("<II", page, 14, serial, struct.unpack_from("<I", page, 18)[0])
        struct.pack_into("<I", page, 22, 0)
        struct.pack_into("<I", page, 22, ogg_crc(page))
        out += page
        at += size
    return bytes(out)


def scenario_stall_then_silent(conn, headers):
    # A live stream that stops in the middle, on a server that then never answers again: the
    # first request for a path (query included) gets /stall, every later one /silent.
    with conn.server._lock:
        asked = sum(1 for path, _ in conn.server.requests if path == conn.path)
    if asked == 1:
        scenario_stall(conn, headers)
    else:
        conn.hold()


def scenario_then_other(conn, headers):
    # A live stream (no length) that ends, then comes back as another: the first request for a
    # path (query included) gets the fixture "first", every later one "next", each whole, then
    # an orderly close.
    query = dict(urllib.parse.parse_qsl(conn.path.partition("?")[2]))
    with conn.server._lock:
        asked = sum(1 for path, _ in conn.server.requests if path == conn.path)
    name = os.path.basename(query.get("first" if asked == 1 else "next", ""))
    if not name or not os.path.isfile(os.path.join(FIXTURES, name)):
        conn.send(html("404 Not Found"))
    else:
        conn.send(ogg_head() + fixture_bytes(name))
    conn.finish()


def scenario_first_page(conn, headers):
    data = fixture_bytes("stereo44.ogg")
    segments = data[26]
    size = 27 + segments + sum(data[27:27 + segments])
    conn.send(ogg_head() + data[:size])
    conn.hold()


def serve_file(conn, name, headers):
    path = os.path.join(FIXTURES, os.path.basename(name))
    if not name or not os.path.isfile(path):
        conn.send(html("404 Not Found"))
        conn.finish()
        return
    body = fixture_bytes(os.path.basename(name))
    start = 0
    spec = headers.get("range", "")
    if spec.startswith("bytes=") and spec[6:].split("-")[0].isdigit():
        start = int(spec[6:].split("-")[0])
        if start >= len(body):
            conn.send(head("416 Range Not Satisfiable", "Content-Range: bytes */%d" % len(body),
                           "Content-Length: 0", "Connection: close"))
            conn.finish()
            return
        conn.send(head("206 Partial Content", "Content-Type: application/ogg",
                       "Content-Range: bytes %d-%d/%d" % (start, len(body) - 1, len(body)),
                       "Content-Length: %d" % (len(body) - start), "Connection: close") + body[start:])
    else:
        conn.send(ogg_head(len(body), "Accept-Ranges: bytes", "Connection: close") + body)
    conn.finish()


SCENARIOS = {
    "/silent": scenario_silent,
    "/drip-all": scenario_drip_all,
    "/drip": scenario_drip,
    "/endless-headers": scenario_endless_headers,
    "/long-line": scenario_long_line,
    "/many-lines": scenario_many_lines,
    "/bad-status": scenario_bad_status,
    "/404": scenario_404,
    "/500": scenario_500,
    "/not-ogg": scenario_not_ogg,
    "/short-length": scenario_short_length,
    "/long-length": scenario_long_length,
    "/reset": scenario_reset,
    "/chunked": scenario_chunked,
    "/redirect-unresolvable": scenario_redirect_unresolvable,
    "/redirect-loop": scenario_redirect_loop,
    "/stall": scenario_stall,
    "/gone-after-one": scenario_gone_after_one,
    "/stall-then-silent": scenario_stall_then_silent,
    "/then-other": scenario_then_other,
    "/first-page": scenario_first_page,
}


class HostileServer:
    """The scenario server. Use as a context manager, or start() and stop()."""

    def __init__(self, time_limit=300.0):
        self.time_limit = time_limit
        self.stopping = threading.Event()
        self.deadline = 0.0
        self.port = 0
        self.requests = []  # (path, headers) of every request, in arrival order
        # (path, asked, last byte sent, client gone) of every connection that ended, in
        # monotonic seconds; the last two are None when nothing was sent or the client stayed.
        self.endings = []
        self._lock = threading.Lock()
        self._listener = None
        self._threads = []

    def start(self):
        self.deadline = time.monotonic() + self.time_limit
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.settimeout(POLL_SECONDS)
        self.port = self._listener.getsockname()[1]
        accepter = threading.Thread(target=self._accept_loop, name="hostile-accept", daemon=True)
        accepter.start()
        self._threads.append(accepter)
        return self.port

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)

    def stop(self):
        self.stopping.set()
        for thread in list(self._threads):
            thread.join(timeout=2.0)
        if self._listener is not None:
            self._listener.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(sock,), name="hostile-conn", daemon=True)
            thread.start()
            with self._lock:
                self._threads = [t for t in self._threads if t.is_alive()]
                self._threads.append(thread)
        self.stopping.set()

    def _serve(self, sock):
        conn = Connection(sock, self)
        try:
            request = conn.read_request()
            if request is None:
                return
            path, headers = request
            conn.path = path
            with self._lock:
                self.requests.append((path, headers))
            scenario = SCENARIOS.get(path.split("?")[0])
            if conn.method == "CONNECT":
                conn.hold()
            elif scenario is not None:
                scenario(conn, headers)
            elif path.startswith("/live/"):
                serve_live(conn, path[len("/live/"):])
            elif path.startswith("/file/"):
                serve_file(conn, path[len("/file/"):], headers)
            else:
                conn.send(html("404 Not Found"))
                conn.finish()
        except ClientGone:
            pass
        finally:
            if conn.asked_at is not None:
                with self._lock:
                    self.endings.append((conn.path, conn.asked_at, conn.last_sent_at, conn.gone_at))
            try:
                sock.close()
            except OSError:
                pass

    def closes(self, path):
        """For each connection to path that the client closed: (seconds from the request to the
        close, seconds from the last byte sent to the close; the first again when none was
        sent)."""
        with self._lock:
            endings = [e for e in self.endings if e[0] == path and e[3] is not None]
        return [(gone - asked, gone - (sent if sent is not None else asked)) for _, asked, sent, gone in endings]


class FullAcceptQueue:
    """A listener that never accepts, with its accept queue full, so that connects hang."""

    def __init__(self):
        self.port = 0
        self._listener = None
        self._held = []

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        # Backlog 0 leaves room for one finished handshake; the held clients take it, and the
        # kernel then drops every further SYN, so that the next client waits in SYN_SENT and
        # retries for minutes.
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        for _ in range(3):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.settimeout(0.3)
            try:
                client.connect(("127.0.0.1", self.port))
            except OSError:
                client.close()
                break
            self._held.append(client)
        return self.port

    def connect_hangs(self, seconds=1.0):
        """True when a new connect neither succeeds nor fails within seconds."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(seconds)
        try:
            probe.connect(("127.0.0.1", self.port))
            return False
        except socket.timeout:
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def stop(self):
        for client in self._held:
            client.close()
        self._held = []
        if self._listener is not None:
            self._listener.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class SilentNameServer:
    """Port 53 (UDP) on a loopback address, bound and never answered."""

    def __init__(self):
        self.address = None
        self._sock = None

    def start(self):
        # 127.0.0.1 first; another run of these tests may hold port 53 there, and any address
        # of 127/8 is loopback.
        for address in ["127.0.0.1"] + ["127.0.53.%d" % n for n in range(1, 40)]:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except OSError:
                sock.close()
                continue
            self._sock = sock
            self.address = address
            return address
        raise RuntimeError("no loopback address has UDP port 53 free")

    def write_resolv_conf(self, path):
        """A resolv.conf naming only this server: a lookup waits 5 s twice, then fails."""
        with open(path, "w") as f:
            f.write("nameserver %s\noptions timeout:5 attempts:2\n" % self.address)
        return path

    def stop(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
    with HostileServer(time_limit=seconds) as server:
        print("port %d" % server.port, flush=True)
        try:
            while not server.stopping.wait(0.5):
                pass
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
