#!/usr/bin/env python3
"""Load benchmark of mixed links: the real bridge with N links, each of a JPS connector and a
Channel API connector, against one JPS gateway simulator (one gateway per link) and one Channel
API server simulator (one channel per link). The links talk as push-to-talk traffic does, in
alternating directions: every gateway sends a message of --over seconds, all links pause for
--pause seconds, the channels send a message of --over seconds, all pause again, and so on. All
links talk at the same moments, the worst case for pacing.

Reports, over a window of whole cycles after a warm-up:
  - the interval between consecutive audio packets of each message at the receiving simulator,
    per direction (median, p99, max): 20 ms Opus packets from the bridge at the Channel API
    side, 100 ms JPS packets at the gateways;
  - the bridge's CPU time per link, and as a ratio to bare libopus encoding and decoding the
    same number of 20 ms frames (the bench program's BM_OpusFrameBare, run after the window);
  - thread switches per link per second, threads per link, resident memory per link (above a
    bridge without links).

  bench/mixed_load.py --links 10 [--seconds 30] [--build-dir build/release]
"""

import argparse
import json
import math
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from load_support import (DEFAULT_BUILD_DIR, SwitchCounter, baseline, cpu_seconds,
                          free_port_block, percentile, programs, resident_bytes, start_bridge,
                          stop, wait_all_ready, write_configuration)

FRAME_MS = 20  # what the Channel API simulator sends, and what the bridge sends it
JPS_TONE_HZ = 1000
CHANNEL_TONE_HZ = 700


