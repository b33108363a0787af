"""Helpers for the USB gateway integration tests: a PulseAudio server of the test's own whose
null sinks radio_tx and radio_rx are the radio's sound card (the ALSA configuration is shared
with the device unit tests), the libserialport stand-in whose virtual ports the test plugs,
unplugs and drives, and the real bridge program with both."""

import array
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time

import bridge_harness
from bridge_harness import WAIT, eventually  # noqa: F401

STANDIN = os.path.join(bridge_harness.BUILD_DIR, "tests", "libserialport_standin.so")
ALSA_CONF = os.path.join(bridge_harness.SOURCE_DIR, "tests", "support", "sound",
                         "radio-asound.conf")
SINKS = ("radio_tx", "radio_rx")
RATE = 8000  # what the test records and plays


def missing_programs():
    missing = bridge_harness.missing_programs("jps-gateway-sim")
    missing += [p for p in (STANDIN,) if not os.path.exists(p)]
    missing += [p for p in ("pulseaudio", "pactl", "parec", "pacat") if not shutil.which(p)]
    return missing


def tone(hz, ms, peak=0.5, rate=RATE):
    count = rate * ms // 1000
    return array.array("h", (int(peak * 32767 * math.sin(2 * math.pi * hz * i / rate))
                             for i in range(count)))


def rms(samples):
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples))


