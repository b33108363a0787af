"""The Channel API connector's connection in the real bridge: refused logon, kick, lost
connection, back-off, CONNECT proxy and certificate checks."""

import os
import tempfile
import threading
import time
import unittest

from vocly_harness import (Bridge, ChannelApiSim, ConnectProxy, eventually, is_event,
                           make_authority, missing_programs, tcp_listener, vocly_connector)


def single(connector):
    return [{"name": "Link", "priority": "", "connectors": [connector]}]


class AcceptAndClose:
    """A TCP listener that notes when each connection arrives and closes it at once."""

    def __init__(self):
        self.listener = tcp_listener()
        self.port = self.listener.getsockname()[1]
        self.times = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.times.append(time.monotonic())
            c.close()

    def close(self):
        self.listener.close()


class VoclyConnectionTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs()
        if missing:
            self.skipTest("not built: " + ", ".join(missing))

    def start_sim(self, **kwargs):
        sim = ChannelApiSim(**kwargs)
        self.addCleanup(sim.close)
        return sim

    def start_bridge(self, connector, env=None):
        bridge = Bridge(single(connector), env=env)
        self.addCleanup(bridge.stop)
        return bridge

    def test_refused_logon_stops_reconnecting(self):
        sim = self.start_sim()
        sim.command("logon refuse invalid password")
        bridge = self.start_bridge(vocly_connector(sim.url()))
        status = bridge.wait_connector("Vocly", lambda c: c["last_error"]["code"] == 3002)
        self.assertEqual(status["last_error"]["description"],
                         "Authorization failed for user 'radio1': invalid password")
        self.assertFalse(status["ready"])
        time.sleep(6)
        self.assertEqual(sim.count(is_event("connected")), 1)
        self.assertEqual(bridge.connector("Vocly")["last_error"]["code"], 3002)
        self.assertNotIn("secret", bridge.log())

    def test_kicked_stops_the_connector(self):
        sim = self.start_sim()
        bridge = self.start_bridge(vocly_connector(sim.url()))
        bridge.wait_connector("Vocly", lambda c: c["ready"])
        sim.command("kick")
        status = bridge.wait_connector("Vocly", lambda c: c["last_error"]["code"] == 3009)
        self.assertEqual(status["last_error"]["description"],
                         "account radio1 is signed in elsewhere")
        self.assertFalse(status["ready"])
        time.sleep(5)
        self.assertEqual(sim.count(is_event("connected")), 1)
        self.assertIn("Stopped successfully", bridge.log())

    def test_lost_connection_is_retried_after_two_seconds(self):
        sim = self.start_sim()
        bridge = self.start_bridge(vocly_connector(sim.url()))
        bridge.wait_connector("Vocly", lambda c: c["ready"])
        start = sim.size()
        sim.command("drop")
        dropped = sim.wait_for(is_event("disconnected"), start=start)
        again = sim.wait_for(is_event("connected"), timeout=30, start=start)
        self.assertIsNotNone(again, bridge.log()[-3000:])
        gap = (again["t"] - dropped["t"]) / 1000.0
        self.assertGreaterEqual(gap, 1.9)
        self.assertLess(gap, 6.0)
        bridge.wait_connector("Vocly", lambda c: c["ready"])
        self.assertIn("Reconnecting to Channel API server '%s' in 2s" % sim.url(), bridge.log())

    def test_failed_attempts_back_off(self):
        listener = AcceptAndClose()
        self.addCleanup(listener.close)
        bridge = self.start_bridge(
            vocly_connector("ws://127.0.0.1:%d/channel-api" % listener.port))
        self.assertTrue(eventually(lambda: len(listener.times) >= 5, timeout=60),
                        bridge.log()[-3000:])
        gaps = [b - a for a, b in zip(listener.times, listener.times[1:])][:4]
        for gap, expected in zip(gaps, [2, 4, 8, 16]):
            self.assertGreaterEqual(gap, expected - 0.1, gaps)
            self.assertLess(gap, expected * 1.5 + 1, gaps)
        self.assertEqual(bridge.connector("Vocly")["last_error"]["code"], 3001)

    def test_connects_through_a_connect_proxy(self):
        sim = self.start_sim()
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        # A name that is not loopback, so the proxy is used; the proxy knows where it goes.
        url = sim.url(host="vocly.test")
        bridge = self.start_bridge(vocly_connector(url),
                                   env={"http_proxy": "http://127.0.0.1:%d" % proxy.port})
        bridge.wait_connector("Vocly", lambda c: c["ready"])
        self.assertIn(("CONNECT", "vocly.test:%d" % sim.port), proxy.targets)

    def test_tls_through_a_proxy_with_the_test_authority(self):
        folder = tempfile.TemporaryDirectory(prefix="rez-vocly-ca-")
        self.addCleanup(folder.cleanup)
        ca, _, cert, key = make_authority(folder.name)
        sim = self.start_sim(cert=cert, key=key)
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        bridge = self.start_bridge(
            vocly_connector(sim.url(host="vocly.test", tls=True)),
            env={"SSL_CERT_FILE": ca, "HTTPS_PROXY": "127.0.0.1:%d" % proxy.port})
        bridge.wait_connector("Vocly", lambda c: c["ready"])
        self.assertIn(("CONNECT", "vocly.test:%d" % sim.port), proxy.targets)

    def test_certificate_from_an_unknown_authority_is_refused(self):
        folder = tempfile.TemporaryDirectory(prefix="rez-vocly-ca-")
        self.addCleanup(folder.cleanup)
        ca, other, cert, key = make_authority(folder.name)
        sim = self.start_sim(cert=cert, key=key)
        bridge = self.start_bridge(vocly_connector(sim.url(host="localhost", tls=True)),
                                   env={"SSL_CERT_FILE": other})
        status = bridge.wait_connector("Vocly", lambda c: c["last_error"]["code"] == 3001)
        self.assertIn("certificate verify failed", status["last_error"]["description"])
        self.assertFalse(status["ready"])
        self.assertEqual(sim.count(is_event("connected")), 0)


if __name__ == "__main__":
    unittest.main()
