"""What every integration test harness needs: free loopback ports, waiting on a condition, the
JSON-line simulators of tools/ (the JPS gateway among them) and the real bridge program run in a
scratch folder with a configuration of its own, answering on its management port.

The harness modules of each test family import this one and pin their own defaults."""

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
SOURCE_DIR = os.environ.get("REZ_SOURCE_DIR", "")
WAIT = 60.0  # seconds; generous for a loaded machine


def tool(name):
    return os.path.join(BUILD_DIR, "tools", name)


def missing_programs(*tools):
    """The bridge program and the named tools that are not built."""
    needed = [BINARY] + [tool(name) for name in tools]
    return [p for p in needed if not p or not os.access(p, os.X_OK)]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_listener(backlog=16):
    """A TCP socket listening on a free loopback port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    return listener


def eventually(condition, timeout=WAIT, step=0.05):
    """The first true value of condition, polled until timeout; else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def stop_process(process, timeout, ask=None):
    """Asks a process to end (SIGTERM unless ask does it otherwise), kills it when it has not
    ended within timeout, and reaps it."""
    if process.poll() is not None:
        return
    if ask is None:
        process.send_signal(signal.SIGTERM)
    else:
        ask()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body)


def request(port, method, path, body=None, timeout=30, headers=None):
    """One HTTP request to 127.0.0.1:port; the body may be text or bytes and is declared JSON
    unless headers name another type."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = body.encode("utf-8") if isinstance(body, str) else body
        headers = dict(headers or {})
        if data is not None:
            headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        return Answer(response.status, dict(response.getheaders()),
                      response.read().decode("utf-8"))
    finally:
        connection.close()


class JsonLineProcess:
    """A simulator whose standard output is one JSON object per line and which takes commands
    on standard input; its reports are collected as they come."""

    def __init__(self, argv, ready_event, wait_timeout=WAIT):
        self.wait_timeout = wait_timeout
        self.events = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ready = self.wait_for(lambda e: e.get("event") == ready_event, timeout=WAIT)
        if self.ready is None:
            self.close()
            raise AssertionError("%s did not start" % os.path.basename(argv[0]))

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def size(self):
        with self.cond:
            return len(self.events)

    def count(self, match):
        with self.cond:
            return sum(1 for e in self.events if match(e))

    def matching(self, match, start=0):
        with self.cond:
            return [e for e in self.events[start:] if match(e)]

    def wait_for(self, match, timeout=None, start=0):
        """The first report from index start on that matches; None at the timeout or when the
        simulator has ended and every report it gave is read."""
        deadline = time.monotonic() + (self.wait_timeout if timeout is None else timeout)
        index = start
        with self.cond:
            while True:
                while index < len(self.events):
                    if match(self.events[index]):
                        return self.events[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.reader.is_alive():
                    return None
                self.cond.wait(min(remaining, 0.2))

    def _close_input(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def close(self):
        stop_process(self.process, 10, ask=self._close_input)
        self.reader.join(timeout=10)
        self.process.stdout.close()


class GatewaySim(JsonLineProcess):
    """One simulated JPS gateway on 127.0.0.1:<port> talking to the bridge's connector at
    <peer>."""

    def __init__(self, port, peer, keepalive_ms=1000):
        self.port = port
        super().__init__([tool("jps-gateway-sim"), "--listen", "127.0.0.1:%d" % port,
                          "--peer", "127.0.0.1:%d" % peer, "--keepalive-ms", str(keepalive_ms)],
                         "ready")


def jps_connector(name, gateway_port, local_port, **extra):
    """A JPS connector on loopback; extra members are added or replace these."""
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


LOG_TO_OUTPUT = {
    "log_file": "bridge.log",
    "max_size_mb": 10,
    "max_backups": 2,
    "disable_logging_to_file": True,
}


def bridge_config(links, listen_address, log=LOG_TO_OUTPUT):
    """A whole configuration without the crash supervisor, logging to standard output."""
    return {
        "disable_restart_on_crash": True,
        "links": links,
        "rest_server": {"listen_address": listen_address},
        "log": dict(log),
    }


def config_text(configuration):
    """The configuration exactly as the bridge writes it: tab-indented, no final line end."""
    return json.dumps(configuration, indent="\t", separators=(",", ": "), ensure_ascii=False)


class Bridge:
    """The bridge program with one configuration in a scratch folder; what it logs goes to a
    file there. Nothing runs until start()."""

    READY_WAIT = 120  # start-up, until /status answers
    PROBE_WAIT = 30  # one /status probe during start-up
    STOP_WAIT = 60  # after SIGTERM, before the kill

    def __init__(self, links, prefix, stem="rezaridezur", log=LOG_TO_OUTPUT, args=(),
                 env=None, unset=("CONFIG_KEY",), quiet_sound=False, preexec=None):
        """env is added to this process's environment with the names in unset taken out;
        quiet_sound points the program at a sound server that is not there; preexec runs in
        the child before the program (resource limits)."""
        self.dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.stem = os.path.join(self.dir.name, stem)
        self.path = self.stem + ".json"
        self.port = free_port()
        self.listen_address = "127.0.0.1:%d" % self.port
        self.write(config_text(bridge_config(links, self.listen_address, log)))
        self.output_path = os.path.join(self.dir.name, "output.txt")
        self.args = list(args)
        self.env = dict(os.environ)
        for name in unset:
            self.env.pop(name, None)
        if quiet_sound:
            self.env.setdefault("PULSE_SERVER", "unix:" + os.path.join(self.dir.name, "no-pulse"))
        self.env.update(env or {})
        self.preexec = preexec
        self.process = None

    def write(self, text):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)

    def start(self):
        self.output = open(self.output_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen([BINARY, "-c", self.stem] + self.args, cwd=self.dir.name,
                                        env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT,
                                        preexec_fn=self.preexec)
        self.wait_ready()

    def stop(self):
        if self.process is not None:
            stop_process(self.process, self.STOP_WAIT)
            self.output.close()
        self.dir.cleanup()

    def log(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_count(self, text):
        return self.log().count(text)

    def request(self, method, path, body=None, timeout=120, headers=None):
        return request(self.port, method, path, body, timeout, headers)

    def status(self):
        answer = self.request("GET", "/status", timeout=30)
        if answer.status != 200:
            raise AssertionError("status %d: %s" % (answer.status, answer.body))
        return answer.json()

    def connector(self, name):
        for link in self.status().get("links") or []:
            for c in link.get("connectors") or []:
                if c.get("name") == name:
                    return c
        return None

    def wait_ready(self, timeout=None):
        deadline = time.monotonic() + (self.READY_WAIT if timeout is None else timeout)
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the bridge ended early:\n" + self.log())
            try:
                if self.request("GET", "/status", timeout=self.PROBE_WAIT).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("the bridge did not answer in time:\n" + self.log())

    def wait_connector(self, name, predicate, timeout=WAIT):
        """The connector's status once predicate holds for it."""
        found = eventually(lambda: (lambda c: c if c and predicate(c) else None)(
            self.connector(name)), timeout=timeout, step=0.2)
        if not found:
            raise AssertionError("connector %s never matched; last %r\n%s"
                                 % (name, self.connector(name), self.log()[-4000:]))
        return found
