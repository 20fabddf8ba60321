"""The loopback test bed of the https tests: a throwaway PKI, nginx serving the fixtures over
TLS with one certificate case per port, and raw TLS peers that misbehave in the handshake.

TestPki      makes, with the openssl command line alone, a small PKI in a folder of the build
             tree (tls-testbed beside tarvoxhost.exe), or reuses the one already there:
               root.pem, root.der      "Corvalen Test Root", the CA the tests trust
               intermediate.pem        an intermediate CA signed by the root (path length 0)
               untrusted-root.pem      "Corvalen Untrusted Root", trusted nowhere
             and, per case, the certificate file nginx sends and its key:
               good        leaf for localhost from the intermediate, sent with the intermediate
               leaf_only   the same leaf sent alone: the client cannot reach the root
               wrong_name  leaf for wrong-host.test only, chain sent
               expired     leaf for localhost valid from 2020-01-01 to 2021-01-01, chain sent
               untrusted   leaf for localhost from the untrusted root, sent with that root
             The folder is made anew when a file is missing or the good leaf expires within
             30 days. Nothing here touches the machine's own trust store.

trust_test_root()  adds root.der to the CURRENT_USER "Root" store of the Wine prefix that
             hostrun.WINE runs in, with the trust_root tool (CORVALEN_TRUST_ROOT). Idempotent;
             the https test module calls it from setUpModule.

TlsNginx     one nginx, started like netbed.Nginx (netbed.start(TlsNginx())), with:
               per case above, a TLS server on its own port (port_of(case), url(case, path)):
                 /files/F       the fixture F, with byte ranges
                 /to-plain/F    302 to http://127.0.0.1:PLAIN/files/F
                 /ready         204
               a plain HTTP server (port, the same as port_of("plain"); plain_url(path)):
                 /files/F       the fixture F, with byte ranges
                 /to-tls/F      302 to https://localhost:GOOD/files/F
                 /ready         204, the start-up check
               with live_port given, the good TLS server and the plain server both pass
               /live/PATH on to http://127.0.0.1:live_port/PATH (an icecast2), unbuffered and
               unframed (no length, no chunks: the body ends when the stream does), with the
               upstream's headers such as icy-name: one live stream over TLS and over HTTP.
             Every TLS server speaks TLS 1.2 and 1.3. url("plain", path) is an https URL to
             the plain server: a client that starts a handshake there meets plain HTTP.
             requests() reads the access log (server case, method, URI, status, Range, and the
             TLS version of the connection).

StalledHandshake   a listener that reads each ClientHello and never answers, holding the
             connection open until the client leaves, stop() or its time limit.
ResetMidHandshake  a listener that reads each ClientHello, sends the first bytes of a TLS
             record header (or nothing) and closes with a reset.
             Both are context managers like hostile_server.FullAcceptQueue; url(path) gives
             https://localhost:PORT/path, and hellos lists what each client offered.

Every client call and loop here has a time limit: a handshake that never ends must fail the
test, not hang it."""
import fcntl
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import hostrun
import netbed

CASES = ("good", "leaf_only", "wrong_name", "expired", "untrusted")

# Long enough that a build tree is never caught with an expired root; the leaf is made anew
# well before it ends (RENEW_WITHIN_S).
ROOT_DAYS = 3650
LEAF_DAYS = 825
RENEW_WITHIN_S = 30 * 24 * 3600
EXPIRED_FROM = "20200101000000Z"
EXPIRED_UNTIL = "20210101000000Z"
OPENSSL_LIMIT_S = 60
TRUST_LIMIT_S = 180


class PkiError(RuntimeError):
    """The test PKI could not be made, or its root could not be trusted."""


def _default_folder():
    return os.path.join(os.path.dirname(os.path.abspath(hostrun.HOST)), "tls-testbed")


