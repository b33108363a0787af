"""The Channel API connector in the real bridge: audio between a JPS gateway and a Vocly
channel in both directions, priority, the stream guard and WAV traces."""

import glob
import os
import socket
import statistics
import tempfile
import time
import unittest

from vocly_harness import (Bridge, ChannelApiSim, GatewaySim, eventually, free_port,
                           is_command, is_event, jps_connector, missing_programs, read_wav,
                           tone_snr_db, vocly_connector)


class VoclyAudioTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs()
        if missing:
            self.skipTest("not built: " + ", ".join(missing))
        self.scratch = tempfile.TemporaryDirectory(prefix="rez-vocly-audio-")
        self.record_dir = os.path.join(self.scratch.name, "sim")
        self.trace_dir = os.path.join(self.scratch.name, "trace")
        os.makedirs(self.record_dir)
        os.makedirs(self.trace_dir)
        self.sim = ChannelApiSim(record_dir=self.record_dir)
        self.addCleanup(self.sim.close)
        self.gateway_port = free_port(socket.SOCK_DGRAM)
        self.bridge_port = free_port(socket.SOCK_DGRAM)
        self.gateway = GatewaySim(self.gateway_port, self.bridge_port)
        self.addCleanup(self.gateway.close)
        self.addCleanup(self.scratch.cleanup)

    def start_bridge(self, priority="", full_duplex=False, **vocly_extra):
        jps = jps_connector("JPS", self.gateway_port, self.bridge_port)
        jps["is_full_duplex"] = full_duplex
        vocly = vocly_connector(self.sim.url(), **vocly_extra)
        self.bridge = Bridge([{"name": "Link", "priority": priority,
                               "connectors": [jps, vocly]}])
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_connector("Vocly", lambda c: c["ready"])
        self.bridge.wait_connector("JPS", lambda c: c["ready"])

    def test_tone_from_the_gateway_reaches_the_channel_and_is_traced(self):
        self.start_bridge(audio_trace_enabled="on", trace_file_folder=self.trace_dir)
        self.gateway.command("play tone:1000:2000")
        stopped = self.sim.wait_for(is_event("stream_stopped"), timeout=60)
        self.assertIsNotNone(stopped, self.bridge.log()[-4000:])
        start = self.sim.wait_for(is_command("start_stream"))
        self.assertEqual(start["msg"]["packet_duration"], 20)
        self.assertEqual(start["msg"]["codec_header"], "QB8BFA==")  # 8000 Hz, 1 x 20 ms
        self.assertEqual(stopped["rate"], 8000)
        self.assertEqual(stopped["channels"], 1)
        self.assertEqual(stopped["failures"], 0)
        # Two seconds of audio, give or take a packet at each end of the message.
        self.assertGreater(stopped["values"], 16000 - 2 * 800)
        self.assertLess(stopped["values"], 16000 + 2 * 800)

        rate, channels, width, samples = read_wav(stopped["wav"])
        self.assertEqual((rate, channels, width), (8000, 1, 2))
        # 20 ms blocks hold whole periods of 1 kHz; the first blocks carry the codec's start-up.
        snrs = tone_snr_db(samples[800:], 8000, 1000, 160)
        self.assertGreater(len(snrs), 50)
        self.assertGreater(statistics.median(snrs), 20.0, snrs)
        self.assertGreaterEqual(sum(1 for s in snrs if s > 20.0), 0.9 * len(snrs), snrs)

        traces = eventually(lambda: glob.glob(os.path.join(self.trace_dir,
                                                            "stream_Outgoing_*.wav")))
        self.assertEqual(len(traces), 1)
        rate, channels, width, traced = read_wav(traces[0])
        self.assertEqual((rate, channels, width), (8000, 1, 2))
        self.assertEqual(len(traced), stopped["values"])

    def test_message_from_the_channel_reaches_the_gateway_and_is_traced(self):
        self.start_bridge(audio_trace_enabled="false", trace_file_folder=self.trace_dir)
        start = self.gateway.size()
        self.sim.command("play 77 tone:1000:1000 20 16000 1")
        self.assertIsNotNone(self.sim.wait_for(is_event("play_done"), timeout=60))
        heard = eventually(lambda: self.gateway.count(
            lambda e: e.get("event") == "recv" and e.get("level", 0) > 1000) >= 8, timeout=30)
        self.assertTrue(heard, self.bridge.log()[-4000:])
        self.assertGreater(self.gateway.size(), start)

        traces = eventually(lambda: glob.glob(os.path.join(self.trace_dir,
                                                            "stream_Incoming_77_*.wav")))
        self.assertEqual(len(traces), 1)
        rate, channels, width, traced = read_wav(traces[0])
        self.assertEqual((rate, channels, width), (16000, 1, 2))
        self.assertEqual(len(traced), 16000)
        self.assertIn("Audio tracing message 77", self.bridge.log())

    def test_priority_writer_interrupts_and_the_next_foreign_start_is_refused(self):
        self.start_bridge(priority="jps-roip", full_duplex=True)
        self.sim.command("play 21 tone:700:8000 20 16000 1")
        self.bridge.wait_connector("Vocly", lambda c: c["receiving"])
        self.gateway.command("play tone:1000:3000")
        self.assertIsNotNone(self.sim.wait_for(is_command("start_stream"), timeout=30),
                             self.bridge.log()[-4000:])
        self.assertIn("Interrupting incoming message", self.bridge.log())
        self.sim.command("play 22 tone:700:500 20 16000 1")
        status = self.bridge.wait_connector("Vocly",
                                            lambda c: c["last_error"]["code"] == 1003)
        self.assertEqual(status["last_error"]["description"],
                         "Ignored incoming message. Outgoing is sending")

    def test_stream_guard_refuses_a_start_within_1500_ms(self):
        self.start_bridge()
        self.gateway.command("play tone:1000:300")
        self.assertIsNotNone(self.sim.wait_for(is_command("start_stream"), timeout=30))
        self.assertIsNotNone(self.gateway.wait_for(is_event("play_done"), timeout=30))
        time.sleep(0.2)
        self.gateway.command("play tone:1000:300")
        status = self.bridge.wait_connector("Vocly",
                                            lambda c: c["last_error"]["code"] == 3010)
        self.assertIn("stream guard delay is 1500ms", status["last_error"]["description"])
        time.sleep(1.0)
        self.assertEqual(self.sim.count(is_command("start_stream")), 1)


if __name__ == "__main__":
    unittest.main()
