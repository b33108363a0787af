"""The JPS connector's connection in the real bridge: a gateway that falls silent or vanishes
ends the connection and the connector reconnects; a gateway that never answers gets probes
spaced by the back-off sequence."""

import time
import unittest

from jps_harness import (Bridge, GatewaySim, eventually, free_port, jps_connector,
                         missing_programs, udp_port_bound)


@unittest.skipIf(missing_programs(), "programs not built: %s" % missing_programs())
class JpsReconnectTest(unittest.TestCase):
    def setUp(self):
        gateway_port, self.bridge_port = free_port(), free_port()
        self.gw = GatewaySim(gateway_port, self.bridge_port)
        self.addCleanup(self.gw.close)
        self.bridge = Bridge([{"name": "Radio",
                               "connectors": [jps_connector("Gateway", gateway_port,
                                                            self.bridge_port)]}])
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_connector("Gateway", lambda c: c["ready"])

    def test_silent_gateway_ends_the_connection_at_the_read_deadline(self):
        self.gw.command("silent")
        silent_at = time.monotonic()
        self.bridge.wait_connector("Gateway", lambda c: not c["ready"], timeout=60)
        self.assertGreaterEqual(time.monotonic() - silent_at, 19)
        log = self.bridge.log()
        self.assertIn("(Radio:Gateway) Closing connection: read udp", log)
        self.assertIn("i/o timeout", log)
        self.gw.command("resume")
        self.bridge.wait_connector("Gateway", lambda c: c["ready"])
        self.assertEqual(self.bridge.log_count("(Radio:Gateway) Connected"), 2)

    def test_vanished_gateway_ends_the_connection_and_returns(self):
        self.gw.command("vanish")
        self.bridge.wait_connector("Gateway", lambda c: not c["ready"], timeout=30)
        self.assertIn("refused", self.bridge.log())
        self.gw.command("return")
        self.bridge.wait_connector("Gateway", lambda c: c["ready"])


@unittest.skipIf(missing_programs(), "programs not built: %s" % missing_programs())
class JpsBackoffTest(unittest.TestCase):
    def test_probes_of_a_silent_gateway_follow_the_backoff(self):
        port = free_port()
        bridge = Bridge([{"name": "Radio",
                          "connectors": [jps_connector("Nobody", free_port(), port)]}])
        self.addCleanup(bridge.stop)
        # The connector's port is bound exactly while it probes: watch it from /proc.
        spans = []
        bound_since = None
        deadline = time.monotonic() + 90
        while len(spans) < 5 and time.monotonic() < deadline:
            bound = udp_port_bound(port)
            now = time.monotonic()
            if bound and bound_since is None:
                bound_since = now
            elif not bound and bound_since is not None:
                spans.append((bound_since, now))
                bound_since = None
            time.sleep(0.01)
        self.assertEqual(len(spans), 5, bridge.log()[-4000:])
        self.assertGreaterEqual(spans[0][0] - bridge.started, 1.9)
        for begin, end in spans:
            self.assertAlmostEqual(end - begin, 5.0, delta=0.4)
        waits = [b[0] - a[1] for a, b in zip(spans, spans[1:])]
        for wait, expected in zip(waits, [1, 1, 2, 3]):
            self.assertGreaterEqual(wait, expected - 0.05)
            self.assertEqual(round(wait), expected, waits)
        nobody = bridge.connector("Nobody")
        self.assertFalse(nobody["ready"])
        self.assertEqual(nobody["last_error"]["code"], 2004)
        self.assertEqual(nobody["last_error"]["description"], "Remote client is offline")


if __name__ == "__main__":
    unittest.main()
