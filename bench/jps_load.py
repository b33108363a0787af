#!/usr/bin/env python3
"""Load benchmark of the JPS connector: the real bridge with N links of two JPS connectors on
loopback, every gateway talking continuously, both directions at once (full duplex).

Reports, as measured at the simulated gateways over the measuring window:
  - the interval between consecutive audio packets of each stream (median, p99, max);
  - the bridge's CPU seconds per link-minute (and as a share of one core per link);
  - the bridge's resident memory per link.

  bench/jps_load.py --links 10 [--seconds 60] [--build-dir build/release]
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


def free_port_block(count, kind=socket.SOCK_DGRAM, start=21000):
    """The first port of `count` consecutive loopback ports from `start` on that are free right
    now."""
    for base in range(start, 60000, 97):
        sockets = []
        try:
            for port in range(base, base + count):
                s = socket.socket(socket.AF_INET, kind)
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no block of %d free ports" % count)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def status(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/status")
        return json.loads(connection.getresponse().read())
    finally:
        connection.close()


def baseline_resident(binary, folder, rest_port):
    """Resident memory of the same program running no link, for the per-link figure."""
    stem = os.path.join(folder, "baseline")
    with open(stem + ".json", "w") as f:
        json.dump({"disable_restart_on_crash": True, "links": [],
                   "rest_server": {"listen_address": "127.0.0.1:%d" % rest_port},
                   "log": {"log_file": "baseline.log", "max_size_mb": 10}}, f)
    proc = subprocess.Popen([binary, "-c", stem], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                status(rest_port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the bridge did not start")
                time.sleep(0.2)
        time.sleep(2)
        return resident_bytes(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60.0, help="measuring window")
    parser.add_argument("--warmup", type=float, default=10.0,
                        help="seconds after every connector is ready, before measuring")
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..",
                                                            "build", "release"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    binary = os.path.join(build_dir, "rezaridezur")
    sim = os.path.join(build_dir, "tools", "jps-gateway-sim")
    for program in (binary, sim):
        if not os.access(program, os.X_OK):
            sys.exit("not built: " + program)

    n = args.links
    gateways = 2 * n
    gw_base = free_port_block(gateways)
    bridge_base = free_port_block(gateways, start=gw_base + gateways)
    rest_port = free_port_block(1, socket.SOCK_STREAM, start=bridge_base + gateways)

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
    config = {
        "disable_restart_on_crash": True,
        "links": links,
        "rest_server": {"listen_address": "127.0.0.1:%d" % rest_port},
        "log": {"log_file": "bridge.log", "max_size_mb": 10, "disable_logging_to_file": False},
    }
    stem = os.path.join(work.name, "load")
    with open(stem + ".json", "w") as f:
        json.dump(config, f)
    record = os.path.join(work.name, "recv.jsonl")

    baseline = baseline_resident(binary, work.name, rest_port)
    sim_proc = subprocess.Popen([sim, "--listen", "127.0.0.1:%d" % gw_base,
                                 "--peer", "127.0.0.1:%d" % bridge_base,
                                 "--count", str(gateways), "--keepalive-ms", "1000",
                                 "--talk", "--record", record],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    bridge = subprocess.Popen([binary, "-c", stem], cwd=work.name, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                connectors = [c for link in status(rest_port)["links"] for c in link["connectors"]]
                if len(connectors) == gateways and all(c["ready"] for c in connectors):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                sys.exit("connectors did not all get ready")
            time.sleep(0.5)
        time.sleep(args.warmup)

        window_start = time.monotonic()
        cpu_start = cpu_seconds(bridge.pid)
        time.sleep(args.seconds)
        cpu_used = cpu_seconds(bridge.pid) - cpu_start
        window = time.monotonic() - window_start
        rss = resident_bytes(bridge.pid)
    finally:
        bridge.send_signal(signal.SIGTERM)
        sim_proc.stdin.close()
        bridge.wait(timeout=60)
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
    print("resident: %.0f KiB per link above the %.1f MiB of a bridge without links "
          "(%.1f MiB total)" % ((rss - baseline) / 1024.0 / n, baseline / 1048576.0,
                               rss / 1048576.0))


if __name__ == "__main__":
    main()
