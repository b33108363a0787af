"""The management server of the real program under hostile and faulty clients: many idle
connections under a low descriptor limit, large bodies, silent connections, "Expect:
100-continue", a report upload to a server that never answers while the bridge restarts or is
terminated, requests from other sites, and a script path in a missing console file.
"""

import http.client
import json
import os
import resource
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_harness import BINARY, WAIT, eventually, tcp_listener  # noqa: E402
from editing_harness import STARTING_LINE, Bridge  # noqa: E402

MIB = 1024 * 1024
# The descriptor limit the program runs under in the connection test: the common default of
# 1024 would do, a lower one shows the fault sooner.
DESCRIPTOR_LIMIT = 256
IDLE_CONNECTIONS = 600
# The program closes a silent connection after 10 s; it must be well under the 30 s a
# request may take.
SILENT_CLOSE_BOUND = 25
# systemd's stop time-out in the packaged unit: the process is killed after it.
STOP_TIME_OUT = 10


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def raise_own_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))


def peak_memory_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmHWM for %d" % pid)


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=WAIT)


def read_until_closed(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def raw_request(port, method, path, headers=None, body=b""):
    """A request with exactly the given headers (Host among them); the answer's status,
    headers and body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if body:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        connection.close()


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class ListenerBounds(unittest.TestCase):
    def start(self, **kwargs):
        bridge = Bridge([], **kwargs)
        self.addCleanup(bridge.stop)
        bridge.start()
        return bridge

    def test_many_idle_connections_under_a_low_descriptor_limit(self):
        raise_own_descriptor_limit(IDLE_CONNECTIONS + 64)
        bridge = Bridge([])
        bridge.preexec = limit_descriptors
        self.addCleanup(bridge.stop)
        bridge.start()
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(IDLE_CONNECTIONS):
            idle.append(connect(bridge.port))
        # Newcomers take the place of connections that wait for nothing; the process stays.
        self.assertEqual(bridge.status()["links"], [])
        self.assertIsNone(bridge.process.poll(), bridge.log())
        self.assertNotIn("Too many open files", bridge.log())
        for s in idle:
            s.close()
        idle.clear()
        self.assertEqual(bridge.request("GET", "/devices").status, 200)

    def test_large_bodies_in_flight_hold_bounded_memory(self):
        # AddressSanitizer keeps freed blocks in a quarantine of 256 MiB; a small one leaves the
        # figure to the program's own memory.
        options = os.environ.get("ASAN_OPTIONS", "")
        bridge = self.start(extra_env={"ASAN_OPTIONS": options + ":quarantine_size_mb=16"})
        body = b"[" + b"0," * (15 * MIB // 2) + b"0]"
        outcomes = []
        lock = threading.Lock()

        def send():
            try:
                status, _, _ = raw_request(bridge.port, "POST", "/nothing",
                                           {"Host": "127.0.0.1",
                                            "Content-Type": "application/json"}, body)
            except OSError:
                status = "closed"
            with lock:
                outcomes.append(status)

        senders = [threading.Thread(target=send) for _ in range(40)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        # Beyond the budget a request is refused (or its connection closed while it still
        # sends); within it, it is served.
        self.assertEqual(len(outcomes), 40)
        self.assertTrue(set(outcomes) <= {200, 503, "closed"}, outcomes)
        self.assertIn(200, outcomes)
        self.assertLess(peak_memory_mib(bridge.process.pid), 300)

        too_large = b"0" * (16 * MIB + 1)
        status, headers, text = raw_request(bridge.port, "POST", "/nothing",
                                            {"Host": "127.0.0.1",
                                             "Content-Type": "application/json",
                                             "Expect": "100-continue"}, too_large)
        self.assertEqual(status, 413)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(bridge.status()["links"], [])

    def test_silent_connections_are_closed(self):
        bridge = self.start()
        started = time.monotonic()
        with connect(bridge.port) as silent, connect(bridge.port) as partial:
            partial.sendall(b"GET /status HTTP/1.1\r\nHost: 127.")
            self.assertEqual(read_until_closed(silent), b"")
            self.assertEqual(read_until_closed(partial), b"")
        self.assertLess(time.monotonic() - started, SILENT_CLOSE_BOUND)

    def test_expect_continue_is_answered(self):
        bridge = self.start()
        body = b'{"account":"a"}'
        with connect(bridge.port) as s:
            s.sendall(b"POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                self.assertTrue(chunk, "closed before the interim answer")
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            answer = read_until_closed(s)
        self.assertEqual(status_of(answer), 200)
        self.assertTrue(answer.endswith(b'{"error":"Not supported"}'), answer)


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class RestartAndStopDuringAHangingUpload(unittest.TestCase):
    """The report endpoint accepts the connection and never answers."""

    def setUp(self):
        self.silent = tcp_listener()
        self.addCleanup(self.silent.close)
        self.accepted = []
        self.addCleanup(lambda: [s.close() for s in self.accepted])
        self.bridge = Bridge([], extra_env={
            "REZARIDEZUR_REPORT_URL": "https://127.0.0.1:%d/report"
                                      % self.silent.getsockname()[1]})
        self.addCleanup(self.bridge.stop)
        self.bridge.start()
        self.upload = {}
        self.uploader = threading.Thread(target=self._upload, daemon=True)
        self.uploader.start()
        self.silent.settimeout(WAIT)
        connection, _ = self.silent.accept()
        self.accepted.append(connection)

    def _upload(self):
        try:
            answer = self.bridge.request("POST", "/reports", json.dumps({"account": "a"}),
                                         timeout=120)
            self.upload["answer"] = answer
        except (http.client.HTTPException, OSError) as e:
            self.upload["closed"] = e

    def test_restart_abandons_the_upload_and_the_next_generation_serves(self):
        answer = self.bridge.request("PUT", "/restart")
        self.assertEqual(answer.json(), {"status": "ok"})
        self.assertTrue(eventually(lambda: self.bridge.log().count(STARTING_LINE) == 2),
                        self.bridge.log())
        self.bridge.wait_ready()
        self.uploader.join(WAIT)
        # Abandoned, not left to run into its own time-out.
        self.assertNotIn("answer", self.upload, self.upload)
        self.assertIn("closed", self.upload)
        self.assertEqual(self.bridge.status()["links"], [])

    def test_termination_during_that_restart_ends_the_process_at_once(self):
        self.assertEqual(self.bridge.request("PUT", "/restart").json(), {"status": "ok"})
        # The ended generation's server closes and the next one is built while the upload
        # still hangs; the signal comes once that is under way.
        self.assertTrue(eventually(lambda: "Management server is closed" in self.bridge.log()),
                        self.bridge.log())
        eventually(lambda: self.bridge.log().count(STARTING_LINE) == 2, timeout=STOP_TIME_OUT)
        self.bridge.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.process.wait(timeout=STOP_TIME_OUT), 0)


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class OtherSites(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge([])
        self.addCleanup(self.bridge.stop)
        self.bridge.start()
        self.host = "127.0.0.1:%d" % self.bridge.port
        self.link = json.dumps({"name": "Planted", "connectors": []}).encode()

    def assert_refused(self, status, headers, body):
        self.assertEqual(status, 403)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertTrue(json.loads(body)["error"].startswith("Forbidden"), body)

    def test_writes_from_other_sites_are_refused(self):
        before = self.bridge.file_text()
        cases = [
            ("POST", "/config/link", {"Origin": "http://evil.example",
                                      "Content-Type": "text/plain"}, self.link),
            ("POST", "/config/link", {"Content-Type": "text/plain"}, self.link),
            ("PUT", "/restart", {"Origin": "http://evil.example"}, b""),
            ("POST", "/config/legacy", {"Origin": "null", "Content-Type": "text/plain"}, b"x"),
        ]
        for method, path, headers, body in cases:
            with self.subTest(path=path, headers=headers):
                self.assert_refused(*raw_request(self.bridge.port, method, path,
                                                 dict(headers, Host=self.host), body))
        self.assertEqual(self.bridge.file_text(), before)
        self.assertEqual(self.bridge.log().count(STARTING_LINE), 1)

    def test_a_foreign_host_name_reaches_nothing(self):
        for path in ("/status", "/", "/config"):
            with self.subTest(path=path):
                self.assert_refused(*raw_request(self.bridge.port, "GET", path,
                                                 {"Host": "rebound.example:%d"
                                                  % self.bridge.port}))

    def test_reads_scripts_and_the_console_keep_working(self):
        status, headers, body = raw_request(self.bridge.port, "GET", "/status",
                                            {"Host": self.host,
                                             "Origin": "http://evil.example"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        status, _, body = raw_request(self.bridge.port, "GET", "/status",
                                      {"Host": "localhost:%d" % self.bridge.port})
        self.assertEqual(status, 200)
        # A script without an Origin, as curl sends it.
        status, _, body = raw_request(self.bridge.port, "POST", "/config/legacy",
                                      {"Host": self.host, "User-Agent": "curl/7.88.1",
                                       "Content-Type": "application/x-www-form-urlencoded"},
                                      b"not a legacy file")
        self.assertEqual(status, 200)
        self.assertIn("error", json.loads(body))
        # The console on its own origin.
        status, _, body = raw_request(self.bridge.port, "PUT", "/restart",
                                      {"Host": self.host, "Origin": "http://" + self.host,
                                       "Content-Type": "application/json"}, b"{}")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        self.assertTrue(eventually(lambda: self.bridge.log().count(STARTING_LINE) == 2))

    def test_a_missing_console_file_with_a_script_path_is_plain_text(self):
        status, headers, body = raw_request(
            self.bridge.port, "GET", "/%3Cscript%3Ealert(document.domain)%3C/script%3E.htm",
            {"Host": self.host})
        self.assertEqual(status, 404)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")


if __name__ == "__main__":
    unittest.main()