class Simulator:
    """A simulator process whose commands go to its standard input and whose report lines go to
    a file, read once the run is over."""

    def __init__(self, argv, report):
        self.report = report
        self.output = open(report, "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.output)
        self.lock = threading.Lock()

    def command(self, *lines):
        with self.lock:
            self.process.stdin.write("".join(line + "\n" for line in lines).encode())
            self.process.stdin.flush()

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.close()


def read_lines(path):
    events = []
    with open(path, errors="replace") as f:
        for line in f:
            try:
                events.append(json.loads(line))
            except ValueError:
                continue  # a line cut short when the simulator ended
    return events


class Simulators:
    """One JPS gateway simulator with `gateways` gateways and one Channel API server
    simulator, reporting into folder."""

    def __init__(self, build_dir, folder, gateways):
        self.folder = folder
        self.gateways = gateways
        self.gw_base = free_port_block(gateways)
        self.bridge_base = free_port_block(gateways, start=self.gw_base + gateways)
        self.channel_port = free_port_block(1, socket.SOCK_STREAM,
                                            start=self.bridge_base + gateways)
        self.jps_record = os.path.join(folder, "jps-recv.jsonl")
        tools = os.path.join(os.path.abspath(build_dir), "tools")
        self.jps = Simulator([os.path.join(tools, "jps-gateway-sim"),
                              "--listen", "127.0.0.1:%d" % self.gw_base,
                              "--peer", "127.0.0.1:%d" % self.bridge_base,
                              "--count", str(gateways), "--keepalive-ms", "1000",
                              "--tone-hz", str(JPS_TONE_HZ), "--record", self.jps_record],
                             os.path.join(folder, "jps-events.jsonl"))
        self.channel = Simulator([os.path.join(tools, "channel-api-sim"),
                                  "--address", "127.0.0.1", "--port", str(self.channel_port)],
                                 os.path.join(folder, "channel.jsonl"))
        self._wait_listening()
        self.next_stream = 1000

    def _wait_listening(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.channel_port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.channel.process.poll() is not None:
                    sys.exit("the Channel API simulator did not start")
                time.sleep(0.1)

    def jps_connector(self, gateway, name, jitter):
        return {"type": "jps-roip", "name": name,
                "remote_ip": "127.0.0.1", "remote_port": self.gw_base + gateway,
                "local_ip": "127.0.0.1", "local_port": self.bridge_base + gateway,
                "jitter_buffer_size": jitter, "is_full_duplex": False}

    def channel_connector(self, channel, name):
        return {"type": "vocly-channel-api", "name": name,
                "channel_api_url": "ws://127.0.0.1:%d/channel-api" % self.channel_port,
                "username": "bench", "password": "bench", "channel": channel}

    def gateways_talk(self, over, gateways=None):
        """A tone message of `over` seconds from every gateway, or from the listed ones."""
        what = "play tone:%d:%d" % (JPS_TONE_HZ, round(over * 1000))
        if gateways is None:
            self.jps.command(what)
        else:
            self.jps.command(*("@%d %s" % (g, what) for g in gateways))

    def channels_talk(self, over, rate):
        """A tone message of `over` seconds into every channel, in 20 ms Opus packets."""
        self.next_stream += 1
        self.channel.command("play %d tone:%d:%d %d %d 1" % (
            self.next_stream, CHANNEL_TONE_HZ, round(over * 1000), FRAME_MS, rate))

    def close(self):
        self.jps.close()
        self.channel.close()

    def jps_received(self):
        return read_lines(self.jps_record)

    def jps_events(self):
        return read_lines(self.jps.report)

    def channel_events(self):
        return read_lines(self.channel.report)


class Talker(threading.Thread):
    """Runs the phases (action, seconds) over and over on a fixed schedule from `start` (a
    time.monotonic() value) until stopped."""

    def __init__(self, phases, start):
        super().__init__()
        self.phases = phases
        self.start_at = start
        self.cycle = sum(seconds for _, seconds in phases)
        self.stopping = threading.Event()

    def run(self):
        at = self.start_at
        while True:
            for action, seconds in self.phases:
                if self.stopping.wait(max(0.0, at - time.monotonic())):
                    return
                action()
                at += seconds

    def stop(self):
        self.stopping.set()
        self.join()


def is_jps_audio(e):
    return e.get("event") == "recv" and e.get("len") == 808 and e.get("status", 0) & 1


def jps_messages(received):
    """Per gateway, the audio packets of each message received, in order: a packet without
    audio (the end packet or a keep-alive) ends a message."""
    messages = {}
    open_message = {}
    for e in received:
        if e.get("event") != "recv":
            continue
        gw = e["gw"]
        if is_jps_audio(e):
            if gw not in open_message:
                open_message[gw] = []
                messages.setdefault(gw, []).append(open_message[gw])
            open_message[gw].append(e)
        else:
            open_message.pop(gw, None)
    return messages


def channel_messages(events):
    """Per connection, the audio packets of each stream received, in order."""
    messages = {}
    for e in events:
        if e.get("event") == "audio":
            messages.setdefault((e["conn"], e["stream_id"]), []).append(e)
    result = {}
    for (conn, _), packets in messages.items():
        result.setdefault(conn, []).append(packets)
    return result


def pacing(messages, start_wall, end_wall):
    """Intervals in ms between consecutive packets of each message, both inside the window, and
    the number of messages that started inside it."""
    intervals = []
    started = 0
    for per_peer in messages.values():
        for packets in per_peer:
            inside = [p for p in packets if start_wall <= p["wall_us"] < end_wall]
            if packets and start_wall <= packets[0]["wall_us"] < end_wall:
                started += 1
            intervals += [(b["t_us"] - a["t_us"]) / 1000.0 for a, b in zip(inside, inside[1:])]
    return intervals, started


def bare_opus_costs(build_dir):
    """CPU seconds of one 20 ms frame through bare libopus, by (rate, encoding)."""
    program = os.path.join(os.path.abspath(build_dir), "bench", "rez_bench")
    if not os.access(program, os.X_OK):
        sys.exit("not built: " + program)
    output = subprocess.run([program, "--benchmark_filter=^BM_OpusFrameBare/",
                             "--benchmark_format=json", "--benchmark_min_time=1"],
                            check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    costs = {}
    for b in json.loads(output)["benchmarks"]:
        parts = dict(p.split(":") for p in b["name"].split("/")[1:] if ":" in p)
        costs[(int(parts["rate"]), parts["encode"] == "1")] = b["cpu_time"] * scale[b["time_unit"]]
    return costs


def summary(name, values, unit="ms"):
    if not values:
        return "%s: none" % name
    return "%s: median=%.2f %s p99=%.2f %s max=%.2f %s (%d)" % (
        name, statistics.median(values), unit, percentile(values, 99), unit, max(values), unit,
        len(values))


def scratch(prefix, keep):
    """A scratch folder, removed at the end unless kept (then its name is printed)."""
    if not keep:
        return tempfile.TemporaryDirectory(prefix=prefix)
    folder = tempfile.mkdtemp(prefix=prefix)
    print("scratch folder: " + folder)
    return argparse.Namespace(name=folder)


def error_lines(folder, stem):
    try:
        with open(os.path.join(folder, stem + ".log"), errors="replace") as f:
            return sum(1 for line in f if line.startswith("[e]"))
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=30.0,
                        help="measuring window, rounded up to whole cycles")
    parser.add_argument("--warmup", type=float, default=10.0,
                        help="talking before the window, rounded up to whole cycles")
    parser.add_argument("--over", type=float, default=3.0, help="seconds of each message")
    parser.add_argument("--pause", type=float, default=2.0,
                        help="seconds between messages; more than the JPS buffers' delay, or "
                             "a message would meet the other direction's tail")
    parser.add_argument("--jitter", type=int, default=10,
                        help="jitter_buffer_size of the JPS connectors (100 ms units)")
    parser.add_argument("--channel-rate", type=int, default=16000,
                        help="sample rate of the channels' messages")
    parser.add_argument("--sample-period", type=float, default=1.0,
                        help="seconds between reads of the bridge's threads")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder with the simulators' reports")
    parser.add_argument("--build-dir", default=DEFAULT_BUILD_DIR)
    args = parser.parse_args()
    if args.links < 1 or args.seconds <= 0 or args.over <= 0:
        sys.exit("--links, --seconds and --over must be positive")
    binary, _, _ = programs(args.build_dir, "jps-gateway-sim", "channel-api-sim")
    n = args.links

    work = scratch("rez-mixed-load-", args.keep)
    sims = Simulators(args.build_dir, work.name, n)
    bridge = None
    talker = None
    try:
        rest_port = free_port_block(1, socket.SOCK_STREAM, start=sims.channel_port + 1)
        base = baseline(binary, work.name, rest_port)
        links = [{"name": "Mixed %d" % k,
                  "connectors": [sims.jps_connector(k, "Gateway %d" % k, args.jitter),
                                 sims.channel_connector("Channel %d" % k, "Channel %d" % k)]}
                 for k in range(n)]
        stem = write_configuration(work.name, "mixed", links, rest_port)
        bridge = start_bridge(binary, stem)
        wait_all_ready(bridge, rest_port, 2 * n)

        talker = Talker([(lambda: sims.gateways_talk(args.over), args.over + args.pause),
                         (lambda: sims.channels_talk(args.over, args.channel_rate),
                          args.over + args.pause)], time.monotonic() + 0.5)
        talker.start()
        cycles_before = math.ceil(args.warmup / talker.cycle)
        cycles = math.ceil(args.seconds / talker.cycle)
        window_start = talker.start_at + cycles_before * talker.cycle
        window_end = window_start + cycles * talker.cycle
        time.sleep(max(0.0, window_start - time.monotonic()))

        start_wall = time.time()
        cpu_start = cpu_seconds(bridge.pid)
        switches = SwitchCounter(bridge.pid)
        while time.monotonic() + args.sample_period < window_end:
            time.sleep(args.sample_period)
            switches.sample()
        time.sleep(max(0.0, window_end - time.monotonic()))
        cpu_used = cpu_seconds(bridge.pid) - cpu_start
        switches.sample()
        end_wall = time.time()
        rss = resident_bytes(bridge.pid)
        window = end_wall - start_wall
    finally:
        if talker is not None:
            talker.stop()
        if bridge is not None:
            stop(bridge)
        sims.close()

    start_us, end_us = start_wall * 1e6, end_wall * 1e6
    channel_events = sims.channel_events()
    to_channel, channel_started = pacing(channel_messages(channel_events), start_us, end_us)
    to_gateway, gateway_started = pacing(jps_messages(sims.jps_received()), start_us, end_us)
    if not to_channel or not to_gateway:
        sys.exit("audio did not reach both sides (see the simulators' reports in %s)" % work.name)

    # What the bridge coded in the window: every packet the channels received was encoded by
    # it, every packet the channels' messages carried was decoded by it.
    encoded = sum(1 for e in channel_events
                  if e.get("event") == "audio" and start_us <= e["wall_us"] < end_us)
    frames_per_message = int(round(args.over * 1000)) // FRAME_MS
    decoded = sum(frames_per_message * e["connections"] for e in channel_events
                  if e.get("event") == "first_sent" and start_us <= e["wall_us"] < end_us)
    costs = bare_opus_costs(args.build_dir)
    bare = encoded * costs[(8000, True)] + decoded * costs[(args.channel_rate, False)]

    print("links=%d window=%.0fs cycles=%d (%.1f s over, %.1f s pause, each way) "
          "jitter_buffer_size=%d channel rate=%d" % (n, window, cycles, args.over, args.pause,
                                                    args.jitter, args.channel_rate))
    print("messages started in the window: to the channels %d, to the gateways %d "
          "(%d each expected); error lines in the bridge's log: %d" % (
              channel_started, gateway_started, n * cycles, error_lines(work.name, "mixed")))
    print(summary("interval at the channels (gateway -> channel)", to_channel))
    print(summary("interval at the gateways (channel -> gateway)", to_gateway))
    print("cpu: %.3f s per link-minute, %.3f%% of one core per link" % (
        cpu_used * 60.0 / window / n, 100.0 * cpu_used / window / n))
    print("bare libopus: %d frames encoded at 8000 Hz (%.1f us each), %d decoded at %d Hz "
          "(%.1f us each): %.3f s; the bridge used %.2f times that" % (
              encoded, costs[(8000, True)] * 1e6, decoded, args.channel_rate,
              costs[(args.channel_rate, False)] * 1e6, bare, cpu_used / bare))
    print("thread switches: %.1f per link per second" % (switches.total() / window / n))
    print("threads: %.2f per link (mean %.0f, %d..%d, above the %d of a bridge without links)"
          % ((statistics.mean(switches.threads) - base["threads"]) / n,
             statistics.mean(switches.threads), min(switches.threads), max(switches.threads),
             base["threads"]))
    print("resident: %.0f KiB per link above the %.1f MiB of a bridge without links "
          "(%.1f MiB total)" % ((rss - base["resident"]) / 1024.0 / n,
                               base["resident"] / 1048576.0, rss / 1048576.0))


if __name__ == "__main__":
    main()