# Every certificate is signed through "openssl ca", with this configuration and nothing of the
# machine's own: one section per CA, one per kind of certificate. "ca" is what can set the
# validity dates of the expired leaf. Paths are relative to the PKI's folder, where openssl
# runs, so that the file stays right when the folder is renamed into place.
_OPENSSL_CONFIG = """
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = placeholder

[ ca_root ]
certificate = ./root.pem
private_key = ./root.key
database = ./ca/root.index
new_certs_dir = ./ca
rand_serial = yes
default_md = sha256
policy = policy_cn
unique_subject = no
email_in_dn = no
copy_extensions = none

[ ca_intermediate ]
certificate = ./intermediate.pem
private_key = ./intermediate.key
database = ./ca/intermediate.index
new_certs_dir = ./ca
rand_serial = yes
default_md = sha256
policy = policy_cn
unique_subject = no
email_in_dn = no
copy_extensions = none

[ ca_untrusted ]
certificate = ./untrusted-root.pem
private_key = ./untrusted-root.key
database = ./ca/untrusted.index
new_certs_dir = ./ca
rand_serial = yes
default_md = sha256
policy = policy_cn
unique_subject = no
email_in_dn = no
copy_extensions = none

[ policy_cn ]
commonName = supplied

[ ext_root ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ ext_intermediate ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[ ext_localhost ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[ ext_wrong_host ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-host.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

# The leaves: (file stem, common name, extension section, CA section, what nginx sends after
# the leaf, validity). leaf_only has no files of its own: it is the good leaf sent alone.
_LEAVES = (
    ("good", "localhost", "ext_localhost", "ca_intermediate", "intermediate.pem", None),
    ("wrong_name", "wrong-host.test", "ext_wrong_host", "ca_intermediate", "intermediate.pem", None),
    ("expired", "localhost", "ext_localhost", "ca_intermediate", "intermediate.pem",
     (EXPIRED_FROM, EXPIRED_UNTIL)),
    ("untrusted", "localhost", "ext_localhost", "ca_untrusted", "untrusted-root.pem", None),
)


class TestPki:
    """The test PKI in folder (default: tls-testbed beside tarvoxhost.exe), made or reused when
    the object is created. certificate(case) and key(case) name the files of a TLS server;
    root_pem and root_der are the root to trust."""

    def __init__(self, folder=None):
        self.folder = os.path.abspath(folder or _default_folder())
        self.root_pem = os.path.join(self.folder, "root.pem")
        self.root_der = os.path.join(self.folder, "root.der")
        self.intermediate_pem = os.path.join(self.folder, "intermediate.pem")
        self.untrusted_root_pem = os.path.join(self.folder, "untrusted-root.pem")
        self._ensure()

    def certificate(self, case):
        """The PEM file nginx sends for case: the leaf, then whatever chain the case sends."""
        if case == "leaf_only":
            return os.path.join(self.folder, "good.pem")
        return os.path.join(self.folder, f"{self._stem(case)}.chain.pem")

    def key(self, case):
        return os.path.join(self.folder, f"{self._stem(case)}.key")

    def leaf(self, case):
        """The leaf certificate of case alone (PEM)."""
        return os.path.join(self.folder, f"{self._stem(case)}.pem")

    @staticmethod
    def _stem(case):
        if case not in CASES:
            raise ValueError(f"no certificate case {case!r} (cases: {', '.join(CASES)})")
        return "good" if case == "leaf_only" else case

    def _files(self):
        names = ["root.pem", "root.key", "root.der", "intermediate.pem", "intermediate.key",
                 "untrusted-root.pem", "untrusted-root.key"]
        for stem, *_ in _LEAVES:
            names += [f"{stem}.pem", f"{stem}.key", f"{stem}.chain.pem"]
        return [os.path.join(self.folder, n) for n in names]

    def _usable(self):
        if not all(os.path.isfile(f) and os.path.getsize(f) > 0 for f in self._files()):
            return False
        check = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(RENEW_WITHIN_S), "-in",
                                os.path.join(self.folder, "good.pem")],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=OPENSSL_LIMIT_S)
        return check.returncode == 0

    def _ensure(self):
        if shutil.which("openssl") is None:
            raise PkiError("'openssl' is not installed (scripts/setup-machine.sh installs it)")
        parent = os.path.dirname(self.folder)
        os.makedirs(parent, exist_ok=True)
        # Two test processes that find the folder missing at once must not build it twice.
        with open(self.folder + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if self._usable():
                return
            # Built beside the folder and renamed into place, so that a run cut short never
            # leaves a half-made PKI under the folder's name.
            work = tempfile.mkdtemp(prefix=os.path.basename(self.folder) + ".new-", dir=parent)
            try:
                _make_pki(work)
                shutil.rmtree(self.folder, ignore_errors=True)
                os.rename(work, self.folder)
            except BaseException:
                shutil.rmtree(work, ignore_errors=True)
                raise
            os.chmod(self.folder, 0o755)


def _openssl(folder, *args):
    try:
        proc = subprocess.run(["openssl", *args], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace", timeout=OPENSSL_LIMIT_S)
    except subprocess.TimeoutExpired:
        raise PkiError(f"openssl {args[0]} did not finish within {OPENSSL_LIMIT_S} s") from None
    if proc.returncode != 0:
        raise PkiError(f"openssl {args[0]} failed ({proc.returncode}): {proc.stderr.strip()[-800:]}")


def _make_pki(d):
    os.makedirs(os.path.join(d, "ca"))
    for index in ("root", "intermediate", "untrusted"):
        open(os.path.join(d, "ca", f"{index}.index"), "w").close()
    config = os.path.join(d, "ca", "openssl.cnf")
    with open(config, "w") as f:
        f.write(_OPENSSL_CONFIG)

    def request(stem, common_name):
        _openssl(d, "req", "-new", "-config", config, "-newkey", "rsa:2048", "-nodes", "-keyout", f"{stem}.key",
                 "-subj", f"/CN={common_name}", "-out", f"ca/{stem}.csr")

    def sign(stem, ca, extensions, dates=None):
        validity = ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", str(LEAF_DAYS)]
        _openssl(d, "ca", "-batch", "-notext", "-config", config, "-name", ca, "-extensions", extensions,
                 *validity, "-in", f"ca/{stem}.csr", "-out", f"{stem}.pem")

    for stem, common_name in (("root", "Corvalen Test Root"), ("untrusted-root", "Corvalen Untrusted Root")):
        _openssl(d, "req", "-x509", "-config", config, "-extensions", "ext_root", "-newkey", "rsa:2048",
                 "-nodes", "-sha256", "-days", str(ROOT_DAYS), "-subj", f"/CN={common_name}",
                 "-keyout", f"{stem}.key", "-out", f"{stem}.pem")
    _openssl(d, "x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der")
    request("intermediate", "Corvalen Test Intermediate")
    _openssl(d, "ca", "-batch", "-notext", "-config", config, "-name", "ca_root", "-extensions",
             "ext_intermediate", "-days", str(ROOT_DAYS), "-in", "ca/intermediate.csr", "-out", "intermediate.pem")

    for stem, common_name, extensions, ca, chain, dates in _LEAVES:
        request(stem, common_name)
        sign(stem, ca, extensions, dates)
        with open(os.path.join(d, f"{stem}.chain.pem"), "w") as out:
            for part in (f"{stem}.pem", chain):
                with open(os.path.join(d, part)) as f:
                    text = f.read()
                out.write(text if text.endswith("\n") else text + "\n")
    for name in os.listdir(d):
        if name.endswith(".key"):
            os.chmod(os.path.join(d, name), 0o600)


def trust_test_root(pki=None):
    """Adds the test root to the CURRENT_USER "Root" store of the Wine prefix hostrun.WINE runs
    in (replacing an older root of the same name); returns the TestPki."""
    pki = pki or TestPki()
    tool = os.environ.get("CORVALEN_TRUST_ROOT", "")
    if not tool or not os.path.isfile(tool):
        raise PkiError(f"the trust tool {tool!r} does not exist (CORVALEN_TRUST_ROOT, set by the test runner)")
    try:
        proc = hostrun.run_windows([hostrun.WINE, tool, hostrun.win_path(pki.root_der)], TRUST_LIMIT_S,
                                   statuses={0, 1, 2}, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise PkiError(f"trust_root did not finish within {TRUST_LIMIT_S} s") from None
    if proc.returncode != 0:
        raise PkiError(f"trust_root failed ({proc.returncode}): {(proc.stderr or proc.stdout).strip()}")
    return pki


# ---------------------------------------------------------------------------------------------
# nginx over TLS


class TlsNginx(netbed.NginxServer):
    """nginx with one TLS server per certificate case and a plain HTTP server; see the module
    text. port is the plain server's port."""

    name = "nginx-tls"

    def __init__(self, pki=None, root=None, live_port=None):
        super().__init__()
        self.root = os.path.abspath(root or hostrun.FIXTURES)
        if not os.path.isdir(self.root):
            raise netbed.ServerError(f"nginx: fixture folder {self.root!r} does not exist (CORVALEN_FIXTURES)")
        self.pki = pki or TestPki()
        self.live_port = live_port
        self.ports = {}

    # The attribute port is the plain server's, as netbed.Server's start-up needs it; the port
    # of any server, by case, is port_of(case).
    def port_of(self, case):
        """The port of a certificate case's TLS server, or of the plain server for "plain"."""
        if case == "plain":
            return self.port
        if case not in self.ports:
            raise ValueError(f"no server {case!r} (cases: {', '.join(CASES)}, plain)")
        return self.ports[case]

    def url(self, case, path):
        """https://localhost:PORT/path for a case; for "plain", an https URL to the plain server."""
        return f"https://localhost:{self.port_of(case)}{path}"

    def plain_url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _live(self):
        if self.live_port is None:
            return ""
        # The upstream answers like icecast: HTTP/1.0, no length, a body that never ends. It must
        # reach the client as it comes, framed as it came (no chunks), with its own headers.
        return f"""
        location /live/ {{
            proxy_pass http://127.0.0.1:{self.live_port}/;
            proxy_http_version 1.0;
            proxy_buffering off;
            chunked_transfer_encoding off;
            proxy_read_timeout 30s;
        }}"""

    def configure(self):
        taken = {self.port}
        self.ports = {}
        for case in CASES:
            port = netbed.free_port()
            while port in taken:
                port = netbed.free_port()
            taken.add(port)
            self.ports[case] = port
        plain = self.port
        servers = []
        for case in CASES:
            servers.append(f"""
    server {{
        # {case}
        listen 127.0.0.1:{self.ports[case]} ssl;
        server_name localhost;
        ssl_certificate {self.pki.certificate(case)};
        ssl_certificate_key {self.pki.key(case)};
        location = /ready {{ return 204; }}
        location /files/ {{ alias {self.root}/; }}
        location ~ ^/to-plain/(.+)$ {{ return 302 http://127.0.0.1:{plain}/files/$1; }}{self._live() if case == "good" else ""}
    }}""")
        log_format = "'$server_port $request_method $uri $request_uri $status \"$http_range\" \"$ssl_protocol\"'"
        self.write_config(log_format, f"""    # The client under Wine speaks TLS 1.2 only; 1.3 stays on so that a client that insists on
    # 1.3 is noticed here, not on a public server.
    ssl_protocols TLSv1.2 TLSv1.3;
{"".join(servers)}
    server {{
        # plain
        listen 127.0.0.1:{plain};
        server_name 127.0.0.1;
        location = /ready {{ return 204; }}
        location /files/ {{ alias {self.root}/; }}
        location ~ ^/to-tls/(.+)$ {{ return 302 https://localhost:{self.ports["good"]}/files/$1; }}{self._live()}
    }}
""")

    def ready(self):
        # nginx opens every listening socket before it serves any, so the plain server's answer
        # means the TLS servers listen too.
        return netbed.http_request(self.port, "/ready", method="HEAD")[0] == 204

    def requests(self):
        """The requests served so far, oldest first, as dicts: case (a certificate case or
        "plain"), method, uri, request_uri, status, range and tls (the protocol, such as
        "TLSv1.2"; "-" when absent)."""
        cases = {str(port): case for case, port in self.ports.items()}
        cases[str(self.port)] = "plain"
        pattern = re.compile(r'^(\d+) (\S+) (\S+) (\S+) (\d+) "([^"]*)" "([^"]*)"$')
        entries = []
        with open(os.path.join(self.dir, "logs", "access.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = pattern.match(line.rstrip("\n"))
                if m:
                    port, method, uri, request_uri, status, rng, tls = m.groups()
                    entries.append({"case": cases.get(port, port), "method": method, "uri": uri,
                                    "request_uri": request_uri, "status": int(status), "range": rng, "tls": tls})
        return entries

    def clear_requests(self):
        with open(os.path.join(self.dir, "logs", "access.log"), "w"):
            pass


# ---------------------------------------------------------------------------------------------
# Raw peers that misbehave in the handshake

POLL_S = 0.05
HELLO_LIMIT_S = 10.0


def parse_client_hello(record):
    """What a ClientHello record offered, as a dict: record_version and client_version as
    (major, minor) and sni (the server name, or None). None when record is not a ClientHello."""
    if len(record) < 9 or record[0] != 0x16 or record[5] != 0x01:
        return None
    hello = {"record_version": (record[1], record[2]), "client_version": None, "sni": None}
    body = record[9:]
    try:
        hello["client_version"] = (body[0], body[1])
        at = 2 + 32
        at += 1 + body[at]  # session id
        at += 2 + struct.unpack_from(">H", body, at)[0]  # cipher suites
        at += 1 + body[at]  # compression methods
        end = at + 2 + struct.unpack_from(">H", body, at)[0]
        at += 2
        while at + 4 <= end:
            kind, size = struct.unpack_from(">HH", body, at)
            at += 4
            if kind == 0 and size >= 5:
                # server_name: a list of (type, length, name); type 0 is a host name.
                name_length = struct.unpack_from(">H", body, at + 3)[0]
                hello["sni"] = body[at + 5:at + 5 + name_length].decode("ascii", errors="replace")
            at += size
    except (IndexError, struct.error):
        pass
    return hello


class _RawPeer:
    """A loopback listener that serves each connection on a thread of its own, for at most
    time_limit seconds in all. Subclasses say what to do after the ClientHello (answer())."""

    def __init__(self, time_limit=120.0):
        self.time_limit = time_limit
        self.port = 0
        self.hellos = []  # parse_client_hello() of each connection, None where none came
        self.stopping = threading.Event()
        self._deadline = 0.0
        self._listener = None
        self._threads = []
        self._lock = threading.Lock()

    def start(self):
        self._deadline = time.monotonic() + self.time_limit
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(POLL_S)
        self.port = self._listener.getsockname()[1]
        accepter = threading.Thread(target=self._accept_loop, name=f"{type(self).__name__} accept", daemon=True)
        accepter.start()
        self._threads.append(accepter)
        return self.port

    def stop(self):
        self.stopping.set()
        for thread in list(self._threads):
            thread.join(timeout=2.0)
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def url(self, path="/"):
        return f"https://localhost:{self.port}{path}"

    def ending(self):
        return self.stopping.is_set() or time.monotonic() >= self._deadline

    def _accept_loop(self):
        while not self.ending():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(sock,), name=f"{type(self).__name__} conn",
                                      daemon=True)
            thread.start()
            with self._lock:
                self._threads = [t for t in self._threads if t.is_alive()]
                self._threads.append(thread)
        self.stopping.set()

    def _read_exactly(self, sock, count, deadline):
        data = b""
        while len(data) < count and not self.ending() and time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], POLL_S)
            if readable:
                part = sock.recv(count - len(data))
                if not part:
                    break
                data += part
        return data

    def _read_record(self, sock):
        """The first TLS record the client sends (header included), or what came of it."""
        deadline = time.monotonic() + HELLO_LIMIT_S
        header = self._read_exactly(sock, 5, deadline)
        if len(header) < 5:
            return header
        return header + self._read_exactly(sock, struct.unpack_from(">H", header, 3)[0], deadline)

    def _serve(self, sock):
        try:
            sock.setblocking(False)
            record = self._read_record(sock)
            with self._lock:
                self.hellos.append(parse_client_hello(record))
            self.answer(sock)
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def answer(self, sock):
        raise NotImplementedError

    def hold(self, sock):
        """Waits until the client closes, stop() or the time limit; whatever comes is dropped."""
        while not self.ending():
            readable, _, _ = select.select([sock], [], [], POLL_S)
            if readable and not sock.recv(4096):
                return


class StalledHandshake(_RawPeer):
    """Reads the ClientHello and never answers; the connection stays open."""

    def answer(self, sock):
        self.hold(sock)


class ResetMidHandshake(_RawPeer):
    """Reads the ClientHello, sends `send` (by default the first three bytes of a handshake
    record header of TLS 1.2; b"" sends nothing) and closes with a reset."""

    PARTIAL_HEADER = b"\x16\x03\x03"

    def __init__(self, send=PARTIAL_HEADER, time_limit=120.0):
        super().__init__(time_limit)
        self.send = send

    def answer(self, sock):
        if self.send:
            sock.setblocking(True)
            sock.sendall(self.send)
            # Time for the bytes to reach the client before the reset, which would otherwise
            # discard them with the rest of the connection.
            time.sleep(0.2)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
