"""A link of a JPS connector and a USB gateway connector in the real bridge: a simulated JPS
gateway on loopback, the radio's sound card on PulseAudio null sinks and its serial adapter
from the libserialport stand-in. Messages from the gateway key the transmitter around the
whole message; the carrier line (or the VOX) sends the radio's audio to the gateway."""

import socket
import time
import unittest

from bridge_harness import GatewaySim, free_port, jps_connector
from usb_harness import (Bridge, SerialStandin, SoundServer, active_span, eventually,
                         missing_programs, tone, usb_connector)

PORT = "/dev/ttyRADIO0"


def is_audio(e):
    return e.get("event") == "recv" and e.get("len") == 808 and e.get("status", 0) & 1 == 1


def is_end(e):
    return e.get("event") == "recv" and e.get("len") == 8 and e.get("status") == 0


def messages(gateway, start=0):
    """The messages the gateway received from index start on: lists of audio reports, each
    closed by an end packet; an unfinished message last."""
    found, current = [], []
    for e in gateway.matching(lambda e: e.get("event") == "recv", start):
        if is_audio(e):
            current.append(e)
        elif is_end(e) and current:
            found.append(current)
            current = []
    if current:
        found.append(current)
    return found


def key_changes(serial):
    """(time, keyed) for every change of the TX line (DTR) after the first opening."""
    return [(t, what == "DTR 1") for t, what in serial.events("p0") if what.startswith("DTR")]


@unittest.skipIf(missing_programs(), "not available: %s" % missing_programs())
class UsbLinkTest(unittest.TestCase):
    def start(self, **usb):
        self.sound = SoundServer()
        self.addCleanup(self.sound.close)
        self.serial = SerialStandin()
        self.addCleanup(self.serial.close)
        self.serial.add("p0", PORT)
        gateway, local = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        self.gw = GatewaySim(gateway, local)
        self.addCleanup(self.gw.close)
        self.bridge = Bridge([{"name": "Radio", "connectors": [
            jps_connector("Gateway", gateway, local), usb_connector("USB", PORT, **usb)]}],
            self.sound, self.serial)
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_connector("Gateway", lambda c: c["ready"])
        self.bridge.wait_connector("USB", lambda c: c["ready"])

    def keyed(self):
        return self.serial.line("p0", "dtr")

    def test_gateway_message_keys_the_radio_around_the_whole_message(self):
        self.start(rx_serial_port=True)
        self.assertEqual(self.serial.settings("p0"), "115200 8 none 1 none")
        self.assertFalse(self.keyed())
        recording = self.sound.record("radio_tx.monitor")
        self.addCleanup(recording.stop)
        opened = len(key_changes(self.serial))
        self.gw.command("play tone:1000:2000")
        self.assertTrue(eventually(lambda: len(key_changes(self.serial)) >= opened + 2),
                        self.bridge.log()[-4000:])
        time.sleep(0.5)  # the recorder's last chunks
        samples, _ = recording.snapshot()
        changes = key_changes(self.serial)[opened:]
        self.assertEqual([keyed for _, keyed in changes], [True, False])
        span = active_span(samples)
        self.assertIsNotNone(span)
        first, last = span
        # The whole message is heard, at once and without a gap.
        self.assertAlmostEqual((last - first) / 8000, 2.0, delta=0.1)
        quiet = [i for i in range(first, last, 80)
                 if max(abs(s) for s in samples[i:i + 80]) < 1000]
        self.assertEqual(quiet, [])
        # Keyed before the first audio reached the sink, released only after the last sample
        # had been played (the recorder delivers within a few tens of milliseconds).
        self.assertLess(changes[0][0], recording.arrival(first) - 0.03)
        self.assertGreater(changes[1][0], recording.arrival(last) - 0.06)
        self.assertLess(changes[1][0], recording.arrival(last) + 1.0)
        status = self.bridge.connector("USB")
        self.assertFalse(status["sending"])
        self.assertEqual(status["last_error"]["code"], 0)

    def test_carrier_line_sends_the_radio_audio_as_one_message(self):
        self.start(rx_serial_port=True)
        start = self.gw.size()
        self.serial.drive("p0", "cts", True)
        self.bridge.wait_connector("USB", lambda c: c["receiving"])
        # The sound server's capture starts late; the tone outlasts that.
        player = self.sound.play("radio_rx", tone(700, 4000))
        player.wait()
        self.serial.drive("p0", "cts", False)
        dropped = time.time()
        self.bridge.wait_connector("USB", lambda c: not c["receiving"])
        self.assertTrue(eventually(lambda: self.gw.count(is_end) > 0 and
                                   len(messages(self.gw, start)) == 1 and
                                   is_end(self.gw.matching(lambda e: e.get("event") == "recv",
                                                           start)[-1])),
                        self.bridge.log()[-4000:])
        message = messages(self.gw, start)[0]
        loud = [e for e in message if e["level"] > 1000]
        self.assertGreaterEqual(len(loud), 10, message)
        end = [e for e in self.gw.matching(is_end, start)][0]
        self.assertGreater(end["wall_us"] / 1e6, dropped)
        # Nothing was played back to the radio meanwhile.
        self.assertFalse(self.keyed())
        self.assertFalse(self.bridge.connector("USB")["sending"])

    def test_vox_sends_one_message_with_its_preroll_and_shows_the_level(self):
        self.start(rx_serial_port=False, restart_check_period_ms=1000)
        usb = self.bridge.connector("USB")
        self.assertEqual(usb["custom_content"],
                         [{"id": "vox", "name": "max audio level", "value": "no sound"}])
        # A quiet tone, below the activation level: shown, but no message.
        quiet = self.sound.play("radio_rx", tone(700, 8000, peak=0.003))
        self.addCleanup(quiet.kill)
        shown = self.bridge.wait_connector(
            "USB", lambda c: c["custom_content"][0]["value"] != "no sound")
        level = int(shown["custom_content"][0]["value"].split()[0])
        self.assertLess(level, -45)
        self.assertGreater(level, -65)
        quiet.wait()
        start = self.gw.size()
        self.sound.play("radio_rx", tone(700, 2000)).wait()
        # The meter keeps the peak of the last 125 levels, 2.5 s of packets.
        value = self.bridge.connector("USB")["custom_content"][0]["value"]
        self.assertRegex(value, r"^-?\d+ dB$")
        self.assertGreater(int(value.split()[0]), -15)
        self.assertTrue(eventually(lambda: self.gw.matching(is_end, start)),
                        self.bridge.log()[-4000:])
        time.sleep(2)  # a second message would have begun by now
        found = messages(self.gw, start)
        self.assertEqual(len(found), 1, found)
        message = found[0]
        levels = [e["level"] for e in message]
        # The pre-roll of silence before the tone, the whole tone, the tail after it.
        self.assertLess(levels[0], 500, levels)
        loud = [level for level in levels if level > 1000]
        self.assertGreaterEqual(len(loud), 19, levels)
        self.assertLessEqual(len(loud), 22, levels)
        self.assertFalse(self.keyed())


if __name__ == "__main__":
    unittest.main()
