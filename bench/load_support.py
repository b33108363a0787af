"""What the load scripts share: free loopback ports, the bridge's management API, starting the
bridge with a configuration of its own, and what /proc tells about it (CPU time, resident
memory, threads, thread switches)."""

import glob
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BUILD_DIR = os.path.join(HERE, "..", "build", "release")


def programs(build_dir, *tools):
    """The bridge program and the named tools of a build folder; ends the script when one is
    not built."""
    build_dir = os.path.abspath(build_dir)
    paths = [os.path.join(build_dir, "rezaridezur")] + [
        os.path.join(build_dir, "tools", name) for name in tools]
    for program in paths:
        if not os.access(program, os.X_OK):
            sys.exit("not built: " + program)
    return paths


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


def gateway_port_blocks(gateways):
    """Free ports for `gateways` simulated gateways, as many local ports for the bridge's
    connectors, and the management server's port: (gateway base, bridge base, rest port)."""
    gw_base = free_port_block(gateways)
    bridge_base = free_port_block(gateways, start=gw_base + gateways)
    rest_port = free_port_block(1, socket.SOCK_STREAM, start=bridge_base + gateways)
    return gw_base, bridge_base, rest_port


def cpu_seconds(pid):
    """User + system time of the whole process, threads that have ended included."""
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


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def thread_switches(pid):
    """Voluntary + involuntary context switches of each live thread, by thread id."""
    counts = {}
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        total = 0
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:",
                                        "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            continue  # the thread ended while the folder was read
        counts[int(path.split("/")[4])] = total
    return counts


class SwitchCounter:
    """Thread switches of a process over a window. The kernel keeps the counts per thread and
    forgets them when a thread ends, so the threads are read at every sample and a thread that
    ends between two samples keeps the count of its last one: the total is a little short when
    short-lived threads come and go."""

    def __init__(self, pid):
        self.pid = pid
        self.first = thread_switches(pid)
        self.last = dict(self.first)
        self.threads = [len(self.first)]

    def sample(self):
        now = thread_switches(self.pid)
        self.last.update(now)
        self.threads.append(len(now))

    def total(self):
        return sum(count - self.first.get(tid, 0) for tid, count in self.last.items())


def status(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/status")
        return json.loads(connection.getresponse().read())
    finally:
        connection.close()


def connectors(answer):
    return [c for link in answer.get("links") or [] for c in link.get("connectors") or []]


def write_configuration(folder, stem, links, rest_port):
    """The bridge's configuration file for these links in folder; returns the path stem that
    the bridge's -c option takes."""
    path = os.path.join(folder, stem)
    with open(path + ".json", "w") as f:
        json.dump({"disable_restart_on_crash": True, "links": links,
                   "rest_server": {"listen_address": "127.0.0.1:%d" % rest_port},
                   "log": {"log_file": stem + ".log", "max_size_mb": 10,
                           "disable_logging_to_file": False}}, f)
    return path


def start_bridge(binary, config_stem):
    return subprocess.Popen([binary, "-c", config_stem], cwd=os.path.dirname(config_stem),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop(process, timeout=60):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_answering(process, rest_port, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            sys.exit("the bridge ended early")
        try:
            return status(rest_port)
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("the bridge did not start")
            time.sleep(0.2)


def wait_all_ready(process, rest_port, count, timeout=120):
    """Waits until the bridge shows `count` connectors, all ready."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            sys.exit("the bridge ended early")
        try:
            found = connectors(status(rest_port))
            if len(found) == count and all(c["ready"] for c in found):
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            sys.exit("connectors did not all get ready")
        time.sleep(0.5)


def baseline(binary, folder, rest_port):
    """Resident memory and thread count of the same program running no link, for the per-link
    figures."""
    bridge = start_bridge(binary, write_configuration(folder, "baseline", [], rest_port))
    try:
        wait_answering(bridge, rest_port)
        time.sleep(2)
        return {"resident": resident_bytes(bridge.pid), "threads": thread_count(bridge.pid)}
    finally:
        stop(bridge)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]
