"""A link of two JPS connectors in the real bridge, each talking to a simulated gateway on
loopback: messages cross the link held back by both jitter buffers, leave paced and numbered,
and the half-duplex rule refuses overlapping messages."""

import statistics
import unittest

from jps_harness import (Bridge, GatewaySim, eventually, free_port, is_audio, is_bare_header,
                         is_recv, jps_connector, missing_programs)


@unittest.skipIf(missing_programs(), "programs not built: %s" % missing_programs())
class JpsLinkTest(unittest.TestCase):
    def setUp(self):
        gateway_a, bridge_a, gateway_b, bridge_b = (free_port() for _ in range(4))
        self.gw_a = GatewaySim(gateway_a, bridge_a)
        self.addCleanup(self.gw_a.close)
        self.gw_b = GatewaySim(gateway_b, bridge_b)
        self.addCleanup(self.gw_b.close)
        self.bridge = Bridge([{
            "name": "JPS pair",
            "connectors": [jps_connector("A", gateway_a, bridge_a),
                           jps_connector("B", gateway_b, bridge_b)],
        }])
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_connector("A", lambda c: c["ready"])
        self.bridge.wait_connector("B", lambda c: c["ready"])

    def message_at(self, gateway, start):
        """The first outgoing message that reached gateway after event index start: its audio
        packets, the end packet, and the reports before and after them."""
        def complete():
            received = gateway.matching(is_recv, start)
            for i in range(1, len(received)):
                if is_bare_header(received[i]) and is_audio(received[i - 1]):
                    return received
            return None
        received = eventually(complete)
        self.assertIsNotNone(received, self.bridge.log()[-4000:])
        first = next(i for i, e in enumerate(received) if is_audio(e))
        end = next(i for i in range(first, len(received)) if not is_audio(received[i]))
        return received[:first], received[first:end], received[end], received[end + 1:]

    def test_two_second_message_crosses_the_link_paced_and_numbered(self):
        # B's own keep-alives come first (one every 4 s).
        self.assertIsNotNone(self.gw_b.wait_for(is_bare_header))
        start = self.gw_b.size()
        self.gw_a.command("play tone:1000:2000")
        played = self.gw_a.wait_for(lambda e: e.get("event") == "play_start")
        self.assertIsNotNone(played)

        before, audio, end, _ = self.message_at(self.gw_b, start)
        self.assertEqual(len(audio), 20)
        # Numbering continues from B's keep-alives, and the end packet follows on.
        previous = [e for e in self.gw_b.matching(is_bare_header)
                    if e["t_us"] < audio[0]["t_us"]][-1]
        for i, packet in enumerate(audio):
            self.assertEqual(packet["num"], (previous["num"] + 1 + i) % 256)
            self.assertEqual((packet["vocoder"], packet["frames"], packet["status"]), (5, 5, 1))
        self.assertEqual(end["num"], (audio[-1]["num"] + 1) % 256)
        self.assertEqual((end["len"], end["frames"], end["status"]), (8, 0, 0))
        # Held back by A's receive buffer and B's send buffer, a second each.
        self.assertGreaterEqual(audio[0]["wall_us"] - played["wall_us"], 1_800_000)
        # Paced at 100 ms: never faster, and steady.
        gaps = [b["t_us"] - a["t_us"] for a, b in zip(audio, audio[1:])]
        self.assertGreaterEqual(audio[-1]["t_us"] - audio[0]["t_us"], 1_850_000)
        self.assertAlmostEqual(statistics.median(gaps), 100_000, delta=20_000)
        # Sent at a quarter of the received level (the tone's peak is 8000).
        for packet in audio:
            self.assertGreater(packet["level"], 1500)
            self.assertLess(packet["level"], 2500)
        # The first keep-alive after the message starts the numbering again.
        after = self.gw_b.wait_for(lambda e: is_recv(e) and e["t_us"] > end["t_us"], timeout=30)
        self.assertIsNotNone(after)
        self.assertTrue(is_bare_header(after))
        self.assertEqual(after["num"], 0)
        # Nothing went back to A's gateway.
        self.assertEqual(self.gw_a.matching(is_audio), [])
        self.assertEqual(self.bridge.connector("B")["last_error"]["code"], 0)

    def test_one_packet_message_gives_one_audio_packet_and_the_end_packet(self):
        start = self.gw_b.size()
        self.gw_a.command("play tone:1000:100")
        _, audio, end, _ = self.message_at(self.gw_b, start)
        self.assertEqual(len(audio), 1)
        self.assertEqual(end["len"], 8)
        self.assertEqual(end["num"], (audio[0]["num"] + 1) % 256)

    def test_gateway_audio_is_refused_while_the_connector_sends(self):
        start = self.gw_b.size()
        self.gw_a.command("play tone:1000:4000")
        self.assertIsNotNone(self.gw_b.wait_for(is_audio, start=start))
        self.gw_b.command("play tone:700:1000")
        refusal = "Ignored incoming message. Outgoing is sending  :  1003"
        self.assertTrue(eventually(lambda: self.bridge.log_count(refusal) >= 1),
                        self.bridge.log()[-4000:])
        _, audio, _, _ = self.message_at(self.gw_b, start)
        self.assertEqual(len(audio), 40)  # A's message arrives whole
        self.assertEqual(self.bridge.log_count(refusal), 1)  # one report per refused message
        self.assertIn("(JPS pair:B)  " + refusal, self.bridge.log())
        self.assertEqual(self.gw_a.matching(is_audio), [])

    def test_simultaneous_messages_refuse_each_other(self):
        self.gw_a.command("play tone:1000:2000")
        self.gw_b.command("play tone:700:2000")
        refusal = "Ignored outgoing message. Incoming is receiving  :  1004"
        self.bridge.wait_connector("A", lambda c: c["last_error"]["code"] == 1004)
        self.bridge.wait_connector("B", lambda c: c["last_error"]["code"] == 1004)
        self.bridge.wait_connector("A", lambda c: not c["receiving"])
        self.bridge.wait_connector("B", lambda c: not c["receiving"])
        log = self.bridge.log()
        self.assertEqual(log.count(refusal), 2, log[-4000:])
        self.assertEqual(log.count("Failed to send incoming message: "
                                   "Ignored outgoing message. Incoming is receiving 1002"), 2)
        self.assertEqual(self.gw_a.matching(is_audio), [])
        self.assertEqual(self.gw_b.matching(is_audio), [])
        status = self.bridge.connector("A")["last_error"]
        self.assertEqual(status["description"], "Ignored outgoing message. Incoming is receiving")


if __name__ == "__main__":
    unittest.main()
