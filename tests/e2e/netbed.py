"""Real servers on loopback for the HTTP tests: nginx serving the fixtures, icecast2 fed by a
small source client, and tinyproxy with and without authentication.

Each server runs in the foreground of its own process, from a configuration written into a fresh
temporary folder, on 127.0.0.1 and a port chosen when it starts. start() returns only once the
server answers (or raises ServerError with the end of its log); stop() ends the process by its
PID and removes the folder. A test module starts what it needs in setUpModule and registers the
stop with unittest.addModuleCleanup, so that nothing is left running even when a test fails.

Every client call here has a time limit and every polling loop a bound: a live mount never ends,
and a server that does not come up must fail the test, not hang it."""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from hostrun import wav_files  # noqa: F401 (the network tests take it from here)

FIXTURES = os.environ.get("CORVALEN_FIXTURES", "")

# How long a server may take to answer after it was started, and how long any single client
# call may take.
START_LIMIT_S = 15.0
CALL_LIMIT_S = 5.0
POLL_S = 0.05


class ServerError(RuntimeError):
    """A server could not be started or did not answer."""


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, what, limit_s=START_LIMIT_S):
    """Calls check() until it returns something true, for at most limit_s seconds; returns that
    value. Exceptions of check() count as "not yet"; the last one is named on failure."""
    deadline = time.monotonic() + limit_s
    last = None
    while True:
        try:
            value = check()
            if value:
                return value
        except (OSError, http.client.HTTPException, ValueError) as error:
            last = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last})" if last else ""
            raise ServerError(f"{what}: no answer within {limit_s:.0f} s{detail}")
        time.sleep(POLL_S)


