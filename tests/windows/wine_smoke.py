"""The Windows program under Wine: it starts with a configuration on a free loopback port,
answers /status, takes a link edit through the management API (stored in its file, followed
by a new generation) and ends cleanly on an interrupt, as a console program does on Ctrl+C.

REZ_BINARY is rezaridezur.exe; REZ_WINE the wrapper that runs a Windows program under Wine.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import bridge_harness  # noqa: E402
from editing_harness import (Bridge, config_text, free_port, jps_connector, stored_config,  # noqa: E402
                             stored_jps, stored_link)

WINE = os.environ.get("REZ_WINE", os.path.join(HERE, "wine-run.sh"))


def udp_port():
    return free_port(socket.SOCK_DGRAM)


def windows_path(path):
    """A host path as the Windows program sees it: Wine maps the host's root to drive Z."""
    return "Z:" + path.replace("/", "\\")


class WineBridge(Bridge):
    """The editing harness's bridge, run through Wine with its configuration named by a
    Windows path."""

    READY_WAIT = 180  # a first start also creates the Wine prefix

    def start(self):
        self.output = open(self.output_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [WINE, bridge_harness.BINARY, "-c", windows_path(self.stem)] + self.args,
            cwd=self.dir.name, env=self.env, stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT)
        self.wait_ready()


class WineSmoke(unittest.TestCase):
    def test_start_edit_and_stop(self):
        base_connector = jps_connector("base", udp_port(), udp_port(), "C0")
        base = stored_link("L0", "Base", [stored_jps(base_connector, "C0")], "jps-roip")
        bridge = WineBridge([base])
        self.addCleanup(bridge.stop)
        bridge.start()

        status = bridge.status()
        self.assertEqual([link["name"] for link in status["links"]], ["Base"])

        before = bridge.generations()
        north = jps_connector("north", udp_port(), udp_port())
        south = jps_connector("south", udp_port(), udp_port())
        answer = bridge.request("POST", "/config/link", json.dumps(
            {"name": "Pair", "priority": "jps-roip", "connectors": [north, south]}))
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.json(), {"status": "ok"})
        bridge.wait_generation(before + 1)

        links = json.loads(bridge.file_text())["links"]
        self.assertEqual(len(links), 2)
        pair = stored_link(links[1]["id"], "Pair",
                           [stored_jps(north, links[1]["connectors"][0]["id"]),
                            stored_jps(south, links[1]["connectors"][1]["id"])], "jps-roip")
        self.assertEqual(bridge.file_text(),
                         config_text(stored_config([base, pair], bridge.listen_address)))
        status = bridge.status()
        self.assertEqual([link["name"] for link in status["links"]], ["Base", "Pair"])

        # Wine turns the interrupt into the console's Ctrl+C event.
        bridge.process.send_signal(signal.SIGINT)
        try:
            code = bridge.process.wait(timeout=bridge.STOP_WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end on Ctrl+C:\n" + bridge.log()[-4000:])
        self.assertEqual(code, 0, bridge.log()[-4000:])


if __name__ == "__main__":
    unittest.main()
