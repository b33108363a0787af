"""The template conversion command of the real program: -T FILE / --template FILE."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from editing_harness import BINARY

TEMPLATE = {"gateways": [
    {"sp": "COM3", "audio1": "Radio Mic", "audio2": "Radio Speaker"},
    {"sp": "COM4", "audio1": "Second Mic", "audio2": "Second Speaker"},
]}


class TemplateCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-template-")
        self.addCleanup(self.dir.cleanup)

    def run_bridge(self, *args):
        return subprocess.run([BINARY, *args], cwd=self.dir.name, capture_output=True,
                              text=True, timeout=120)

    def file(self, name, content=None):
        path = os.path.join(self.dir.name, name)
        if content is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        return path

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_two_gateways_are_converted_in_place(self):
        for option in ("-T", "--template"):
            # Indented, so longer than the compact result.
            path = self.file("gateways.json", json.dumps(TEMPLATE, indent=8) + " " * 5000)
            result = self.run_bridge(option, path)
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(result.stdout, "")
            text = self.read(path)
            self.assertNotIn("\n", text)
            self.assertNotIn(" \"", text)
            configuration = json.loads(text)
            self.assertEqual(list(configuration), ["disable_restart_on_crash", "links",
                                                   "rest_server", "log"])
            self.assertEqual(configuration["rest_server"], {"listen_address": ":8810"})
            self.assertEqual(configuration["log"], {"log_file": "rezaridezur.log",
                                                    "max_size_mb": 50, "max_backups": 3,
                                                    "disable_logging_to_file": False})
            links = configuration["links"]
            self.assertEqual(len(links), 2)
            for link, gateway in zip(links, TEMPLATE["gateways"]):
                self.assertEqual(link["name"], "New link")
                self.assertEqual(link["id"], "")
                self.assertEqual(link["priority"], "vocly-channel-api")
                vocly, usb = link["connectors"]
                self.assertEqual((vocly["type"], vocly["name"], vocly["id"]),
                                 ("vocly-channel-api", "Vocly", ""))
                self.assertTrue(vocly["channel_api_url"].startswith("wss://"))
                self.assertTrue(vocly["channel_api_url"].endswith("/ws/voclynetwork"))
                self.assertEqual(vocly["username"], "<username>")
                self.assertEqual(vocly["password"], "<password>")
                self.assertEqual(vocly["channel"], "<channel>")
                self.assertEqual((usb["type"], usb["name"], usb["id"]),
                                 ("vocly-usb-gateway", "USB Gateway", ""))
                self.assertEqual(usb["serial_port"], gateway["sp"])
                # No such devices here: the resolver gives both names in either order.
                self.assertEqual({usb["playback_device"], usb["recording_device"]} -
                                 {gateway["audio1"], gateway["audio2"],
                                  gateway["audio1"] + " or " + gateway["audio2"]}, set())
                self.assertEqual(usb["tx_line"], "<tx_line>")
                self.assertEqual(usb["activation_db"], -33)
                self.assertEqual(usb["wake_up_time"], 1000)
            # The placeholders are written as the configuration writer escapes them.
            self.assertIn("\\u003cusername\\u003e", text)

    def test_text_that_is_not_json_is_left_untouched(self):
        path = self.file("notes.txt", "these are not gateways\n")
        result = self.run_bridge("-T", path)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.read(path), "these are not gateways\n")

    def test_missing_file_is_reported(self):
        path = os.path.join(self.dir.name, "missing.json")
        result = self.run_bridge("-T", path)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Failed to open file:  "), result.stdout)
        self.assertFalse(os.path.exists(path))

    def test_more_arguments_are_a_normal_start_that_refuses_the_option(self):
        path = self.file("gateways.json", json.dumps(TEMPLATE))
        result = self.run_bridge("-T", path, "extra")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(self.read(path), json.dumps(TEMPLATE))


if __name__ == "__main__":
    unittest.main()
