"""Editing links and connectors through the management API of the real program.

After every accepted edit the file on disk must hold exactly the expected configuration and the
bridge must have restarted; refused edits must leave every byte of the file and the running
generation alone.
"""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from editing_harness import (Bridge, config_text, free_port, jps_connector, stored_config,
                             stored_jps, stored_link)


def udp_port():
    return free_port(socket.SOCK_DGRAM)


class EditingRoutes(unittest.TestCase):
    def setUp(self):
        self.base_connector = jps_connector("base", udp_port(), udp_port(), "C0")
        self.base = stored_link("L0", "Base", [stored_jps(self.base_connector, "C0")], "jps-roip")
        self.bridge = Bridge([self.base])
        self.addCleanup(self.bridge.stop)
        self.bridge.start()

    def expect_file(self, links):
        expected = config_text(stored_config(links, self.bridge.listen_address))
        self.assertEqual(self.bridge.file_text(), expected)

    def edit(self, method, path, body=None):
        """An edit that must succeed: answers ok, then the bridge restarts."""
        before = self.bridge.generations()
        answer = self.bridge.request(method, path, body)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.json(), {"status": "ok"})
        self.bridge.wait_generation(before + 1)

    def refused(self, method, path, body, status, text):
        """An edit that must be refused: the answer, an untouched file, no restart."""
        before_bytes = self.bridge.file_bytes()
        before = self.bridge.generations()
        answer = self.bridge.request(method, path, body)
        self.assertEqual(answer.status, status, answer)
        if isinstance(text, dict):
            self.assertEqual(answer.json(), text)
        else:
            self.assertTrue(answer.body.startswith(text), answer)
            self.assertEqual(answer.headers.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(answer.headers.get("Access-Control-Allow-Origin"), "*")
        self.assertEqual(self.bridge.file_bytes(), before_bytes)
        # Long enough for a restart to show if one had been asked for.
        time.sleep(1.5)
        self.assertEqual(self.bridge.generations(), before)
        self.assertEqual(self.bridge.request("GET", "/status").status, 200)

    def test_full_editing_round(self):
        # Append a link of two JPS connectors: no Channel API connector, so its check passes.
        north = jps_connector("north", udp_port(), udp_port())
        south = jps_connector("south", udp_port(), udp_port())
        self.edit("POST", "/config/link",
                  json.dumps({"name": "Pair", "priority": "jps-roip", "connectors": [north, south]}))
        links = json.loads(self.bridge.file_text())["links"]
        self.assertEqual(len(links), 2)
        pair_id = links[1]["id"]
        north_id = links[1]["connectors"][0]["id"]
        south_id = links[1]["connectors"][1]["id"]
        for identifier in (pair_id, north_id, south_id):
            self.assertEqual(len(identifier), 36)
        pair = stored_link(pair_id, "Pair",
                           [stored_jps(north, north_id), stored_jps(south, south_id)], "jps-roip")
        self.expect_file([self.base, pair])
        status = self.bridge.request("GET", "/status").json()
        self.assertEqual([link["name"] for link in status["links"]], ["Base", "Pair"])

        # Add a connector with its own identifier.
        third = jps_connector("third", udp_port(), udp_port(), "C-third")
        self.edit("POST", "/links/%s/connectors/" % pair_id, json.dumps(third))
        pair["connectors"].append(stored_jps(third, "C-third"))
        self.expect_file([self.base, pair])

        # Read it back.
        answer = self.bridge.request("GET", "/links/%s/connectors/C-third" % pair_id)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.headers.get("Content-Type"), "application/json")
        self.assertTrue(answer.body.endswith("\n"))
        self.assertEqual(answer.json(), {"connector": stored_jps(third, "C-third"),
                                         "status": "ok", "linkID": pair_id})

        # Update it: new port and name, same place in the list.
        changed = dict(third, name="third-b", remote_port=udp_port())
        self.edit("PUT", "/links/%s/connectors/C-third" % pair_id, json.dumps(changed))
        pair["connectors"][2] = stored_jps(changed, "C-third")
        self.expect_file([self.base, pair])

        # Delete it.
        self.edit("DELETE", "/links/%s/connectors/C-third" % pair_id)
        del pair["connectors"][2]
        self.expect_file([self.base, pair])

        # Rename the link.
        self.edit("PUT", "/links/%s" % pair_id, json.dumps({"name": "Renamed"}))
        pair["name"] = "Renamed"
        self.expect_file([self.base, pair])

        # Delete the link.
        self.edit("DELETE", "/links/%s" % pair_id)
        self.expect_file([self.base])

    def test_refused_requests_change_nothing(self):
        self.refused("PUT", "/links/L0", "not json", 400, "Bad request: ")
        self.refused("PUT", "/links/nope", '{"name":"x"}', 500,
                     "Failed to update link: no link with ID nope found\n")
        self.refused("POST", "/links/nope/connectors/", json.dumps(jps_connector("x", 1, 2)), 500,
                     "Failed to create connector: no link with ID nope found\n")
        self.refused("PUT", "/links/L0/connectors/nope", json.dumps(jps_connector("x", 1, 2)), 500,
                     "Failed to update connector: connector with ID nope not found in link with "
                     "ID L0\n")
        self.refused("POST", "/links/L0/connectors/", '{"type":"jps-roip","name":"x"}', 500,
                     "Failed to create connector: unable to unmarshal connector config: JPS "
                     "connector x missing required param remote_ip\n")
        self.refused("POST", "/links/L0/connectors/", "{", 500,
                     "Failed to create connector: invalid json received\n")
        self.refused("GET", "/links/L0", None, 404, "Bad route\n")
        self.refused("GET", "/links/L0/connectors/nope", None, 404,
                     "Connector not found: connector with ID nope not found in link with ID L0\n")
        self.refused("POST", "/config/link", "{", 200, {"error": "invalid json received"})
        self.refused("POST", "/config/link", '{"priority":"pager"}', 200,
                     {"error": "invalid priority connector type 'pager'"})

    def test_deleting_what_is_not_there_succeeds(self):
        self.edit("DELETE", "/links/L0/connectors/nope")
        self.expect_file([self.base])
        self.edit("DELETE", "/links/nope")
        self.expect_file([self.base])

    def test_deleting_the_only_connector_removes_the_link(self):
        self.edit("DELETE", "/links/L0/connectors/C0")
        self.expect_file([])

    def test_empty_link_append_restarts_without_writing(self):
        before = self.bridge.file_bytes()
        self.edit("POST", "/config/link", "")
        self.assertEqual(self.bridge.file_bytes(), before)

    def test_legacy_import_returns_a_link_and_stores_nothing(self):
        legacy = {
            "Username": "radio1",
            "VoxEnabled": False,
            "VoxSettings": {"ActivationThreshold": -40.7, "TriggerTime": 300},
            "RadioSettings": {"TX": {"Keying": "com", "ComDevice": "COM3", "ComSignal": "rts",
                                     "ComSignalLevel": "High", "VoxSequenceLenght": 250}},
            "PlaybackDevice": "{0.0.0.00000000}.{unknown}",
        }
        before_bytes = self.bridge.file_bytes()
        before = self.bridge.generations()
        answer = self.bridge.request("POST", "/config/legacy", json.dumps(legacy)).json()
        self.assertEqual(answer["status"], "ok")
        link = answer["link"]
        self.assertEqual((link["id"], link["name"], link["priority"]),
                         ("", "New link", "vocly-channel-api"))
        vocly, usb = link["connectors"]
        self.assertEqual((vocly["name"], vocly["username"]), ("vocly", "radio1"))
        self.assertEqual((usb["name"], usb["serial_port"], usb["tx_line"], usb["wake_up_time"],
                          usb["activation_db"], usb["playback_device"]),
                         ("USB Gateway", "COM3", "RTS", 250, -40, ""))

        self.assertEqual(self.bridge.request("POST", "/config/legacy", "").json(),
                         {"status": "ok"})
        self.assertTrue(self.bridge.request("POST", "/config/legacy", "{x").json()["error"]
                        .startswith("unable to parse json: "))
        for body in ("{}", "null"):
            self.assertEqual(self.bridge.request("POST", "/config/legacy", body).json(),
                             {"error": "unsupported file format; please use config file created "
                                       "by the legacy VoclyWork client"}, body)
        self.assertIn("Failed to process legacy config:", self.bridge.log())
        self.assertEqual(self.bridge.file_bytes(), before_bytes)
        self.assertEqual(self.bridge.generations(), before)

    def test_secrets_are_masked_and_kept(self):
        vocly = {"id": "V1", "type": "vocly-channel-api", "name": "vocly",
                 "channel_api_url": "wss://127.0.0.1:%d/ws/test" % free_port(),
                 "username": "alice", "password": "s3cret-pass", "channel": "ch"}
        self.edit("POST", "/links/L0/connectors/", json.dumps(vocly))
        stored = json.loads(self.bridge.file_text())["links"][0]["connectors"][1]
        self.assertNotIn("s3cret-pass", self.bridge.file_text())
        answer = self.bridge.request("GET", "/links/L0/connectors/V1").json()
        self.assertEqual(answer["connector"]["password"], "********")
        self.assertNotIn("token", answer["connector"])

        # The console posts the form back with the mask: the stored value stays.
        form = dict(answer["connector"], channel="other")
        self.edit("PUT", "/links/L0/connectors/V1", json.dumps(form))
        now = json.loads(self.bridge.file_text())["links"][0]["connectors"][1]
        self.assertEqual(now["channel"], "other")
        self.assertEqual(now["password"], stored["password"])


if __name__ == "__main__":
    unittest.main()
