"""Helpers for the JPS integration tests: the real bridge program with a link of JPS connectors,
and JPS gateway simulators, all on loopback."""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("REZ_BINARY", "")
BUILD_DIR = os.environ.get("REZ_BUILD_DIR", "")
SIM = os.path.join(BUILD_DIR, "tools", "jps-gateway-sim")
WAIT = 60.0  # seconds; generous for a loaded machine


def missing_programs():
    return [p for p in (BINARY, SIM) if not p or not os.access(p, os.X_OK)]


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(condition, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def udp_port_bound(port):
    """Whether some socket is bound to the loopback UDP port (read from /proc, never touching
    the port itself)."""
    needle = ":%04X " % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    if (local + " ").endswith(needle):
                        return True
        except OSError:
            pass
    return False


def is_recv(e):
    return e.get("event") == "recv"


def is_audio(e):
    return is_recv(e) and e.get("len") == 808 and e.get("status", 0) & 1 == 1


def is_bare_header(e):
    return is_recv(e) and e.get("len") == 8 and e.get("status") == 0


class GatewaySim:
    """One simulated gateway; its report lines are collected as they come."""

    def __init__(self, port, peer, keepalive_ms=1000):
        self.port = port
        self.events = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen(
            [SIM, "--listen", "127.0.0.1:%d" % port, "--peer", "127.0.0.1:%d" % peer,
             "--keepalive-ms", str(keepalive_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if self.wait_for(lambda e: e.get("event") == "ready") is None:
            self.close()
            raise AssertionError("jps-gateway-sim did not start")

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def size(self):
        with self.cond:
            return len(self.events)

    def matching(self, match, start=0):
        with self.cond:
            return [e for e in self.events[start:] if match(e)]

    def wait_for(self, match, timeout=WAIT, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            index = start
            while True:
                while index < len(self.events):
                    if match(self.events[index]):
                        return self.events[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(min(remaining, 0.2))

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=10)
        self.process.stdout.close()


def jps_connector(name, gateway_port, local_port, **extra):
    connector = {
        "type": "jps-roip",
        "name": name,
        "remote_ip": "127.0.0.1",
        "remote_port": gateway_port,
        "local_ip": "127.0.0.1",
        "local_port": local_port,
        "jitter_buffer_size": 10,
    }
    connector.update(extra)
    return connector


class Bridge:
    """The bridge program with one configuration in a scratch folder; logs to its output."""

    def __init__(self, links):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-jps-")
        self.stem = os.path.join(self.dir.name, "bridge")
        self.port = free_port(socket.SOCK_STREAM)
        config = {
            "disable_restart_on_crash": True,
            "links": links,
            "rest_server": {"listen_address": "127.0.0.1:%d" % self.port},
            "log": {"log_file": "bridge.log", "max_size_mb": 10, "disable_logging_to_file": True},
        }
        with open(self.stem + ".json", "w", encoding="utf-8") as f:
            json.dump(config, f, indent="\t")
        self.output_path = os.path.join(self.dir.name, "output.txt")
        self.output = open(self.output_path, "wb")
        env = dict(os.environ)
        env.pop("CONFIG_KEY", None)
        env.setdefault("PULSE_SERVER", "unix:" + os.path.join(self.dir.name, "no-pulse"))
        self.started = time.monotonic()
        self.process = subprocess.Popen([BINARY, "-c", self.stem], cwd=self.dir.name, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.wait_ready()

    def log(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_count(self, text):
        return self.log().count(text)

    def status(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", "/status")
            response = connection.getresponse()
            body = response.read().decode("utf-8")
            if response.status != 200:
                raise AssertionError("status %d: %s" % (response.status, body))
            return json.loads(body)
        finally:
            connection.close()

    def connector(self, name):
        for link in self.status().get("links") or []:
            for c in link.get("connectors") or []:
                if c.get("name") == name:
                    return c
        return None

    def wait_ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the bridge ended early:\n" + self.log())
            try:
                self.status()
                return
            except (OSError, AssertionError):
                time.sleep(0.1)
        raise AssertionError("the bridge did not answer in time:\n" + self.log())

    def wait_connector(self, name, predicate, timeout=WAIT):
        found = eventually(lambda: (lambda c: c if c and predicate(c) else None)(
            self.connector(name)), timeout=timeout, step=0.2)
        if not found:
            raise AssertionError("connector %s never matched; last %r\n%s"
                                 % (name, self.connector(name), self.log()[-4000:]))
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        self.dir.cleanup()
