"""Runs the real bridge program for the editing, report and template tests.

The program runs without its crash supervisor and logs to standard output, which the harness
keeps in a file: every generation logs "Management server is starting on", so counting those
lines tells whether an edit restarted the bridge.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("REZ_BINARY", "")
SOURCE_DIR = os.environ.get("REZ_SOURCE_DIR", "")
STARTING_LINE = "Management server is starting on"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_text(configuration):
    """The configuration exactly as the bridge writes it: tab-indented, no final line end."""
    return json.dumps(configuration, indent="\t", separators=(",", ": "), ensure_ascii=False)


def jps_connector(name, remote_port, local_port, connector_id=None):
    """A JPS connector as posted (no identifier unless given)."""
    connector = {}
    if connector_id is not None:
        connector["id"] = connector_id
    connector.update({
        "type": "jps-roip",
        "name": name,
        "remote_ip": "127.0.0.1",
        "remote_port": remote_port,
        "local_ip": "127.0.0.1",
        "local_port": local_port,
        "jitter_buffer_size": 10,
        "is_full_duplex": False,
    })
    return connector


def stored_jps(connector, connector_id):
    """A JPS connector as the configuration writer stores it, members in their order."""
    return {
        "id": connector_id,
        "type": "jps-roip",
        "name": connector["name"],
        "remote_ip": connector["remote_ip"],
        "remote_port": connector["remote_port"],
        "local_ip": connector["local_ip"],
        "local_port": connector["local_port"],
        "jitter_buffer_size": connector["jitter_buffer_size"],
        "is_full_duplex": connector["is_full_duplex"],
        "playback_device": "",
        "recording_device": "",
        "tx_serial_port": False,
        "rx_serial_port": False,
        "activation_db": 0,
        "deactivation_db": 0,
        "trigger_time": 0,
        "relaxation_time": 0,
        "pause_time": 0,
        "wake_up_time": 0,
    }


def stored_link(link_id, name, connectors, priority=""):
    return {"id": link_id, "connectors": connectors, "priority": priority, "name": name}


def stored_config(links, listen_address):
    return {
        "disable_restart_on_crash": True,
        "links": links,
        "rest_server": {"listen_address": listen_address},
        "log": {
            "log_file": "bridge.log",
            "max_size_mb": 10,
            "max_backups": 2,
            "disable_logging_to_file": True,
        },
    }


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body)


class Bridge:
    """One bridge process with its configuration in a scratch folder."""

    def __init__(self, links, extra_env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-editing-")
        self.stem = os.path.join(self.dir.name, "rezaridezur")
        self.path = self.stem + ".json"
        self.port = free_port()
        self.listen_address = "127.0.0.1:%d" % self.port
        self.write(config_text(stored_config(links, self.listen_address)))
        self.output_path = os.path.join(self.dir.name, "output.txt")
        self.extra_env = extra_env or {}
        self.process = None

    def write(self, text):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)

    def file_text(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def file_bytes(self):
        with open(self.path, "rb") as f:
            return f.read()

    def start(self):
        env = dict(os.environ)
        env.pop("CONFIG_KEY", None)
        env.update(self.extra_env)
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            [BINARY, "-c", self.stem, "-e", "dev"], cwd=self.dir.name, env=env,
            stdout=self.output, stderr=subprocess.STDOUT)
        self.wait_ready()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.output.close()
        self.dir.cleanup()

    def log(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def generations(self):
        return self.log().count(STARTING_LINE)

    def request(self, method, path, body=None, timeout=120):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = body.encode("utf-8") if isinstance(body, str) else body
            connection.request(method, path, body=data)
            response = connection.getresponse()
            return Answer(response.status, dict(response.getheaders()),
                          response.read().decode("utf-8"))
        finally:
            connection.close()

    def wait_ready(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the bridge ended early:\n" + self.log())
            try:
                if self.request("GET", "/status", timeout=10).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("the bridge did not answer in time:\n" + self.log())

    def wait_generation(self, count, timeout=120):
        """Waits until the given number of generations has started and answers."""
        deadline = time.monotonic() + timeout
        while self.generations() < count:
            if time.monotonic() > deadline:
                raise AssertionError("no generation %d:\n%s" % (count, self.log()))
            time.sleep(0.1)
        self.wait_ready(timeout)


def make_test_certificates(folder):
    script = os.path.join(SOURCE_DIR, "tests", "support", "make-test-cert.sh")
    subprocess.run([script, folder], check=True)
