#!/usr/bin/env python3
"""Latency benchmark: how long a message's start takes through the bridge beyond the buffering
that the configuration asks for.

The real bridge runs K links of two JPS connectors and K links of a JPS connector and a Channel
API connector, against one JPS gateway simulator and one Channel API server simulator. Each
cycle, one gateway of every JPS link and the gateway of every mixed link send a tone message;
after a pause, every channel sends one. For each message, the latency is the time from the
sending simulator's first audio packet to the first packet carrying the tone at the receiving
one (the simulators stamp both), and the added latency is that minus the JPS buffers on the way
(jitter_buffer_size x 100 ms for the receive buffer and as much for the send buffer):
  - gateway -> gateway: both buffers;
  - gateway -> channel: the receive buffer;
  - channel -> gateway: the send buffer.

Where the rest comes from when the bridge adds nothing: a simulated gateway sends each packet
at the start of its 100 ms, so the receive buffer is full 100 ms after the first packet less
than its size; the send buffer is full when the link's last 20 ms packet of that size arrives
(20 ms early) and its first packet leaves one 100 ms send tick later; the play-out waits up to
20 ms for its tick. The floors are thus about -100 + (0..20) ms, +80 ms and -20 + (0..20) ms.

  bench/added_latency.py [--links 5] [--seconds 60] [--build-dir build/release]
"""

import argparse
import math
import socket
import statistics
import sys
import time

from load_support import (DEFAULT_BUILD_DIR, free_port_block, percentile, programs,
                          start_bridge, stop, wait_all_ready, write_configuration)
from mixed_load import Simulators, Talker, is_jps_audio, scratch

TONE_LEVEL = 1000  # a packet whose peak reaches this carries the tone, not silence


def onsets(events, key, is_audio):
    """Per receiver (`key` of the event), the times (wall_us) of its audio packets that carry
    the tone, in order."""
    found = {}
    for e in events:
        if is_audio(e) and e.get("level", 0) >= TONE_LEVEL:
            found.setdefault(key(e), []).append(e["wall_us"])
    return found


