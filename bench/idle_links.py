#!/usr/bin/env python3
"""Start-up benchmark with many idle links: the real bridge with N links of two JPS connectors,
their gateways simulated on loopback and answering keep-alives, nobody talking.

Reports:
  - the time from starting the program to its first `GET /status` answer listing all N links;
  - the time until every connector is ready;
  - how long `GET /status` takes then (median and max of 20 requests);
  - the bridge's threads and resident memory per link (above a bridge with no links).

  bench/idle_links.py --links 1000 [--build-dir build/release]
"""

import argparse
import http.client
import json
import statistics
import subprocess
import tempfile
import time
import uuid

from load_support import (DEFAULT_BUILD_DIR, baseline, gateway_port_blocks, programs,
                          resident_bytes, start_bridge, status, stop, thread_count,
                          wait_all_ready, write_configuration)


def first_full_answer(bridge, rest_port, links, timeout=120):
    """Waits until GET /status first answers with every link listed."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        if bridge.poll() is not None:
            raise SystemExit("the bridge ended early")
        try:
            if len(status(rest_port).get("links") or []) == links:
                return
        except (OSError, http.client.HTTPException, json.JSONDecodeError):
            pass
        time.sleep(0.01)
    raise SystemExit("the bridge did not answer with every link")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=1000)
    parser.add_argument("--build-dir", default=DEFAULT_BUILD_DIR)
    args = parser.parse_args()
    binary, sim = programs(args.build_dir, "jps-gateway-sim")

    n = args.links
    gateways = 2 * n
    gw_base, bridge_base, rest_port = gateway_port_blocks(gateways)

    work = tempfile.TemporaryDirectory(prefix="rez-idle-links-")
    links = []
    for k in range(n):
        # With identifiers, as a site's file has them after its first start (the first start
        # writes them into the file).
        connectors = [{
            "id": str(uuid.uuid4()), "type": "jps-roip", "name": "L%d%s" % (k, "AB"[side]),
            "remote_ip": "127.0.0.1", "remote_port": gw_base + 2 * k + side,
            "local_ip": "127.0.0.1", "local_port": bridge_base + 2 * k + side,
        } for side in (0, 1)]
        links.append({"id": str(uuid.uuid4()), "name": "Idle %d" % k,
                      "connectors": connectors})
    stem = write_configuration(work.name, "idle", links, rest_port)

    empty = baseline(binary, work.name, rest_port)
    sim_proc = subprocess.Popen([sim, "--listen", "127.0.0.1:%d" % gw_base,
                                 "--peer", "127.0.0.1:%d" % bridge_base,
                                 "--count", str(gateways), "--keepalive-ms", "1000"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    started = time.monotonic()
    bridge = start_bridge(binary, stem)
    try:
        first_full_answer(bridge, rest_port, n)
        answered = time.monotonic() - started
        wait_all_ready(bridge, rest_port, gateways, timeout=300)
        ready = time.monotonic() - started
        took = []
        for _ in range(20):
            t = time.monotonic()
            status(rest_port)
            took.append((time.monotonic() - t) * 1000.0)
        threads = thread_count(bridge.pid)
        rss = resident_bytes(bridge.pid)
    finally:
        stop(bridge)
        sim_proc.stdin.close()
        sim_proc.wait(timeout=60)

    print("links=%d connectors=%d" % (n, gateways))
    print("first GET /status listing every link: %.3f s after start" % answered)
    print("every connector ready: %.1f s after start" % ready)
    print("GET /status: median %.1f ms, max %.1f ms" % (statistics.median(took), max(took)))
    print("threads: %.2f per link (%d in all, %d without links)" % (
        (threads - empty["threads"]) / n, threads, empty["threads"]))
    print("resident: %.0f KiB per link above the %.1f MiB of a bridge without links" % (
        (rss - empty["resident"]) / 1024.0 / n, empty["resident"] / 1048576.0))


if __name__ == "__main__":
    main()
