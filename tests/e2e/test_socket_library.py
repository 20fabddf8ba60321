"""The socket library and the TLS libraries are run-time dependencies that a player playing local
files never needs: the DLL imports none of them, loads the socket library when the first stream
opens and the TLS libraries (secur32 and crypt32) when the first https stream opens, and releases
them at quit. Wine's module trace (WINEDEBUG=+loaddll) shows every load and unload of the player's
process, so the test reads it rather than asking the plug-in."""
import functools
import http.server
import os
import tempfile
import threading
import unittest

import hostrun
import tlsbed
from hostrun import fixture, win_path

# The plug-in asks for the library by this exact name; other processes of the Wine prefix (its
# services) load it under the lower-case name, which keeps their lines apart from ours.
LIBRARY = 'WS2_32.DLL"'
TLS_LIBRARIES = ['SECUR32.DLL"', 'CRYPT32.DLL"']


def traced_play(target):
    """Plays a file or URL in fast mode with Wine's module trace; returns (exit code, trace lines)."""
    workdir = tempfile.mkdtemp(prefix="corvalen-e2e-")
    env = dict(os.environ, WINEDEBUG="+loaddll")
    cmd = [hostrun.WINE, hostrun.HOST, "play", target, "--out", win_path(os.path.join(workdir, "out.wav")),
           "--fast", "--dll", win_path(hostrun.DLL)]
    run = hostrun.run_windows(cmd, 120, statuses=hostrun.HOST_STATUSES, env=env)
    return run.returncode, [line for line in run.wine_lines if "trace:loaddll" in line]


class FixtureServer:
    """The fixture folder over plain HTTP on a free loopback port, for the length of a test."""

    def __enter__(self):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=hostrun.FIXTURES)
        handler.log_message = lambda *args: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class SocketLibraryLifetime(unittest.TestCase):
    def test_playing_a_file_never_loads_the_socket_library(self):
        code, trace = traced_play(win_path(fixture("mono.ogg")))
        self.assertEqual(code, 0)
        self.assertTrue(any("corvalen.dll" in line for line in trace), "the trace shows no module loads")
        self.assertEqual([line for line in trace if LIBRARY in line], [])

    def assertLoadedOnceAndReleasedAtQuit(self, trace, library):
        loads = [i for i, line in enumerate(trace) if "Loaded" in line and library in line]
        unloads = [i for i, line in enumerate(trace) if "Unloaded" in line and library in line]
        plugin_unload = [i for i, line in enumerate(trace) if "Unloaded" in line and "corvalen.dll" in line]
        self.assertEqual(len(loads), 1, "\n".join(trace))
        self.assertEqual(len(unloads), 1, "\n".join(trace))
        self.assertEqual(len(plugin_unload), 1, "\n".join(trace))
        self.assertLess(loads[0], unloads[0])
        self.assertLess(unloads[0], plugin_unload[0], f"{library} outlived the plug-in's quit")

    def test_a_stream_loads_it_and_quit_releases_it_before_the_player_unloads_the_plugin(self):
        with FixtureServer() as base:
            code, trace = traced_play(base + "/mono.ogg")
        self.assertEqual(code, 0)
        self.assertLoadedOnceAndReleasedAtQuit(trace, LIBRARY)
        # A plain http stream needs no TLS.
        for library in TLS_LIBRARIES:
            self.assertEqual([line for line in trace if library in line], [])

    def test_an_https_stream_loads_the_tls_libraries_and_quit_releases_them(self):
        server = tlsbed.TlsNginx()
        server.start()
        try:
            code, trace = traced_play(server.url("good", "/files/mono.ogg"))
        finally:
            server.stop()
        self.assertEqual(code, 0)
        for library in [LIBRARY, 'SECUR32.DLL"']:
            self.assertLoadedOnceAndReleasedAtQuit(trace, library)
        # crypt32 checks signatures with the system's default crypto provider (rsaenh), which
        # it keeps loaded once used; that provider imports crypt32, so crypt32 stays mapped for
        # the rest of the process, whoever loaded it. The plug-in's own reference is the one
        # load under the name it asks for; the unload shows only where no provider holds it.
        loads = [line for line in trace if "Loaded" in line and 'CRYPT32.DLL"' in line]
        self.assertEqual(len(loads), 1, "\n".join(trace))
        if not any("Loaded" in line and "rsaenh.dll" in line for line in trace):
            self.assertLoadedOnceAndReleasedAtQuit(trace, 'CRYPT32.DLL"')


if __name__ == "__main__":
    unittest.main()
