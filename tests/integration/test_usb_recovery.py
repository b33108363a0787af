"""A USB gateway connector whose serial adapter and sound card are unplugged and plugged back,
in the real bridge with a simulated JPS gateway: each time it records the error, shows itself
not connected, and is connected again by itself soon after the replug. The transmitter is
never left keyed: not by a failure, not by a restart of the bridge, not when the program is
interrupted in the middle of a message."""

import signal
import socket
import time
import unittest

from bridge_harness import GatewaySim, free_port, jps_connector
from usb_harness import (Bridge, SerialStandin, SoundServer, eventually, missing_programs,
                         usb_connector)

PORT = "/dev/ttyRADIO0"
BACK_WITHIN = 10  # seconds after a replug


def dtr_changes(serial, start=0):
    return [(t, what == "DTR 1") for t, what in serial.events("p0")[start:]
            if what.startswith("DTR")]


@unittest.skipIf(missing_programs(), "not available: %s" % missing_programs())
class UsbRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.sound = SoundServer()
        self.addCleanup(self.sound.close)
        self.serial = SerialStandin()
        self.addCleanup(self.serial.close)
        self.serial.add("p0", PORT)
        gateway, local = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        self.gw = GatewaySim(gateway, local)
        self.addCleanup(self.gw.close)
        self.bridge = Bridge([{"name": "Radio", "connectors": [
            jps_connector("Gateway", gateway, local),
            usb_connector("USB", PORT, rx_serial_port=True)]}], self.sound, self.serial)
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_connector("Gateway", lambda c: c["ready"])
        self.bridge.wait_connector("USB", lambda c: c["ready"])

    def keyed(self):
        return self.serial.line("p0", "dtr")

    def wait_keyed(self):
        self.assertTrue(eventually(self.keyed), self.bridge.log()[-4000:])

    def wait_released(self, timeout=30):
        self.assertTrue(eventually(lambda: self.keyed() is False, timeout=timeout),
                        self.bridge.log()[-4000:])

    def wait_message_over(self):
        self.assertIsNotNone(self.gw.wait_for(lambda e: e.get("event") == "play_done"))

    def test_serial_adapter_unplugged_during_a_message_comes_back(self):
        self.gw.command("play tone:1000:8000")
        self.wait_keyed()
        self.serial.unplug("p0")
        down = self.bridge.wait_connector(
            "USB", lambda c: not c["ready"] and c["last_error"]["code"] == 4002)
        self.assertFalse(self.keyed())
        self.bridge.wait_connector(
            "USB", lambda c: c["last_error"]["description"] == "serial port disconnected")
        self.assertIn("modem lines", self.bridge.log())  # the read's own error came first
        self.assertFalse(down["receiving"])
        time.sleep(1)
        events = len(self.serial.events("p0"))
        self.serial.replug("p0")
        replugged = time.monotonic()
        back = self.bridge.wait_connector("USB", lambda c: c["ready"], timeout=BACK_WITHIN + 5)
        self.assertLess(time.monotonic() - replugged, BACK_WITHIN)
        self.assertEqual(back["last_error"]["code"], 0)
        # Opened anew with the transmitter released at once.
        after = self.serial.events("p0")[events:]
        self.assertEqual([what for _, what in after[:4]], ["open", "DTR 1", "RTS 1", "DTR 0"])
        self.assertIn("Serial port '%s' is open again; restarting the audio library" % PORT,
                      self.bridge.log())
        self.wait_message_over()
        self.wait_released()
        # The rest of the message was played again after the return: keyed and released.
        changes = dtr_changes(self.serial, events)
        self.assertFalse(changes[-1][1])

    def test_playback_sink_unloaded_and_loaded_again(self):
        opened = len(dtr_changes(self.serial))
        self.sound.unplug("radio_tx")
        down = self.bridge.wait_connector("USB", lambda c: not c["ready"], timeout=15)
        self.assertEqual(down["last_error"]["code"], 4003)
        self.assertIn("radio_tx", down["last_error"]["description"])
        # A message meanwhile is refused and never keys the radio.
        self.gw.command("play tone:1000:1000")
        self.wait_message_over()
        self.bridge.wait_connector("USB", lambda c: c["last_error"]["code"] == 1001)
        time.sleep(1.5)
        self.assertEqual(len(dtr_changes(self.serial)), opened)
        self.sound.replug("radio_tx")
        replugged = time.monotonic()
        back = self.bridge.wait_connector("USB", lambda c: c["ready"], timeout=BACK_WITHIN + 5)
        self.assertLess(time.monotonic() - replugged, BACK_WITHIN)
        self.assertEqual(back["last_error"]["code"], 0)
        self.assertIn("Audio devices are back; connected", self.bridge.log())
        # And it plays again.
        self.gw.command("play tone:1000:1000")
        self.wait_keyed()
        self.wait_released()

    def test_restart_of_the_bridge_in_a_message_releases_the_transmitter(self):
        self.gw.command("play tone:1000:8000")
        self.wait_keyed()
        self.assertEqual(self.bridge.request("PUT", "/restart").status, 200)
        self.wait_released(timeout=10)
        self.assertTrue(eventually(
            lambda: self.bridge.log_count("Bridge service is running") == 2), self.bridge.log())
        self.bridge.wait_ready()
        self.bridge.wait_connector("USB", lambda c: c["ready"])

    def test_interrupted_program_releases_the_transmitter(self):
        self.gw.command("play tone:1000:8000")
        self.wait_keyed()
        self.bridge.process.send_signal(signal.SIGINT)
        self.bridge.process.wait(timeout=30)
        self.assertFalse(self.keyed())
        self.assertEqual(self.serial.events("p0")[-1][1], "DTR 0")


if __name__ == "__main__":
    unittest.main()
