#!/usr/bin/env python3
"""Load benchmark of the JPS connector: the real bridge with N links of two JPS connectors on
loopback, every gateway talking continuously, both directions at once (full duplex).

Reports, as measured at the simulated gateways over the measuring window:
  - the interval between consecutive audio packets of each stream (median, p99, max);
  - the bridge's CPU seconds per link-minute (and as a share of one core per link);
  - the bridge's thread switches per link per second (voluntary + involuntary, summed over
    /proc/<pid>/task/*/status, read every second);
  - the bridge's resident memory per link.

  bench/jps_load.py --links 10 [--seconds 60] [--build-dir build/release]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from load_support import (DEFAULT_BUILD_DIR, SwitchCounter, baseline, cpu_seconds,
                          gateway_port_blocks, percentile, programs, resident_bytes,
                          start_bridge, stop, wait_all_ready, write_configuration)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60.0, help="measuring window")
    parser.add_argument("--warmup", type=float, default=10.0,
                        help="seconds after every connector is ready, before measuring")
    parser.add_argument("--build-dir", default=DEFAULT_BUILD_DIR)
    args = parser.parse_args()
    binary, sim = programs(args.build_dir, "jps-gateway-sim")

    n = args.links
    gateways = 2 * n
    gw_base, bridge_base, rest_port = gateway_port_blocks(gateways)

    work = tempfile.TemporaryDirectory(prefix="rez-jps-load-")
    links = []
    for k in range(n):
        connectors = []
        for side in (0, 1):
            i = 2 * k + side
            connectors.append({
                "type": "jps-roip", "name": "L%d%s" % (k, "AB"[side]),
                "remote_ip": "127.0.0.1", "remote_port": gw_base + i,
                "local_ip": "127.0.0.1", "local_port": bridge_base + i,
                "jitter_buffer_size": 10, "is_full_duplex": True,
            })
        links.append({"name": "Load %d" % k, "connectors": connectors})
    stem = write_configuration(work.name, "load", links, rest_port)
    record = os.path.join(work.name, "recv.jsonl")

    resident_baseline = baseline(binary, work.name, rest_port)["resident"]
    sim_proc = subprocess.Popen([sim, "--listen", "127.0.0.1:%d" % gw_base,
                                 "--peer", "127.0.0.1:%d" % bridge_base,
                                 "--count", str(gateways), "--keepalive-ms", "1000",
                                 "--talk", "--record", record],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    bridge = start_bridge(binary, stem)
    try:
        wait_all_ready(bridge, rest_port, gateways)
        time.sleep(args.warmup)

        window_start = time.monotonic()
        window_end = window_start + args.seconds
        cpu_start = cpu_seconds(bridge.pid)
        switches = SwitchCounter(bridge.pid)
        while time.monotonic() + 1.0 < window_end:
            time.sleep(1.0)
            switches.sample()
        time.sleep(max(0.0, window_end - time.monotonic()))
        cpu_used = cpu_seconds(bridge.pid) - cpu_start
        switches.sample()
        window = time.monotonic() - window_start
        rss = resident_bytes(bridge.pid)
    finally:
        stop(bridge)
        sim_proc.stdin.close()
        sim_proc.wait(timeout=60)

    # Intervals between consecutive audio packets of each stream, inside the window: the
    # last `window` seconds of the record before the bridge was stopped.
    arrivals = {}
    with open(record) as f:
        for line in f:
            e = json.loads(line)
            if e.get("len") == 808 and e.get("status", 0) & 1:
                arrivals.setdefault(e["gw"], []).append(e["t_us"])
    end_us = max(t[-1] for t in arrivals.values()) if arrivals else 0
    start_us = end_us - int(window * 1e6)
    intervals = []
    for times in arrivals.values():
        inside = [t for t in times if t >= start_us]
        intervals += [(b - a) / 1000.0 for a, b in zip(inside, inside[1:])]
    if not intervals:
        sys.exit("no audio reached the gateways")

    link_minutes = n * window / 60.0
    print("links=%d streams=%d window=%.0fs packets=%d" % (n, len(arrivals), window,
                                                           len(intervals)))
    print("interval ms: median=%.2f p99=%.2f max=%.2f" % (
        statistics.median(intervals), percentile(intervals, 99), max(intervals)))
    print("cpu: %.3f s per link-minute (%.3f%% of one core per link)" % (
        cpu_used / link_minutes, 100.0 * cpu_used / window / n))
    print("thread switches: %.1f per link per second" % (switches.total() / window / n))
    print("resident: %.0f KiB per link above the %.1f MiB of a bridge without links "
          "(%.1f MiB total)" % ((rss - resident_baseline) / 1024.0 / n,
                               resident_baseline / 1048576.0, rss / 1048576.0))


if __name__ == "__main__":
    main()
