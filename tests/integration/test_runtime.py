"""The running bridge: management routes, generations, the crash supervisor and device listing.

Starts the real program (REZ_BINARY) in a scratch folder with a configuration of its own on a
free loopback port. Logging goes to standard output, which each test reads from a file.
"""

import functools
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from bridge_harness import BINARY, WAIT, eventually, free_port, request, stop_process

wait_until = functools.partial(eventually, step=0.1)


def children_of(pid):
    """Child processes of any thread of pid (the supervisor starts its child from a task)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Bridge:
    """One run of the program in its own folder."""

    def __init__(self, config, extra_env=None, config_name="bridge", start=True):
        self.dir = tempfile.mkdtemp(prefix="rez_runtime_")
        self.stem = os.path.join(self.dir, config_name)
        self.port = None
        if config is not None:
            self.write_config(config)
            address = config.get("rest_server", {}).get("listen_address", ":8810")
            self.port = int(address.rsplit(":", 1)[1])
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self.env = dict(os.environ)
        self.env.pop("REZARIDEZUR_SUPERVISOR_PID", None)
        # No sound server unless a test provides one.
        self.env.setdefault("PULSE_SERVER", "unix:" + os.path.join(self.dir, "no-pulse"))
        self.env.update(extra_env or {})
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = None
        if start:
            self.launch()

    def launch(self):
        self.proc = subprocess.Popen([BINARY, "-c", self.stem], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)

    def write_config(self, config):
        with open(self.stem + ".json", "w") as f:
            json.dump(config, f)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def request(self, method, path, port=None):
        answer = request(port or self.port, method, path, timeout=30)
        return answer.status, answer.headers, answer.body

    def wait_for_server(self, port=None):
        def up():
            try:
                return self.request("GET", "/status", port)
            except OSError:
                return None
        answer = wait_until(up)
        if answer is None:
            raise AssertionError("management server did not come up:\n" + self.output())
        return answer

    def wait_for_output(self, text, count=1):
        return wait_until(lambda: self.output().count(text) >= count)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            # Asked to end before anything is killed: a process killed inside the audio library
            # can leave JACK's shared store locked, and every later start would wait on it.
            children = children_of(self.proc.pid)
            stop_process(self.proc, WAIT)
            wait_until(lambda: not any(alive(child) for child in children))
            for child in children:
                if alive(child):
                    os.kill(child, signal.SIGKILL)
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def config(port, supervised=False, links=None):
    return {
        "disable_restart_on_crash": not supervised,
        "rest_server": {"listen_address": f"127.0.0.1:{port}"},
        "log": {"disable_logging_to_file": True},
        "links": links if links is not None else [],
    }


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class ManagementRoutes(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge(config(free_port()))
        self.addCleanup(self.bridge.close)
        self.bridge.wait_for_server()

    def test_status_answers_version_and_links(self):
        status, _, body = self.bridge.request("GET", "/status")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(answer["app_version"], "1.28.1")
        self.assertEqual(answer["links"], [])
        self.assertEqual(answer["log_file"], "console")
        self.assertEqual(answer["config_file"], self.bridge.stem + ".json")

    def test_route_table(self):
        not_supported = {"error": "Not supported"}
        cases = [
            ("POST", "/restart", 200, not_supported),
            ("GET", "/status/", 200, not_supported),
            ("GET", "/config.json", 200, not_supported),
        ]
        for method, path, code, reply in cases:
            with self.subTest(path=path, method=method):
                status, headers, body = self.bridge.request(method, path)
                self.assertEqual(status, code)
                self.assertEqual(json.loads(body), reply)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")

    def test_console_files(self):
        status, headers, root = self.bridge.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        _, headers, index = self.bridge.request("GET", "/index.htm")
        self.assertEqual(headers["Content-Type"], "text/html")
        self.assertEqual(root, index)
        self.assertIn("js/console.js", index)

        status, headers, body = self.bridge.request("GET", "/missing.png")
        self.assertEqual(status, 404)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(body, "open rest_server_status/missing.png: file does not exist\n")
        self.assertNotIn("Access-Control-Allow-Origin", headers)

    def test_devices_without_audio_system(self):
        status, headers, body = self.bridge.request("GET", "/devices")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(body), {"status": "ok"})
        # The sound libraries' own complaints stay out of the console.
        self.assertNotIn("ALSA lib", self.bridge.errors())
        self.assertNotIn("jack server", self.bridge.errors())

    def test_restart_serves_the_configuration_edited_on_disk(self):
        new_port = free_port()
        self.bridge.write_config(config(new_port, links=[{"name": "Edited", "connectors": []}]))
        status, _, body = self.bridge.request("PUT", "/restart")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        _, _, body = self.bridge.wait_for_server(port=new_port)
        links = json.loads(body)["links"]
        self.assertEqual([link["name"] for link in links], ["Edited"])
        out = self.bridge.output()
        self.assertEqual(out.count("Bridge service is running"), 2)
        self.assertIn("Bridge service has been stopped", out)
        self.assertIn("Management server is closed", out)


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class MissingConfiguration(unittest.TestCase):
    def test_missing_file_still_serves_the_console_on_the_default_port(self):
        probe = socket.socket()
        try:
            probe.bind(("", 8810))
        except OSError:
            self.skipTest("port 8810 is in use on this machine")
        finally:
            probe.close()
        bridge = Bridge(None)
        self.addCleanup(bridge.close)
        bridge.port = 8810
        _, _, body = bridge.wait_for_server()
        answer = json.loads(body)
        self.assertEqual(answer["app_version"], "1.28.1")
        self.assertEqual(answer["links"], [])
        with open(os.path.join(bridge.dir, "rezaridezur.log")) as f:
            self.assertIn("Incorrect configuration: ", f.read())


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class FailedLoad(unittest.TestCase):
    def test_a_file_that_failed_to_load_is_not_rewritten(self):
        port = free_port()
        bridge = Bridge(None, start=False)
        self.addCleanup(bridge.close)
        # The second link's connector type is misspelt; the first link has no identifier.
        text = json.dumps({
            "disable_restart_on_crash": True,
            "rest_server": {"listen_address": f"127.0.0.1:{port}"},
            "log": {"disable_logging_to_file": True},
            "links": [
                {"name": "first", "connectors": []},
                {"id": "L2", "name": "second", "connectors": [{"type": "jps-rpio"}]},
                {"id": "L3", "name": "third", "connectors": []},
            ],
        }, indent=2)
        with open(bridge.stem + ".json", "w") as f:
            f.write(text)
        bridge.launch()
        bridge.port = port
        bridge.wait_for_server()
        self.assertTrue(bridge.wait_for_output("Error initializing IDs: "), bridge.output())
        self.assertEqual(bridge.request("PUT", "/restart")[0], 200)
        self.assertTrue(bridge.wait_for_output("Bridge service is running", 2), bridge.output())
        bridge.wait_for_server()
        with open(bridge.stem + ".json") as f:
            self.assertEqual(f.read(), text)
        self.assertIn("Incorrect configuration:  invalid connector type 'jps-rpio'",
                      bridge.output())


@unittest.skipUnless(BINARY, "REZ_BINARY is not set")
class CrashSupervisor(unittest.TestCase):
    def start(self, supervised=True):
        bridge = Bridge(config(free_port(), supervised=supervised))
        self.addCleanup(bridge.close)
        bridge.wait_for_server()
        return bridge

    def test_crashed_child_is_replaced(self):
        bridge = self.start()
        first = wait_until(lambda: children_of(bridge.proc.pid))
        self.assertTrue(first, "no supervised child")
        os.kill(first[0], signal.SIGSEGV)
        self.assertTrue(bridge.wait_for_output("Restarting bridge service"), bridge.output())
        second = wait_until(lambda: [c for c in children_of(bridge.proc.pid) if c != first[0]])
        self.assertTrue(second, "no new child")
        bridge.wait_for_server()
        out = bridge.output()
        self.assertIn("Critical error!", out)
        self.assertIn("fatal error: signal SIGSEGV", out)
        # The report goes to the log, not to the supervisor's error stream.
        self.assertNotIn("fatal error:", bridge.errors())
        self.assertIsNone(bridge.proc.poll())

    def test_repeated_crashes_are_restarted_with_growing_delays(self):
        bridge = self.start()
        seen = []
        for _ in range(3):
            child = wait_until(lambda: [c for c in children_of(bridge.proc.pid) if c not in seen])
            self.assertTrue(child, "no new child:\n" + bridge.output())
            bridge.wait_for_server()
            seen.append(child[0])
            os.kill(child[0], signal.SIGSEGV)
            count = len(seen)
            self.assertTrue(bridge.wait_for_output("Restarting bridge service", count),
                            bridge.output())
        bridge.wait_for_server()
        out = bridge.output()
        delays = [line.rsplit(" ", 1)[1] for line in out.splitlines()
                  if "keeps crashing soon after it starts; restarting it in" in line]
        # The first restart is immediate; the next ones wait 1 s, then 2 s.
        self.assertEqual(delays, ["1s", "2s"], out)
        self.assertEqual(out.count("Critical error!"), 3)

    def test_supervisor_lines_reach_the_log_file_the_child_rotated(self):
        port = free_port()
        settings = config(port, supervised=True)
        # The mistyped member makes the supervisor write its "Incorrect configuration" line into
        # the file before the child starts, so that it holds the file open.
        settings["log"] = {"log_file": "bridge.log", "max_size_mb": 1, "max_backups": "5"}
        bridge = Bridge(settings, start=False)
        self.addCleanup(bridge.close)
        log_path = os.path.join(bridge.dir, "bridge.log")
        # Close to the rotation size, so that the child rotates the file soon after it starts.
        with open(log_path, "w") as f:
            f.write(("x" * 99 + "\n") * (1048576 // 100 - 15))
        bridge.launch()
        bridge.wait_for_server()

        def rotated():
            return sorted(n for n in os.listdir(bridge.dir)
                          if n.startswith("bridge-") and n.endswith(".log"))
        for _ in range(40):
            if rotated():
                break
            try:
                bridge.request("PUT", "/restart")
            except OSError:
                pass  # the previous restart's server is closed and the next not yet listening
            bridge.wait_for_server()
        self.assertTrue(rotated(), "the child never rotated its log file")
        before = rotated()
        with open(os.path.join(bridge.dir, before[0]), errors="replace") as f:
            self.assertIn("Incorrect configuration: ", f.read())

        child = wait_until(lambda: children_of(bridge.proc.pid))
        os.kill(child[0], signal.SIGSEGV)

        def current_log():
            with open(log_path, errors="replace") as f:
                return f.read()
        self.assertTrue(wait_until(lambda: "Restarting bridge service" in current_log()),
                        current_log())
        text = current_log()
        self.assertIn("Critical error!", text)
        self.assertIn("fatal error: signal SIGSEGV", text)
        for name in before:
            with open(os.path.join(bridge.dir, name), errors="replace") as f:
                self.assertNotIn("Critical error!", f.read(), name)

    def test_no_child_without_the_wrapper(self):
        bridge = self.start(supervised=False)
        self.assertIn("Running with no panic wrapper", bridge.output())
        self.assertEqual(children_of(bridge.proc.pid), [])

    def test_interrupt_ends_both_processes_with_status_zero(self):
        bridge = self.start()
        child = wait_until(lambda: children_of(bridge.proc.pid))[0]
        os.kill(bridge.proc.pid, signal.SIGINT)
        self.assertEqual(bridge.proc.wait(timeout=WAIT), 0)
        self.assertTrue(wait_until(lambda: not alive(child)), "child still running")
        time.sleep(0.5)
        self.assertEqual(bridge.output().count("Exited by user"), 1)

    def test_termination_is_passed_to_the_child(self):
        bridge = self.start()
        child = wait_until(lambda: children_of(bridge.proc.pid))[0]
        os.kill(bridge.proc.pid, signal.SIGTERM)
        self.assertEqual(bridge.proc.wait(timeout=WAIT), 0)
        self.assertTrue(wait_until(lambda: not alive(child)), "child still running")

    def test_taken_port_ends_both_processes_with_status_one(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        bridge = Bridge(config(port, supervised=True))
        self.addCleanup(bridge.close)
        self.assertEqual(bridge.proc.wait(timeout=WAIT), 1)
        out = bridge.output()
        self.assertIn("Failed to start management server:", out)
        self.assertEqual(out.count("Starting bridge service"), 1)
        self.assertNotIn("Critical error!", out)


@unittest.skipUnless(BINARY and shutil.which("pulseaudio"), "needs REZ_BINARY and PulseAudio")
class DevicesWithSoundServer(unittest.TestCase):
    def setUp(self):
        self.pulse_dir = tempfile.mkdtemp(prefix="rez_pulse_")
        self.addCleanup(shutil.rmtree, self.pulse_dir, True)
        self.socket_path = os.path.join(self.pulse_dir, "native")
        env = dict(os.environ, HOME=self.pulse_dir, XDG_RUNTIME_DIR=self.pulse_dir,
                   PULSE_RUNTIME_PATH=self.pulse_dir)
        self.pulse = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit", f"--load=module-native-protocol-unix socket={self.socket_path}",
             "--load=module-null-sink sink_name=rez_null"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_pulse)
        if not wait_until(lambda: os.path.exists(self.socket_path)):
            self.skipTest("PulseAudio did not start")

    def stop_pulse(self):
        stop_process(self.pulse, WAIT)

    def test_devices_are_listed(self):
        bridge = Bridge(config(free_port()),
                        extra_env={"PULSE_SERVER": "unix:" + self.socket_path,
                                   "HOME": self.pulse_dir})
        self.addCleanup(bridge.close)
        bridge.wait_for_server()
        status, _, body = bridge.request("GET", "/devices")
        answer = json.loads(body)
        self.assertEqual(answer["status"], "ok")
        self.assertIn("pulse", answer.get("playbackDevices", []))
        self.assertIn("pulse", answer.get("captureDevices", []))


if __name__ == "__main__":
    unittest.main()