def basic_auth(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return f"Basic {token}"


def http_request(port, path, method="GET", headers=None, read_limit=1 << 20, limit_s=CALL_LIMIT_S):
    """One request to 127.0.0.1:port; returns (status, header dict with lower-case names, body).
    At most read_limit bytes of the body are read, so that a live stream can be sampled."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=limit_s)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        body = b"" if method == "HEAD" else response.read(read_limit)
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


def raw_request(port, request, limit_s=CALL_LIMIT_S, read_limit=1 << 20):
    """Sends request bytes as they are and returns what the server sent until it closed (or
    read_limit bytes). For checking framing that http.client would hide, such as chunks."""
    deadline = time.monotonic() + limit_s
    with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as s:
        s.sendall(request)
        data = b""
        while len(data) < read_limit and time.monotonic() < deadline:
            part = s.recv(65536)
            if not part:
                break
            data += part
        return data


def _fresh_dir(name):
    # Servers that drop their privileges (icecast2, tinyproxy, nginx's workers) must still reach
    # their configuration and logs in here.
    path = tempfile.mkdtemp(prefix=f"corvalen-{name}-")
    os.chmod(path, 0o755)
    return path


def _writable_dir(path):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o777)
    return path


def _tail(path, lines=15):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Server:
    """A server process with its own folder. Subclasses write the configuration, name the
    command and say when the server answers."""

    name = "server"
    # A port found free can be taken before the server binds it; a server that exits at once
    # gets another port, up to this many times.
    attempts = 3

    def __init__(self):
        self.dir = None
        self.proc = None
        self.port = None

    # Subclasses provide these.
    def configure(self):
        raise NotImplementedError

    def command(self):
        raise NotImplementedError

    def ready(self):
        raise NotImplementedError

    def logs(self):
        """Log files worth showing when the server fails."""
        return [os.path.join(self.dir, "console.log")]

    def start(self):
        if shutil.which(self.command_name) is None:
            raise ServerError(f"{self.name}: '{self.command_name}' is not installed "
                              "(scripts/setup-machine.sh installs it)")
        for attempt in range(self.attempts):
            self.dir = _fresh_dir(self.name)
            self.port = free_port()
            self.configure()
            console = open(os.path.join(self.dir, "console.log"), "wb")
            try:
                self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=console,
                                             stderr=subprocess.STDOUT, cwd=self.dir, start_new_session=True)
            finally:
                console.close()
            try:
                wait_for(lambda: self._alive() and self.ready(), f"{self.name} on port {self.port}")
                return self
            except ServerError as error:
                report = "\n".join(f"--- {os.path.basename(p)}\n{_tail(p)}" for p in self.logs())
                exited = self.proc.poll() is not None
                self.stop()
                if exited and attempt + 1 < self.attempts:
                    continue
                raise ServerError(f"{error}\n{report}") from None
        raise AssertionError("unreachable")

    def _alive(self):
        if self.proc.poll() is not None:
            raise ServerError(f"{self.name} exited with status {self.proc.returncode}")
        return True

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def url(self, path, credentials=None):
        auth = f"{credentials}@" if credentials else ""
        return f"http://{auth}127.0.0.1:{self.port}{path}"


def start(server):
    """Starts server for the calling test module (from its setUpModule) and registers the stop
    as a module cleanup, which runs even when the start or a test fails."""
    unittest.addModuleCleanup(server.stop)
    return server.start()


# ---------------------------------------------------------------------------------------------
# nginx


class NginxServer(Server):
    """nginx in the foreground from a configuration of the test bed's own: one worker, pid, logs
    and every temporary folder inside the server's folder. Subclasses build their server blocks
    and hand them to write_config."""

    command_name = "nginx"

    def write_config(self, log_format, servers):
        """Writes nginx.conf with the access log in `log_format` (an nginx log_format value,
        quoted) and the `servers` text inside the http block."""
        d = self.dir
        for sub in ("logs", "temp"):
            _writable_dir(os.path.join(d, sub))
        # Run as root, the workers would drop to "nobody", who may not read the build tree.
        user = "user root root;" if os.geteuid() == 0 else ""
        config = f"""
daemon off;
{user}
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log info;
events {{ worker_connections 128; }}
http {{
    types {{ application/ogg ogg; audio/x-wav wav; }}
    default_type application/octet-stream;
    log_format bed {log_format};
    access_log {d}/logs/access.log bed;
    client_body_temp_path {d}/temp/body;
    proxy_temp_path {d}/temp/proxy;
    fastcgi_temp_path {d}/temp/fastcgi;
    uwsgi_temp_path {d}/temp/uwsgi;
    scgi_temp_path {d}/temp/scgi;
    keepalive_timeout 5;
{servers}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(config)

    def command(self):
        return ["nginx", "-p", self.dir + "/", "-c", os.path.join(self.dir, "nginx.conf"), "-e",
                os.path.join(self.dir, "logs", "error.log")]

    def logs(self):
        return super().logs() + [os.path.join(self.dir, "logs", "error.log")]


class Nginx(NginxServer):
    """Serves the fixture folder with byte ranges under /files/, and around it:

    /r301/F ... /r308/F   a redirect of that status to /files/F (absolute URL)
    /rrel/F               302 with "Location: /files/F" (no scheme, no host)
    /rdot/a/F             302 with "Location: ../../files/F" (relative to the request's folder)
    /rnet/F               302 with "Location: //127.0.0.1:PORT/files/F" (no scheme)
    /loop/F               302 to /loopback/F, which redirects back: never ends
    /chain20/0/F          20 redirects in a row, then /files/F; /chain21/0/F: 21 of them
    /auth/F               /files/F behind Basic auth (user AUTH_USER, password AUTH_PASSWORD)
    /slow/F               /files/F at SLOW_RATE bytes per second
    /chunked/F            /files/F with Transfer-Encoding: chunked, no Content-Length, no ranges
    /ready                204, for the start-up check

    The access log records, per request: method, URI, status, and the Via, Range and
    Authorization headers the client sent (see requests())."""

    name = "nginx"
    AUTH_USER = "listener"
    AUTH_PASSWORD = "open-sesame"
    SLOW_RATE = 8192
    CHAIN_LENGTHS = (20, 21)

    def __init__(self, root=None):
        super().__init__()
        self.root = os.path.abspath(root or FIXTURES)
        if not os.path.isdir(self.root):
            raise ServerError(f"nginx: fixture folder {self.root!r} does not exist (CORVALEN_FIXTURES)")

    def _htpasswd(self):
        # The salted SHA-1 scheme nginx reads itself, so that no crypt tool is needed.
        salt = os.urandom(8)
        digest = hashlib.sha1(self.AUTH_PASSWORD.encode() + salt).digest()
        return f"{self.AUTH_USER}:{{SSHA}}{base64.b64encode(digest + salt).decode()}\n"

    def configure(self):
        d = self.dir
        with open(os.path.join(d, "htpasswd"), "w") as f:
            f.write(self._htpasswd())
        os.chmod(os.path.join(d, "htpasswd"), 0o644)
        base = f"http://127.0.0.1:{self.port}"
        redirects = "\n".join(f"        location ~ ^/r{code}/(.+)$ {{ return {code} {base}/files/$1; }}"
                              for code in (301, 302, 303, 307, 308))
        chains = []
        for length in self.CHAIN_LENGTHS:
            for hop in range(length):
                target = f"/chain{length}/{hop + 1}/$1" if hop + 1 < length else "/files/$1"
                chains.append(f"        location ~ ^/chain{length}/{hop}/(.+)$ {{ return 302 {base}{target}; }}")
        log_format = "'$request_method $uri $request_uri $status \"$http_via\" \"$http_range\" \"$http_authorization\"'"
        self.write_config(log_format, f"""
    server {{
        listen 127.0.0.1:{self.port};
        server_name 127.0.0.1;
        location = /ready {{ return 204; }}
        location /files/ {{ alias {self.root}/; }}
{redirects}
        location ~ ^/rrel/(.+)$ {{ absolute_redirect off; return 302 /files/$1; }}
        location ~ ^/rdot/a/(.+)$ {{ absolute_redirect off; return 302 ../../files/$1; }}
        location ~ ^/rnet/(.+)$ {{ absolute_redirect off; return 302 //127.0.0.1:{self.port}/files/$1; }}
        location ~ ^/loop/(.+)$ {{ return 302 {base}/loopback/$1; }}
        location ~ ^/loopback/(.+)$ {{ return 302 {base}/loop/$1; }}
{chr(10).join(chains)}
        location /auth/ {{
            auth_basic "corvalen";
            auth_basic_user_file {d}/htpasswd;
            alias {self.root}/;
        }}
        location /slow/ {{ alias {self.root}/; limit_rate {self.SLOW_RATE}; }}
        # A response filter that may change the body's length makes nginx drop the file's
        # Content-Length and frame the body in chunks for an HTTP/1.1 client. The text it
        # looks for never occurs in the fixtures, so the bytes pass unchanged.
        location /chunked/ {{
            alias {self.root}/;
            sub_filter_types application/ogg;
            sub_filter "corvalen-no-such-text" "";
            # Small reads of the file give many chunks of an odd size.
            sendfile off;
            output_buffers 2 1001;
        }}
    }}
""")
    def ready(self):
        return http_request(self.port, "/ready", method="HEAD")[0] == 204

    def requests(self):
        """The requests served so far, oldest first, as dicts: method, uri (with "." and ".."
        segments resolved, as nginx serves it), request_uri (as the client sent it), status,
        via, range, authorization ("-" when the header was absent)."""
        entries = []
        pattern = re.compile(r'^(\S+) (\S+) (\S+) (\d+) "([^"]*)" "([^"]*)" "([^"]*)"$')
        with open(os.path.join(self.dir, "logs", "access.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = pattern.match(line.rstrip("\n"))
                if m:
                    method, uri, request_uri, status, via, rng, auth = m.groups()
                    entries.append({"method": method, "uri": uri, "request_uri": request_uri,
                                    "status": int(status), "via": via, "range": rng, "authorization": auth})
        return entries

    def clear_requests(self):
        """Empties the access log (nginx keeps appending to the same file)."""
        with open(os.path.join(self.dir, "logs", "access.log"), "w"):
            pass


# ---------------------------------------------------------------------------------------------
# icecast2 and its source client

class OggPage:
    def __init__(self, raw):
        self.raw = bytes(raw)

    @property
    def bos(self):
        return bool(self.raw[5] & 2)

    @property
    def eos(self):
        return bool(self.raw[5] & 4)

    @property
    def granule(self):
        return struct.unpack_from("<q", self.raw, 6)[0]

    @property
    def body(self):
        segments = self.raw[26]
        return bytes(self.raw[27 + segments:])


def ogg_pages(data):
    """The pages of an Ogg file, in order."""
    pages = []
    at = 0
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            raise ValueError(f"no Ogg page at byte {at}")
        segments = data[at + 26]
        lacing = data[at + 27:at + 27 + segments]
        size = 27 + segments + sum(lacing)
        pages.append(OggPage(data[at:at + size]))
        at += size
    return pages


class SourceClient(threading.Thread):
    """Feeds an Ogg Vorbis or Opus file to an icecast mount in a loop, in real time: each page is sent
    when the play time its granule position marks is LEAD_S away. (icecast gives every link it
    passes on a serial number of its own, so the passes need not differ.) Stops with stop();
    error holds what ended it otherwise.

    once: the file is sent one time, and the source leaves the mount when its last page has
    played. cut_at=(link, seconds): the source leaves in the middle of that link (counted from 0)
    instead, once the pages up to that play time have played; a radio stream broken off. When
    the source has left, icecast closes its listeners' connections and `ended` is set.

    hold_at=(link, seconds): the source stops before the first page past that play time of that
    link, sets `held`, and goes on (its clock moved on by the pause) once release() is called: a
    test lets its listener in at a place of its choosing, however long the player takes to start.
    The hold must end within the server's source timeout."""

    LEAD_S = 0.5

    def __init__(self, port, mount, password, path, headers=None, once=False, cut_at=None, hold_at=None):
        super().__init__(daemon=True, name=f"source {mount}")
        self.port, self.mount, self.password = port, mount, password
        self.headers = headers or {}
        with open(path, "rb") as f:
            self.pages = ogg_pages(f.read())
        self.once = once or cut_at is not None
        self.cut_at = cut_at
        self.hold_at = hold_at
        self.held = threading.Event()
        self._released = threading.Event()
        self._stopping = threading.Event()
        self.ended = threading.Event()
        self.error = None
        self.sock = None
        # The granule position of the last page sent that has one: where in its link the mount
        # stands; and that link's place in the file, from 0.
        self.last_granule = 0
        self.link = 0

    def _connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=CALL_LIMIT_S)
        lines = [f"PUT {self.mount} HTTP/1.1", f"Host: 127.0.0.1:{self.port}",
                 f"Authorization: {basic_auth('source', self.password)}",
                 "Content-Type: application/ogg", "Ice-Public: 0", "Expect: 100-continue"]
        lines += [f"{k}: {v}" for k, v in self.headers.items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer and len(answer) < 4096:
            part = s.recv(4096)
            if not part:
                break
            answer += part
        status = answer.split(b"\r\n", 1)[0]
        if b" 100 " not in status + b" " and b" 200 " not in status + b" ":
            s.close()
            answer = status.decode(errors="replace")
            raise ServerError(f"icecast refused the source on {self.mount}: {answer!r}")
        return s

    def run(self):
        try:
            self.sock = self._connect()
            started = time.monotonic()
            offset = 0.0  # play time of the start of the current link
            rate = 44100
            due = started
            while not self._stopping.is_set():
                link = -1
                for page in self.pages:
                    if page.bos:
                        link += 1
                    if page.bos and page.body[:7] == b"\x01vorbis":
                        rate = struct.unpack_from("<I", page.body, 12)[0]
                    elif page.bos and page.body[:8] == b"OpusHead":
                        # Opus granule positions count at 48 kHz, whatever rate the header names.
                        rate = 48000
                    if page.granule > 0:
                        if self.cut_at and link == self.cut_at[0] and page.granule / rate > self.cut_at[1]:
                            break
                        if (self.hold_at and not self._released.is_set() and link == self.hold_at[0] and
                                page.granule / rate > self.hold_at[1]):
                            self.held.set()
                            paused = time.monotonic()
                            while not self._released.wait(0.05):
                                if self._stopping.is_set():
                                    return
                            started += time.monotonic() - paused
                        due = started + offset + page.granule / rate - self.LEAD_S
                        if self._stopping.wait(max(0.0, due - time.monotonic())):
                            return
                    self.sock.sendall(page.raw)
                    self.link = link
                    if page.granule > 0:
                        self.last_granule = page.granule
                    if page.eos:
                        offset += max(page.granule, 0) / rate
                if self.once:
                    # As a live source does, it stays until what it sent has played.
                    if self._stopping.wait(max(0.0, due + self.LEAD_S - time.monotonic())):
                        return
                    break
        except OSError as error:
            if not self._stopping.is_set():
                self.error = error
        except ServerError as error:
            self.error = error
        finally:
            if self.sock is not None:
                self.sock.close()
            self.ended.set()

    def release(self):
        self._released.set()

    def stop(self):
        self._stopping.set()
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.join(timeout=5)


class Icecast(Server):
    """icecast2 with live mounts, each fed by a SourceClient looping a fixture.

    mounts: {mount: (fixture file, source headers)}; the default has /live.ogg, which loops
    chained_same.ogg and is named STREAM_NAME by its source (listeners see "icy-name"), and
    /named.ogg, whose source gives no name and whose mount adds a literal "Ice-Name" header
    with MOUNT_NAME."""

    name = "icecast"
    command_name = "icecast2"
    SOURCE_PASSWORD = "source-pw"
    ADMIN_USER = "admin"
    ADMIN_PASSWORD = "admin-pw"
    STREAM_NAME = "Corvalen Loopback Radio"
    MOUNT_NAME = "Corvalen Named Mount"

    def __init__(self, mounts=None, burst_size=16384, source_timeout=10):
        super().__init__()
        self.mounts = mounts or {
            "/live.ogg": ("chained_same.ogg", {"Ice-Name": self.STREAM_NAME}),
            "/named.ogg": ("chained_same.ogg", {}),
        }
        self.burst_size = burst_size
        self.source_timeout = source_timeout
        self.sources = {}

    def configure(self):
        d = self.dir
        logdir = _writable_dir(os.path.join(d, "log"))
        security = "<chroot>0</chroot>"
        if os.geteuid() == 0:
            # icecast2 refuses to run as root; the package made this user.
            security += "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
        named = (f"<mount type=\"normal\"><mount-name>/named.ogg</mount-name><http-headers>"
                 f"<header name=\"Ice-Name\" value=\"{self.MOUNT_NAME}\"/></http-headers></mount>"
                 if "/named.ogg" in self.mounts else "")
        config = f"""<icecast>
    <location>loopback</location>
    <admin>nobody@localhost</admin>
    <limits>
        <clients>20</clients>
        <sources>{len(self.mounts) + 4}</sources>
        <queue-size>524288</queue-size>
        <client-timeout>30</client-timeout>
        <header-timeout>15</header-timeout>
        <source-timeout>{self.source_timeout}</source-timeout>
        <burst-on-connect>1</burst-on-connect>
        <burst-size>{self.burst_size}</burst-size>
    </limits>
    <authentication>
        <source-password>{self.SOURCE_PASSWORD}</source-password>
        <relay-password>{self.SOURCE_PASSWORD}</relay-password>
        <admin-user>{self.ADMIN_USER}</admin-user>
        <admin-password>{self.ADMIN_PASSWORD}</admin-password>
    </authentication>
    <hostname>127.0.0.1</hostname>
    <listen-socket>
        <port>{self.port}</port>
        <bind-address>127.0.0.1</bind-address>
    </listen-socket>
    {named}
    <fileserve>1</fileserve>
    <paths>
        <basedir>/usr/share/icecast2</basedir>
        <logdir>{logdir}</logdir>
        <webroot>/usr/share/icecast2/web</webroot>
        <adminroot>/usr/share/icecast2/admin</adminroot>
    </paths>
    <logging>
        <accesslog>access.log</accesslog>
        <errorlog>error.log</errorlog>
        <loglevel>3</loglevel>
        <logsize>10000</logsize>
    </logging>
    <security>{security}</security>
</icecast>
"""
        with open(os.path.join(d, "icecast.xml"), "w") as f:
            f.write(config)

    def command(self):
        return ["icecast2", "-c", os.path.join(self.dir, "icecast.xml")]

    def logs(self):
        return super().logs() + [os.path.join(self.dir, "log", "error.log")]

    def status(self):
        status, _, body = http_request(self.port, "/status-json.xsl")
        if status != 200:
            raise ValueError(f"status-json.xsl answered {status}")
        return json.loads(body.decode("utf-8", errors="replace"))

    def ready(self):
        return "icestats" in self.status()

    def live_mounts(self):
        sources = self.status()["icestats"].get("source", [])
        if isinstance(sources, dict):
            sources = [sources]
        return {urllib.parse.urlparse(s.get("listenurl", "")).path for s in sources}

    def start(self):
        super().start()
        try:
            for mount, (name, headers) in self.mounts.items():
                path = os.path.join(FIXTURES, name)
                source = SourceClient(self.port, mount, self.SOURCE_PASSWORD, path, headers)
                self.sources[mount] = source
                source.start()
            wait_for(lambda: set(self.mounts) <= self.live_mounts() or self._source_failed(),
                     f"icecast mounts {sorted(self.mounts)}")
            failed = [f"{m}: {s.error}" for m, s in self.sources.items() if s.error]
            if failed:
                raise ServerError("icecast source failed: " + "; ".join(failed))
        except ServerError as error:
            report = "\n".join(f"--- {os.path.basename(p)}\n{_tail(p)}" for p in self.logs())
            self.stop()
            raise ServerError(f"{error}\n{report}") from None
        return self

    def feed(self, mount, name, headers=None, once=True, cut_at=None):
        """A source of a test's own on a new mount, feeding the fixture `name` (see SourceClient
        for once and cut_at); returns it once the mount is live. It is stopped with the server,
        or by the test."""
        source = SourceClient(self.port, mount, self.SOURCE_PASSWORD, os.path.join(FIXTURES, name), headers,
                              once=once, cut_at=cut_at)
        self.sources[mount] = source
        source.start()
        wait_for(lambda: mount in self.live_mounts() or source.error or source.ended.is_set(),
                 f"icecast mount {mount}")
        if source.error:
            raise ServerError(f"icecast source failed on {mount}: {source.error}")
        return source

    def restart_source(self, mount, hold_at=None):
        """Stops the mount's source client if it still runs and starts a new one, which feeds
        the file from its start again (holding where hold_at says: see SourceClient); returns it
        once the mount is live."""
        name, headers = self.mounts[mount]
        old = self.sources.get(mount)
        if old is not None:
            old.stop()
        source = SourceClient(self.port, mount, self.SOURCE_PASSWORD, os.path.join(FIXTURES, name), headers,
                              hold_at=hold_at)
        self.sources[mount] = source
        source.start()
        wait_for(lambda: mount in self.live_mounts() or source.error, f"icecast mount {mount} to come back")
        if source.error:
            raise ServerError(f"icecast source failed on {mount}: {source.error}")
        return source

    def _source_failed(self):
        return any(s.error for s in self.sources.values())

    def stop(self):
        for source in self.sources.values():
            source.stop()
        self.sources = {}
        super().stop()

    def _admin(self, path):
        auth = {"Authorization": basic_auth(self.ADMIN_USER, self.ADMIN_PASSWORD)}
        status, _, body = http_request(self.port, path, headers=auth)
        if status != 200:
            raise ServerError(f"icecast {path} answered {status}: {body[:200]!r}")
        return ElementTree.fromstring(body)

    def listeners(self, mount):
        """The listeners of a mount as dicts: id (int), ip, user_agent, connected (seconds)."""
        tree = self._admin(f"/admin/listclients?mount={urllib.parse.quote(mount)}")
        found = []
        for listener in tree.iter("listener"):
            found.append({
                "id": int(listener.findtext("ID") or listener.get("id")),
                "ip": listener.findtext("IP") or "",
                "user_agent": listener.findtext("UserAgent") or "",
                "connected": int(listener.findtext("Connected") or 0),
            })
        return found

    def kill_listener(self, mount, listener_id):
        tree = self._admin(f"/admin/killclient?mount={urllib.parse.quote(mount)}&id={listener_id}")
        return (tree.findtext("return") or "") == "1"


# ---------------------------------------------------------------------------------------------
# tinyproxy


class TinyProxy(Server):
    """An HTTP proxy on loopback; with credentials=(user, password) it asks for Basic auth
    (407 without credentials, 401 for wrong ones)."""

    name = "tinyproxy"
    command_name = "tinyproxy"

    def __init__(self, credentials=None):
        super().__init__()
        self.credentials = credentials

    def configure(self):
        d = self.dir
        rundir = _writable_dir(os.path.join(d, "run"))
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Allow 127.0.0.1", "Timeout 30", "MaxClients 20",
                 f'LogFile "{rundir}/tinyproxy.log"', "LogLevel Info", f'PidFile "{rundir}/tinyproxy.pid"']
        if os.geteuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        if self.credentials:
            lines.append("BasicAuth {} {}".format(*self.credentials))
        with open(os.path.join(d, "tinyproxy.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def command(self):
        return ["tinyproxy", "-d", "-c", os.path.join(self.dir, "tinyproxy.conf")]

    def logs(self):
        return super().logs() + [os.path.join(self.dir, "run", "tinyproxy.log")]

    def ready(self):
        # Any HTTP answer will do: a plain request to a proxy is a client error.
        return raw_request(self.port, b"GET / HTTP/1.0\r\n\r\n", read_limit=16).startswith(b"HTTP/")

    def proxy_text(self, with_credentials=True):
        """The proxy as the player's INI file gives it: [user:password@]127.0.0.1:PORT."""
        if self.credentials and with_credentials:
            return "{}:{}@127.0.0.1:{}".format(*self.credentials, self.port)
        return f"127.0.0.1:{self.port}"

    def request_lines(self):
        """The request lines that reached the proxy so far, without the HTTP version, as its
        log shows them: "GET http://host:port/path"."""
        lines = []
        pattern = re.compile(r"Request \(file descriptor \d+\): (\S+ \S+)")
        with open(os.path.join(self.dir, "run", "tinyproxy.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = pattern.search(line)
                if m:
                    lines.append(m.group(1))
        return lines

    def fetch(self, url, credentials=None, read_limit=1 << 20):
        """GET url through this proxy; (status, headers, body)."""
        headers = {}
        if credentials:
            headers["Proxy-Authorization"] = basic_auth(*credentials)
        return http_request(self.port, url, headers=headers, read_limit=read_limit)


# ---------------------------------------------------------------------------------------------
# What a play of the stand-in player left behind

def titles(run):
    """The titles the player fetched at each title refresh, in order."""
    return [" ".join(e[3:]) for e in run.events if e[1:3] == ["msg", "title"]]


def run_report(run, events=25):
    """What a run of the stand-in player printed and the end of its event log, for assertion
    messages."""
    tail = "\n".join(" ".join(e) for e in run.events[-events:])
    return (f"exit {run.returncode}\nstdout: {run.stdout[-800:]}\nstderr: {run.stderr[-800:]}\n"
            f"last events:\n{tail}")