class SoundServer:
    """PulseAudio with the null sinks radio_tx and radio_rx; env() points a program at it."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-usb-sound-")
        runtime = os.path.join(self.dir.name, "runtime")
        os.makedirs(runtime)
        self.socket = os.path.join(runtime, "native")
        self.client_env = dict(os.environ)
        self.client_env.update({"PULSE_SERVER": "unix:" + self.socket, "HOME": self.dir.name})
        server_env = dict(os.environ)
        server_env.update({"HOME": self.dir.name, "XDG_RUNTIME_DIR": runtime,
                           "PULSE_RUNTIME_PATH": runtime, "XDG_CONFIG_HOME": self.dir.name})
        server_env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.dir.name, "pulseaudio.log"), "wb")
        # A server left behind by a crashed test ends itself after a minute without clients.
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=60",
                "--use-pid-file=no", "--disallow-exit", "--log-target=stderr"]
        args += ["--load=" + self.sink_module(s) for s in SINKS]
        args += ["--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket]
        self.process = subprocess.Popen(args, env=server_env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        if not eventually(lambda: os.path.exists(self.socket), timeout=20):
            self.close()
            raise AssertionError("PulseAudio did not start")

    @staticmethod
    def sink_module(name):
        return "module-null-sink sink_name=%s rate=48000 channels=2" % name

    def env(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "HOME": self.dir.name,
                "ALSA_CONFIG_PATH": "/usr/share/alsa/alsa.conf:" + ALSA_CONF}

    def pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.client_env, check=True,
                              capture_output=True, text=True).stdout

    def unplug(self, sink):
        """Unloads the sink's module: the device is gone."""
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and "sink_name=%s " % sink in fields[2] + " ":
                self.pactl("unload-module", fields[0])
                return
        raise AssertionError("no module of sink " + sink)

    def replug(self, sink):
        self.pactl("load-module", *self.sink_module(sink).split(" "))

    def play(self, sink, samples, rate=RATE):
        """Starts playing 16-bit mono samples into a sink; the process ends when played."""
        path = os.path.join(self.dir.name, "play-%d.raw" % time.monotonic_ns())
        with open(path, "wb") as f:
            f.write(samples.tobytes())
        return subprocess.Popen(["pacat", "--playback", "--device=" + sink, "--format=s16le",
                                 "--rate=%d" % rate, "--channels=1", "--raw", path],
                                env=self.client_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def record(self, source, rate=RATE):
        return Recording(self, source, rate)

    def close(self):
        bridge_harness.stop_process(self.process, 10)
        self.log.close()
        self.dir.cleanup()


class Recording:
    """Records a source as 16-bit mono; every chunk keeps the wall clock of its arrival, so
    that a sample's arrival time is known to within the recorder's latency."""

    LATENCY_MS = 10

    def __init__(self, server, source, rate):
        self.rate = rate
        self.samples = array.array("h")
        self.chunks = []  # (index of the chunk's first sample, arrival in wall-clock seconds)
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["parec", "--device=" + source, "--format=s16le", "--rate=%d" % rate,
             "--channels=1", "--raw", "--latency-msec=%d" % self.LATENCY_MS],
            env=server.client_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The monitor delivers (silent) samples as soon as the recorder is connected.
        if not eventually(lambda: len(self) >= rate // 10, timeout=20):
            self.stop()
            raise AssertionError("the recorder of %s delivers nothing" % source)

    def _read(self):
        pending = b""
        while True:
            data = self.process.stdout.read1(4096)
            if not data:
                return
            now = time.time()
            pending += data
            usable = len(pending) // 2 * 2
            with self.lock:
                self.chunks.append((len(self.samples), now))
                self.samples.frombytes(pending[:usable])
            pending = pending[usable:]

    def __len__(self):
        with self.lock:
            return len(self.samples)

    def snapshot(self):
        with self.lock:
            return array.array("h", self.samples), list(self.chunks)

    def arrival(self, index):
        """When sample index arrived (wall clock, seconds)."""
        _, chunks = self.snapshot()
        time_of = chunks[0][1]
        for first, at in chunks:
            if first > index:
                break
            time_of = at
        return time_of

    def stop(self):
        bridge_harness.stop_process(self.process, 10)
        self.reader.join(timeout=10)
        self.process.stdout.close()


def windows(samples, rate=RATE, ms=10):
    size = rate * ms // 1000
    return [samples[i:i + size] for i in range(0, len(samples) - size + 1, size)]


def active_span(samples, threshold=2000, rate=RATE, ms=10):
    """(first, last) sample index of the windows whose level reaches threshold; None if none."""
    size = rate * ms // 1000
    active = [i for i, w in enumerate(windows(samples, rate, ms)) if rms(w) >= threshold]
    if not active:
        return None
    return active[0] * size, (active[-1] + 1) * size - 1


def sanitizer_runtimes():
    """The sanitizer runtimes the program links: they must come before a preloaded library."""
    linked = subprocess.run(["ldd", bridge_harness.BINARY], capture_output=True, text=True,
                            check=True).stdout
    return [line.split("=>")[1].split()[0] for line in linked.splitlines()
            if "=>" in line and line.split()[0].startswith(("libasan.", "libtsan.", "libubsan."))]


class SerialStandin:
    """The control folder of the libserialport stand-in and its virtual ports."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="rez-serial-")
        self.plugs = 0

    def env(self):
        return {"LD_PRELOAD": " ".join(sanitizer_runtimes() + [STANDIN]),
                "SERIAL_STANDIN_DIR": self.dir.name}

    def path(self, port_id, name=""):
        return os.path.join(self.dir.name, port_id, name)

    def _write(self, port_id, name, text):
        temporary = self.path(port_id, name + ".test-tmp")
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, self.path(port_id, name))

    def _read(self, port_id, name):
        try:
            with open(self.path(port_id, name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""

    def add(self, port_id, name):
        os.makedirs(self.path(port_id))
        self._write(port_id, "plug", "0")
        self._write(port_id, "name", name)

    def unplug(self, port_id):
        self._write(port_id, "unplugged", "")

    def replug(self, port_id):
        """Plugs a new device in: its output lines start cleared, until the program opens it."""
        for line in ("dtr", "rts"):
            if os.path.exists(self.path(port_id, line)):
                os.remove(self.path(port_id, line))
        self.plugs += 1
        self._write(port_id, "plug", str(self.plugs))
        os.remove(self.path(port_id, "unplugged"))

    def set_busy(self, port_id, busy):
        if busy:
            self._write(port_id, "busy", "")
        else:
            os.remove(self.path(port_id, "busy"))

    def drive(self, port_id, line, asserted):
        """Sets an input line: cts, dsr, dcd or ri."""
        self._write(port_id, line, "1" if asserted else "0")

    def line(self, port_id, line):
        """An output line as the program last set it: True asserted, False cleared, None
        never set. An unplugged adapter drives no line."""
        if os.path.exists(self.path(port_id, "unplugged")):
            return False
        value = self._read(port_id, line)
        return None if value == "" else value == "1"

    def settings(self, port_id):
        return self._read(port_id, "settings")

    def events(self, port_id):
        """(wall-clock seconds, what) for every opening, closing and output line change."""
        result = []
        for line in self._read(port_id, "events").splitlines():
            us, _, what = line.partition(" ")
            result.append((int(us) / 1e6, what))
        return result

    def close(self):
        self.dir.cleanup()


def usb_connector(name, serial_port="", **extra):
    """A USB gateway connector on the test's sound card; extra members are added or replace
    these."""
    connector = {
        "type": "vocly-usb-gateway",
        "name": name,
        "playback_device": "radio_tx",
        "recording_device": "radio_rx",
        "serial_port": serial_port,
        "tx_serial_port": bool(serial_port),
        "tx_line": "DTR",
        "tx_active_high": True,
        "rx_serial_port": False,
        "rx_line": "CTS",
        "rx_active_high": True,
    }
    connector.update(extra)
    return connector


class Bridge(bridge_harness.Bridge):
    """The bridge program with the stand-in loaded and the test's sound server; started at
    once."""

    LOG = {"log_file": "bridge.log", "max_size_mb": 10, "disable_logging_to_file": True}

    def __init__(self, links, sound, serial):
        env = dict(sound.env())
        env.update(serial.env())
        super().__init__(links, prefix="rez-usb-", stem="bridge", log=self.LOG, env=env)
        self.start()
