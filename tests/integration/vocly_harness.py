"""Helpers for the Channel API integration tests: the real bridge program, the Channel API
server simulator, the JPS gateway simulator, a CONNECT proxy and a throw-away test authority,
all on loopback."""

import functools
import math
import os
import select
import socket
import subprocess
import threading
import wave

import bridge_harness
# GatewaySim and free_port are for the tests.
from bridge_harness import GatewaySim, JsonLineProcess, free_port, tcp_listener, tool  # noqa: F401

eventually = functools.partial(bridge_harness.eventually, timeout=30.0)


def missing_programs():
    """Names of the programs these tests need that are not built."""
    return bridge_harness.missing_programs("channel-api-sim", "jps-gateway-sim")


class ChannelApiSim(JsonLineProcess):
    def __init__(self, cert=None, key=None, record_dir=None):
        argv = [tool("channel-api-sim")]
        if cert:
            argv += ["--cert", cert, "--key", key]
        if record_dir:
            argv += ["--record-dir", record_dir]
        super().__init__(argv, "listening", wait_timeout=30.0)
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
    """A half-duplex JPS connector with a short jitter buffer."""
    return bridge_harness.jps_connector(name, gateway_port, local_port, jitter_buffer_size=3,
                                        is_full_duplex=False)


class Bridge(bridge_harness.Bridge):
    """The bridge program with one configuration in a scratch folder, started at once; logs to
    its output. No proxy settings reach it unless env names them."""

    PROXY_SETTINGS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                      "NO_PROXY")

    def __init__(self, links, env=None):
        super().__init__(links, prefix="rez-vocly-", args=("-e", "dev"), env=env,
                         unset=("CONFIG_KEY",) + self.PROXY_SETTINGS)
        self.start()


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that sends every tunnel to 127.0.0.1, whatever host the
    client names, and remembers the requested targets."""

    def __init__(self):
        self.listener = tcp_listener()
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
