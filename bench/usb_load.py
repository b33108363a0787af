#!/usr/bin/env python3
"""Load benchmark of the USB gateway connector: the real bridge with one link of a JPS
connector and a USB gateway connector, both talking at once for the whole window: the
simulated gateway talks without pause (played on the radio_tx null sink, the transmitter keyed
through the libserialport stand-in) while the radio's carrier line is held active and a tone
plays into radio_rx (recorded, resampled and sent to the gateway). The same link left idle is
measured as well.

Reports the bridge's CPU seconds per link-minute and as a share of one core, talking and idle.

  bench/usb_load.py [--seconds 60] [--build-dir build/release]
"""

import argparse
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def measure(bridge, seconds):
    start = cpu_seconds(bridge.process.pid)
    began = time.monotonic()
    time.sleep(seconds)
    return cpu_seconds(bridge.process.pid) - start, time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="each measuring window")
    parser.add_argument("--warmup", type=float, default=10.0)
    parser.add_argument("--check-ms", type=int, default=0,
                        help="restart_check_period_ms of the connector (default: not set)")
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build", "release"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    os.environ["REZ_BINARY"] = os.path.join(build_dir, "rezaridezur")
    os.environ["REZ_BUILD_DIR"] = build_dir
    os.environ["REZ_SOURCE_DIR"] = os.path.abspath(os.path.join(HERE, ".."))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
    import usb_harness
    from bridge_harness import GatewaySim, free_port, jps_connector

    missing = usb_harness.missing_programs()
    if missing:
        sys.exit("not available: %s" % missing)
    sound = usb_harness.SoundServer()
    serial = usb_harness.SerialStandin()
    serial.add("p0", "/dev/ttyRADIO0")
    gateway, local = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    gw = GatewaySim(gateway, local)
    bridge = usb_harness.Bridge([{"name": "Load", "connectors": [
        jps_connector("Gateway", gateway, local, is_full_duplex=True),
        usb_harness.usb_connector("USB", "/dev/ttyRADIO0", rx_serial_port=True,
                                  **({"restart_check_period_ms": args.check_ms} if args.check_ms else {}))]}],
        sound, serial)
    player = None
    try:
        bridge.wait_connector("Gateway", lambda c: c["ready"])
        bridge.wait_connector("USB", lambda c: c["ready"])
        time.sleep(args.warmup)
        idle, idle_window = measure(bridge, args.seconds)

        seconds = int(args.seconds + 2 * args.warmup + 10)
        player = sound.play("radio_rx", usb_harness.tone(700, seconds * 1000, peak=0.3))
        serial.drive("p0", "cts", True)
        gw.command("talk")
        bridge.wait_connector("USB", lambda c: c["sending"] and c["receiving"])
        time.sleep(args.warmup)
        talking, talking_window = measure(bridge, args.seconds)
        status = bridge.connector("USB")
        if not (status["sending"] and status["receiving"]):
            sys.exit("the link stopped talking: %r" % status)
        received = gw.count(lambda e: e.get("event") == "recv" and e.get("len") == 808)
    finally:
        if player is not None:
            player.kill()
            player.wait()
        bridge.stop()
        gw.close()
        serial.close()
        sound.close()

    for name, cpu, window in (("idle", idle, idle_window), ("talking", talking, talking_window)):
        per_minute = cpu * 60.0 / window
        print("%-8s window=%.0fs cpu=%.2fs per link-minute=%.2fs share of one core=%.2f%%"
              % (name, window, cpu, per_minute, 100.0 * cpu / window))
    print("audio packets at the gateway: %d" % received)


if __name__ == "__main__":
    main()