def first_after(times, t0, limit_us):
    for t in times or []:
        if t0 < t <= t0 + limit_us:
            return t
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", type=int, default=5, help="links of each kind")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="measuring time, rounded up to whole cycles")
    parser.add_argument("--over", type=float, default=2.0,
                        help="seconds of each message; more than the JPS buffers' delay")
    parser.add_argument("--pause", type=float, default=2.0,
                        help="seconds between messages; more than the JPS buffers' delay")
    parser.add_argument("--jitter", type=int, default=10,
                        help="jitter_buffer_size of the JPS connectors (100 ms units)")
    parser.add_argument("--channel-rate", type=int, default=16000)
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder with the simulators' reports")
    parser.add_argument("--build-dir", default=DEFAULT_BUILD_DIR)
    args = parser.parse_args()
    if args.links < 1 or args.seconds <= 0 or args.over <= 0:
        sys.exit("--links, --seconds and --over must be positive")
    if args.over * 1000 <= args.jitter * 100:
        sys.exit("--over must be longer than the JPS buffers, or the buffers never fill")
    binary, _, _ = programs(args.build_dir, "jps-gateway-sim", "channel-api-sim")
    k = args.links

    # Gateways 2i and 2i+1 are the ends of JPS link i; gateway 2k+i is the gateway of mixed
    # link i, whose channel is "Channel i".
    work = scratch("rez-latency-", args.keep)
    sims = Simulators(args.build_dir, work.name, 3 * k)
    bridge = None
    talker = None
    try:
        rest_port = free_port_block(1, socket.SOCK_STREAM, start=sims.channel_port + 1)
        links = [{"name": "JPS %d" % i,
                  "connectors": [sims.jps_connector(2 * i, "A %d" % i, args.jitter),
                                 sims.jps_connector(2 * i + 1, "B %d" % i, args.jitter)]}
                 for i in range(k)]
        links += [{"name": "Mixed %d" % i,
                   "connectors": [sims.jps_connector(2 * k + i, "Gateway %d" % i, args.jitter),
                                  sims.channel_connector("Channel %d" % i, "Channel %d" % i)]}
                  for i in range(k)]
        stem = write_configuration(work.name, "latency", links, rest_port)
        bridge = start_bridge(binary, stem)
        wait_all_ready(bridge, rest_port, 4 * k)

        senders = [2 * i for i in range(k)] + [2 * k + i for i in range(k)]
        talker = Talker([(lambda: sims.gateways_talk(args.over, senders),
                          args.over + args.pause),
                         (lambda: sims.channels_talk(args.over, args.channel_rate),
                          args.over + args.pause)], time.monotonic() + 0.5)
        talker.start()
        # The first cycle warms up; the last one's messages get time to arrive.
        cycles = math.ceil(args.seconds / talker.cycle)
        measure_from = time.time() + talker.start_at - time.monotonic() + talker.cycle - 0.25
        measure_until = measure_from + cycles * talker.cycle
        time.sleep(max(0.0, talker.start_at - time.monotonic()) + (cycles + 1) * talker.cycle +
                   args.over)
    finally:
        if talker is not None:
            talker.stop()
        if bridge is not None:
            stop(bridge)
        sims.close()

    jps_events = sims.jps_events()
    channel_events = sims.channel_events()
    at_gateway = onsets(sims.jps_received(), lambda e: e["gw"], is_jps_audio)
    channel_of = {}
    for e in channel_events:
        msg = e.get("msg") or {}
        if e.get("event") == "recv" and msg.get("command") == "logon":
            channel_of[e["conn"]] = msg.get("channel")
    at_channel = onsets(channel_events, lambda e: channel_of.get(e["conn"]),
                        lambda e: e.get("event") == "audio")

    limit_us = (args.over + 2 * args.jitter * 0.1 + 2.0) * 1e6
    since, until = measure_from * 1e6, measure_until * 1e6
    latencies = {"gateway -> gateway": [], "gateway -> channel": [], "channel -> gateway": []}
    missing = dict.fromkeys(latencies, 0)
    for e in jps_events:
        if e.get("event") != "first_sent" or not since <= e["wall_us"] < until:
            continue
        gw = e["gw"]
        if gw < 2 * k:
            route, arrived = "gateway -> gateway", first_after(at_gateway.get(gw + 1),
                                                               e["wall_us"], limit_us)
        else:
            route, arrived = "gateway -> channel", first_after(
                at_channel.get("Channel %d" % (gw - 2 * k)), e["wall_us"], limit_us)
        if arrived is None:
            missing[route] += 1
        else:
            latencies[route].append((arrived - e["wall_us"]) / 1000.0)
    for e in channel_events:
        if e.get("event") != "first_sent" or not since <= e["wall_us"] < until:
            continue
        for i in range(k):
            arrived = first_after(at_gateway.get(2 * k + i), e["wall_us"], limit_us)
            if arrived is None:
                missing["channel -> gateway"] += 1
            else:
                latencies["channel -> gateway"].append((arrived - e["wall_us"]) / 1000.0)

    buffer_ms = args.jitter * 100
    buffering = {"gateway -> gateway": 2 * buffer_ms, "gateway -> channel": buffer_ms,
                 "channel -> gateway": buffer_ms}
    print("links=%d of each kind, %d cycles (%.1f s over, %.1f s pause, each way), "
          "jitter_buffer_size=%d" % (k, cycles, args.over, args.pause, args.jitter))
    for route, values in latencies.items():
        if not values:
            print("%-19s no message arrived (%d sent)" % (route, missing[route]))
            continue
        added = [v - buffering[route] for v in values]
        print("%-19s latency median=%.1f ms p99=%.1f ms; minus %d ms of buffers: "
              "added median=%.1f ms p99=%.1f ms min=%.1f ms max=%.1f ms (%d messages, %d lost)"
              % (route, statistics.median(values), percentile(values, 99), buffering[route],
                 statistics.median(added), percentile(added, 99), min(added), max(added),
                 len(values), missing[route]))


if __name__ == "__main__":
    main()
