"""Runs the real bridge program for the editing, report and template tests.

The program runs without its crash supervisor and logs to standard output, which the harness
keeps in a file: every generation logs "Management server is starting on", so counting those
lines tells whether an edit restarted the bridge.
"""

import os
import subprocess
import time

import bridge_harness
# free_port, config_text and stored_config are for the tests; the configuration the harness
# writes is the one the bridge stores back.
from bridge_harness import BINARY, SOURCE_DIR, config_text, free_port  # noqa: F401
from bridge_harness import bridge_config as stored_config

STARTING_LINE = "Management server is starting on"


def jps_connector(name, remote_port, local_port, connector_id=None):
    """A half-duplex JPS connector as posted (no identifier unless given)."""
    connector = {}
    if connector_id is not None:
        connector["id"] = connector_id
    connector.update(bridge_harness.jps_connector(name, remote_port, local_port,
                                                  is_full_duplex=False))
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


class Bridge(bridge_harness.Bridge):
    """One bridge process with its configuration in a scratch folder; start() runs it."""

    PROBE_WAIT = 10
    STOP_WAIT = 30

    def __init__(self, links, extra_env=None):
        super().__init__(links, prefix="rez-editing-", args=("-e", "dev"), env=extra_env)

    def file_text(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def file_bytes(self):
        with open(self.path, "rb") as f:
            return f.read()

    def generations(self):
        return self.log().count(STARTING_LINE)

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
