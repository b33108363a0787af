"""Fifty edit requests at once against one running program: every change reaches the file.

An edit either answers "ok" (and is in the file) or is not applied: refused with 503 while the
bridge restarts, or cut off with its connection. The clients retry those until they get "ok",
as the console would.
"""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from editing_harness import Bridge, jps_connector, stored_link

REQUESTS = 50


class ConcurrentEdits(unittest.TestCase):
    def setUp(self):
        # A link with an unknown priority type is kept in the file but never run, so the
        # connectors added to it open no sockets.
        parked = stored_link("PARKED", "Parked", [], "pager")
        self.bridge = Bridge([parked])
        self.addCleanup(self.bridge.stop)
        self.bridge.start()

    def add_connector(self, index, outcomes):
        body = json.dumps(jps_connector("c%02d" % index, 20000 + index, 30000 + index,
                                        "id-%02d" % index))
        deadline = time.monotonic() + 300
        attempts = 0
        while time.monotonic() < deadline:
            attempts += 1
            try:
                answer = self.bridge.request("POST", "/links/PARKED/connectors/", body)
            except OSError:
                time.sleep(0.2)
                continue
            if answer.status == 503:
                time.sleep(0.2)
                continue
            outcomes[index] = (answer.status, answer.body, attempts)
            return
        outcomes[index] = ("gave up", "", attempts)

    def test_every_concurrent_edit_takes_effect(self):
        outcomes = {}
        threads = [threading.Thread(target=self.add_connector, args=(i, outcomes))
                   for i in range(REQUESTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for index in range(REQUESTS):
            self.assertEqual(outcomes[index][:2], (200, '{"status":"ok"}'), (index, outcomes[index]))

        # The last batch's restart may still be under way; the file is final already.
        self.bridge.wait_ready()
        links = json.loads(self.bridge.file_text())["links"]
        self.assertEqual(len(links), 1)
        names = sorted(connector["name"] for connector in links[0]["connectors"])
        self.assertEqual(names, ["c%02d" % i for i in range(REQUESTS)])
        # At most one restart per edit (edits that arrive together may share one; on a slow
        # machine each may get its own).
        self.assertLessEqual(self.bridge.generations(), 1 + REQUESTS)


if __name__ == "__main__":
    unittest.main()
