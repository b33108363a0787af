"""Helpers for the JPS integration tests: the real bridge program with a link of JPS connectors,
and JPS gateway simulators, all on loopback."""

import functools
import socket

import bridge_harness
# GatewaySim and jps_connector are for the tests.
from bridge_harness import WAIT, GatewaySim, jps_connector  # noqa: F401

eventually = functools.partial(bridge_harness.eventually, timeout=WAIT)


def missing_programs():
    return bridge_harness.missing_programs("jps-gateway-sim")


def free_port(kind=socket.SOCK_DGRAM):
    """Gateways and connectors talk UDP, so that is the kind unless told."""
    return bridge_harness.free_port(kind)


def udp_port_bound(port):
    """Whether some socket is bound to the loopback UDP port (read from /proc, never touching
    the port itself)."""
    needle = ":%04X " % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    if (local + " ").endswith(needle):
                        return True
        except OSError:
            pass
    return False


def is_recv(e):
    return e.get("event") == "recv"


def is_audio(e):
    return is_recv(e) and e.get("len") == 808 and e.get("status", 0) & 1 == 1


def is_bare_header(e):
    return is_recv(e) and e.get("len") == 8 and e.get("status") == 0


class Bridge(bridge_harness.Bridge):
    """The bridge program with one configuration in a scratch folder, started at once; logs to
    its output."""

    READY_WAIT = WAIT
    LOG = {"log_file": "bridge.log", "max_size_mb": 10, "disable_logging_to_file": True}

    def __init__(self, links):
        super().__init__(links, prefix="rez-jps-", stem="bridge", log=self.LOG, quiet_sound=True)
        self.start()
