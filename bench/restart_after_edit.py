#!/usr/bin/env python3
"""Restart benchmark: how long the management API is away after an edit.

The real bridge runs on loopback with N links of two JPS connectors, each talking to a
simulated gateway. Each round renames the first link through the management API (an edit that
writes the file and restarts the bridge) and measures, from the moment the request is sent:
  - until the edit's answer arrives;
  - until the API answers again from the new generation (GET /status shows the new name);
  - until every connector of the new generation is ready again (for information: the JPS
    connectors wait their reconnect delay before the first attempt).
Rounds start only once every connector of the previous generation is ready.

  bench/restart_after_edit.py [--links 10] [--rounds 20] [--build-dir build/release]
"""

import argparse
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from load_support import free_port_block, percentile

PROBE_PERIOD = 0.005  # seconds between probes while the API is away
PROBE_TIMEOUT = 5.0  # one probe; a probe that hangs counts in the figure, as it would for a user


def request(port, method, path, body=None, timeout=PROBE_TIMEOUT):
    """(status, parsed JSON body or None) of one request to the bridge."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        try:
            return response.status, json.loads(data)
        except ValueError:
            return response.status, None
    finally:
        connection.close()


def probe_status(port):
    """The /status answer, or None while the API does not answer."""
    try:
        code, body = request(port, "GET", "/status")
    except (OSError, http.client.HTTPException):
        return None
    return body if code == 200 else None


def all_ready(status, count):
    connectors = [c for link in status.get("links") or [] for c in link.get("connectors") or []]
    return len(connectors) == count and all(c.get("ready") for c in connectors)


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            sys.exit("timed out waiting for " + what)
        time.sleep(PROBE_PERIOD)


def summary(name, values):
    return "%-22s median=%7.1f ms  p90=%7.1f ms  max=%7.1f ms" % (
        name, statistics.median(values), percentile(values, 90), max(values))


def configuration(n, gw_base, bridge_base, rest_port):
    links = []
    for k in range(n):
        connectors = []
        for side in (0, 1):
            i = 2 * k + side
            connectors.append({
                "id": "C%d%s" % (k, "AB"[side]), "type": "jps-roip",
                "name": "L%d%s" % (k, "AB"[side]),
                "remote_ip": "127.0.0.1", "remote_port": gw_base + i,
                "local_ip": "127.0.0.1", "local_port": bridge_base + i,
                "jitter_buffer_size": 10, "is_full_duplex": True,
            })
        links.append({"id": "L%d" % k, "name": "Link %d" % k, "connectors": connectors})
    return {
        "disable_restart_on_crash": True,
        "links": links,
        "rest_server": {"listen_address": "127.0.0.1:%d" % rest_port},
        "log": {"log_file": "bridge.log", "max_size_mb": 10, "disable_logging_to_file": False},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..",
                                                            "build", "release"))
    args = parser.parse_args()
    if args.links < 1 or args.rounds < 1:
        sys.exit("--links and --rounds must be at least 1")
    build_dir = os.path.abspath(args.build_dir)
    binary = os.path.join(build_dir, "rezaridezur")
    sim = os.path.join(build_dir, "tools", "jps-gateway-sim")
    for program in (binary, sim):
        if not os.access(program, os.X_OK):
            sys.exit("not built: " + program)

    gateways = 2 * args.links
    gw_base = free_port_block(gateways, socket.SOCK_DGRAM, 23000)
    bridge_base = free_port_block(gateways, socket.SOCK_DGRAM, gw_base + gateways)
    rest_port = free_port_block(1, socket.SOCK_STREAM, bridge_base + gateways)

    work = tempfile.TemporaryDirectory(prefix="rez-restart-bench-")
    stem = os.path.join(work.name, "restart")
    with open(stem + ".json", "w") as f:
        json.dump(configuration(args.links, gw_base, bridge_base, rest_port), f)

    sim_proc = subprocess.Popen([sim, "--listen", "127.0.0.1:%d" % gw_base,
                                 "--peer", "127.0.0.1:%d" % bridge_base,
                                 "--count", str(gateways), "--keepalive-ms", "1000"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    bridge = subprocess.Popen([binary, "-c", stem], cwd=work.name, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    answered, again, ready = [], [], []
    try:
        wait_for(lambda: (lambda s: s and all_ready(s, gateways))(probe_status(rest_port)), 120,
                 "every connector to get ready")
        for k in range(args.rounds):
            name = "Renamed %d" % k
            sent = time.monotonic()
            code, body = request(rest_port, "PUT", "/links/L0", json.dumps({"name": name}),
                                 timeout=60)
            answered_at = time.monotonic()
            if code != 200 or body != {"status": "ok"}:
                sys.exit("the edit was refused: %d %r" % (code, body))

            def renamed():
                status = probe_status(rest_port)
                links = status.get("links") if status else None
                return status if links and links[0].get("name") == name else None

            status = wait_for(renamed, 60, "the API to answer again")
            again_at = time.monotonic()
            if not all_ready(status, gateways):
                wait_for(lambda: (lambda s: s and all_ready(s, gateways))(probe_status(rest_port)),
                         120, "every connector to get ready again")
            ready_at = time.monotonic()
            answered.append((answered_at - sent) * 1000.0)
            again.append((again_at - sent) * 1000.0)
            ready.append((ready_at - sent) * 1000.0)
    finally:
        bridge.send_signal(signal.SIGTERM)
        sim_proc.stdin.close()
        bridge.wait(timeout=60)
        sim_proc.wait(timeout=60)
        work.cleanup()

    print("links=%d connectors=%d rounds=%d (times from sending the edit)" % (
        args.links, gateways, args.rounds))
    print(summary("edit answered", answered))
    print(summary("API answers again", again))
    print(summary("connectors ready", ready))


if __name__ == "__main__":
    main()
