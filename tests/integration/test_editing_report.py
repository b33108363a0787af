"""The "Report a problem" routes of the real program against a local HTTPS report server.

The report server's certificate comes from a throw-away authority that the program trusts
through SSL_CERT_FILE; REZARIDEZUR_REPORT_URL points the upload at it.
"""

import gzip
import http.server
import json
import os
import ssl
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from editing_harness import Bridge, free_port, make_test_certificates, stored_link

PASSWORD = "pa55-do-not-send"
TOKEN = "tok-do-not-send"


class ReportServer:
    """Records every POST and answers with the status the test sets."""

    def __init__(self, cert_dir):
        self.requests = []
        self.status = 200
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                owner.requests.append((self.path, dict(self.headers), self.rfile.read(length)))
                self.send_response(owner.status)
                self.send_header("Content-Length", "4")
                self.end_headers()
                self.wfile.write(b"done")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cert_dir, "server.pem"),
                                os.path.join(cert_dir, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ReportRoutes(unittest.TestCase):
    def setUp(self):
        self.certs = tempfile.TemporaryDirectory(prefix="rez-report-certs-")
        self.addCleanup(self.certs.cleanup)
        make_test_certificates(self.certs.name)
        self.report = ReportServer(self.certs.name)
        self.addCleanup(self.report.close)

        vocly = {"id": "V1", "type": "vocly-channel-api", "name": "vocly",
                 "channel_api_url": "wss://127.0.0.1:%d/ws/AcmeNet/" % free_port(),
                 "username": "alice", "password": PASSWORD, "token": TOKEN, "channel": "ch"}
        link = stored_link("L0", "Base", [vocly], "vocly-channel-api")
        self.bridge = Bridge([link], extra_env={
            "SSL_CERT_FILE": os.path.join(self.certs.name, "ca.pem"),
            "REZARIDEZUR_REPORT_URL": "https://127.0.0.1:%d/report" % self.report.port,
        })
        self.addCleanup(self.bridge.stop)
        self.bridge.start()

    def test_form_defaults_come_from_the_configuration(self):
        answer = self.bridge.request("GET", "/config")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.headers.get("Content-Type"), "application/json")
        self.assertEqual(answer.json(),
                         {"account": "alice", "network": "acmenet", "email": "", "message": ""})

    def test_report_arrives_compressed_with_headers_and_fields_and_no_secrets(self):
        form = {"account": "alice", "network": "acmenet", "email": "a@example.com",
                "message": "Radio stays silent"}
        answer = self.bridge.request("POST", "/reports", json.dumps(form))
        self.assertEqual(answer.json(), {"status": "ok"})
        self.assertEqual(len(self.report.requests), 1)
        path, headers, body = self.report.requests[0]
        self.assertEqual(path, "/report")
        self.assertEqual(headers.get("Content-Encoding"), "gzip")
        self.assertEqual(headers.get("Content-Type"), "application/x-www-form-urlencoded")
        self.assertEqual(headers.get("User-Agent"), "VoclyWork/Bridge 1.28.1 (windows)")
        text = gzip.decompress(body).decode("utf-8")
        self.assertEqual([key for key, _ in urllib.parse.parse_qsl(text)],
                         ["data", "email", "network", "username", "version"])
        fields = dict(urllib.parse.parse_qsl(text))
        self.assertEqual(fields["username"], "alice")
        self.assertEqual(fields["network"], "acmenet")
        self.assertEqual(fields["email"], "a@example.com")
        self.assertEqual(fields["version"], "1.28.1")
        data = fields["data"]
        self.assertTrue(data.startswith("Radio stays silent\r\n"))
        self.assertIn("\r\n-----Command line-----\r\n-c %s -e dev " % self.bridge.stem, data)
        self.assertIn("\r\n-----Active Config-----\r\n" + self.bridge.path + "{", data)
        self.assertIn('"password":"********"', data)
        self.assertIn('"token":"********"', data)
        self.assertNotIn(PASSWORD, data)
        self.assertNotIn(TOKEN, data)
        self.assertIn("\r\n-----System Info-----\r\n", data)
        self.assertIn("\r\nversion: 1.28.1\r\n", data)
        self.assertIn("\r\n-----Bridge Log-----\r\n", data)

    def test_report_without_network_sends_no_network_field(self):
        form = {"account": "alice", "network": "", "email": "", "message": "m"}
        self.assertEqual(self.bridge.request("POST", "/reports", json.dumps(form)).json(),
                         {"status": "ok"})
        _, _, body = self.report.requests[0]
        keys = [key for key, _ in urllib.parse.parse_qsl(gzip.decompress(body).decode("utf-8"),
                                                          keep_blank_values=True)]
        self.assertNotIn("network", keys)

    def test_failures_are_reported_in_the_reply(self):
        self.report.status = 500
        answer = self.bridge.request("POST", "/reports", json.dumps({"message": "m"}))
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.json(), {
            "error": "error sending the log: received 500 Internal Server Error(500)"})
        answer = self.bridge.request("POST", "/reports", "{not json")
        self.assertEqual(answer.json(), {"error": "invalid json received"})


if __name__ == "__main__":
    unittest.main()
