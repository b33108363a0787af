"""Helpers for the Channel API integration tests: the real bridge program, the Channel API
server simulator, the JPS gateway simulator, a CONNECT proxy and a throw-away test authority,
all on loopback."""

import http.client
import json
import math
import os
import queue
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import wave

BINARY = os.environ.get("REZ_BINARY", "")
BUILD_DIR = os.environ.get("REZ_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("REZ_SOURCE_DIR", "")


def tool(name):
    return os.path.join(BUILD_DIR, "tools", name)


def missing_programs():
    """Names of the programs these tests need that are not built."""
    needed = [BINARY, tool("channel-api-sim"), tool("jps-gateway-sim")]
    return [p for p in needed if not p or not os.access(p, os.X_OK)]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(condition, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class JsonLineProcess:
    """A simulator whose standard output is one JSON object per line and which takes commands
    on standard input."""

    def __init__(self, argv, ready_event):
        self.events = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ready = self.wait_for(lambda e: e.get("event") == ready_event, timeout=60)
        if self.ready is None:
            self.close()
            raise AssertionError("%s did not start" % argv[0])

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, match, timeout=30.0, start=0):
        deadline = time.monotonic() + timeout
        index = start
        with self.lock:
            while True:
                while index < len(self.events):
                    if match(self.events[index]):
                        return self.events[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None and index >= len(self.events):
                    return None
                self.lock.wait(min(remaining, 0.2))

    def count(self, match):
        with self.lock:
            return sum(1 for e in self.events if match(e))

    def size(self):
        with self.lock:
            return len(self.events)

    def matching(self, match):
        with self.lock:
            return [e for e in self.events if match(e)]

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


class ChannelApiSim(JsonLineProcess):
    def __init__(self, cert=None, key=None, record_dir=None):
        argv = [tool("channel-api-sim")]
        if cert:
            argv += ["--cert", cert, "--key", key]
        if record_dir:
            argv += ["--record-dir", record_dir]
        super().__init__(argv, "listening")
        self.port = self.ready["port"]

    def url(self, host="127.0.0.1", tls=False):
        return "%s://%s:%d/channel-api" % ("wss" if tls else "ws", host, self.port)

    def command(self, line):
        start = self.size()
        super().command(line)
        if self.wait_for(lambda e: e.get("event") == "ack" and e.get("command") == line,
                         start=start) is None:
            raise AssertionError("simulator did not take: " + line)


def is_event(name):
    return lambda e: e.get("event") == name


def is_command(name):
    return lambda e: e.get("event") == "recv" and (e.get("msg") or {}).get("command") == name


class GatewaySim(JsonLineProcess):
    """One JPS gateway on 127.0.0.1:<port> talking to the bridge's connector at <peer>."""

    def __init__(self, port, peer):
        super().__init__([tool("jps-gateway-sim"), "--listen", "127.0.0.1:%d" % port,
                          "--peer", "127.0.0.1:%d" % peer, "--keepalive-ms", "1000"], "ready")


def vocly_connector(url, name="Vocly", **extra):
    connector = {
        "type": "vocly-channel-api",
        "name": name,
        "channel_api_url": url,
        "username": "radio1",
        "password": "secret",
        "channel": "Dispatch",
    }
    connector.update(extra)
    return connector


def jps_connector(name, gateway_port, local_port):
    return {
        "type": "jps-roip",
        "name": name,
        "remote_ip": "127.0.0.1",
        "remote_port": gateway_port,
        "local_ip": "127.0.0.1",
        "local_port": local_port,
        "jitter_buffer_size": 3,
        "is_full_duplex": False,
    }


class Bridge:
    """The bridge program with one configuration in a scratch folder; logs to its output."""

    def __init__(self, links, env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-vocly-")
        self.stem = os.path.join(self.dir.name, "rezaridezur")
        self.port = free_port()
        config = {
            "disable_restart_on_crash": True,
            "links": links,
            "rest_server": {"listen_address": "127.0.0.1:%d" % self.port},
            "log": {"log_file": "bridge.log", "max_size_mb": 10, "max_backups": 2,
                    "disable_logging_to_file": True},
        }
        with open(self.stem + ".json", "w", encoding="utf-8") as f:
            json.dump(config, f, indent="\t")
        self.output_path = os.path.join(self.dir.name, "output.txt")
        full_env = dict(os.environ)
        full_env.pop("CONFIG_KEY", None)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                     "NO_PROXY"):
            full_env.pop(name, None)
        full_env.update(env or {})
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen([BINARY, "-c", self.stem, "-e", "dev"],
                                        cwd=self.dir.name, env=full_env, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.wait_ready()

    def log(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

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

    def wait_ready(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the bridge ended early:\n" + self.log())
            try:
                self.status()
                return
            except (OSError, AssertionError):
                time.sleep(0.1)
        raise AssertionError("the bridge did not answer in time:\n" + self.log())

    def wait_connector(self, name, predicate, timeout=60):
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
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        self.dir.cleanup()


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that sends every tunnel to 127.0.0.1, whatever host the
    client names, and remembers the requested targets."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.targets = []
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            method, target, _ = request_line.split(" ", 2)
            self.targets.append((method, target))
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
                return
            port = int(target.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                sockets = [client, upstream]
                while not self.closed:
                    readable, _, _ = select.select(sockets, [], [], 1.0)
                    for s in readable:
                        data = s.recv(65536)
                        if not data:
                            return
                        (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            client.close()

    def close(self):
        self.closed = True
        self.listener.close()


def make_authority(folder, names=("localhost", "vocly.test")):
    """A throw-away authority (ca.pem), an unrelated one (other.pem) and a server certificate
    (server.pem, server.key) for the given names."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(folder, name)
    run("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
        "-subj", "/CN=Vocly test authority")
    run("req", "-x509", *ec, "-keyout", p("other.key"), "-out", p("other.pem"), "-days", "2",
        "-subj", "/CN=Unrelated authority")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
        "/CN=" + names[0])
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                % ",".join("DNS:" + n for n in names))
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf"))
    return p("ca.pem"), p("other.pem"), p("server.pem"), p("server.key")


def read_wav(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
        samples = [int.from_bytes(frames[i:i + 2], "little", signed=True)
                   for i in range(0, len(frames), 2)]
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), samples


def tone_snr_db(samples, rate, frequency, block):
    """Per block, the energy of the best-fitting tone against what is left over; the blocks
    are whole periods so the fit is a plain projection. Returns the list of block SNRs."""
    results = []
    for start in range(0, len(samples) - block + 1, block):
        x = samples[start:start + block]
        mean = sum(x) / block
        x = [v - mean for v in x]
        s = [math.sin(2 * math.pi * frequency * (start + n) / rate) for n in range(block)]
        c = [math.cos(2 * math.pi * frequency * (start + n) / rate) for n in range(block)]
        a = 2 * sum(v * w for v, w in zip(x, s)) / block
        b = 2 * sum(v * w for v, w in zip(x, c)) / block
        fit = [a * p + b * q for p, q in zip(s, c)]
        signal_energy = sum(v * v for v in fit)
        noise_energy = sum((v - f) ** 2 for v, f in zip(x, fit)) or 1e-9
        results.append(10 * math.log10(max(signal_energy, 1e-9) / noise_energy))
    return results
