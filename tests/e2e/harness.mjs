// What the browser tests need: free loopback ports, the real bridge program in a scratch
// folder, the simulators of tools/, a CONNECT proxy that stands in for the enterprise network,
// an HTTPS report receiver, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const BINARY = process.env.REZ_BINARY || "";
export const BUILD_DIR = process.env.REZ_BUILD_DIR || "";
export const SOURCE_DIR = process.env.REZ_SOURCE_DIR || "";
// The enterprise network's host the console was built with (the bridge reaches it through
// the proxy below, which sends every tunnel to the local Channel API simulator).
export const ENTERPRISE_HOST = process.env.REZ_ENTERPRISE_HOST || "enterprise.vocly.net";
export const ARTEFACTS = path.join(BUILD_DIR, "e2e-artefacts");
export const WAIT = 60000; // ms; generous for a loaded machine

const STARTING_LINE = "Management server is starting on";

export function tool(name) {
  return path.join(BUILD_DIR, "tools", name);
}

export function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The first truthy value of condition, polled until the timeout; then its last value.
export async function eventually(condition, timeout = WAIT, step = 100) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = await condition();
    if (value)
      return value;
    await sleep(step);
  }
  return condition();
}

// A throw-away authority and a server certificate for localhost, 127.0.0.1 and the hosts.
export function makeCertificates(dir, ...hosts) {
  execFileSync(path.join(SOURCE_DIR, "tests", "support", "make-test-cert.sh"), [dir, ...hosts]);
  return {
    ca: path.join(dir, "ca.pem"),
    cert: path.join(dir, "server.pem"),
    key: path.join(dir, "server.key"),
  };
}

// A simulator that reports one JSON object a line and takes commands on standard input.
export class JsonLineProcess {
  constructor(argv) {
    this.events = [];
    this.waiters = [];
    this.process = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "ignore"] });
    this.exited = new Promise((resolve) => this.process.once("exit", resolve));
    readline.createInterface({ input: this.process.stdout }).on("line", (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      this.events.push(event);
      this.waiters = this.waiters.filter((w) => !w(event));
    });
  }

  // The first report that matches, past or future; fails after the timeout.
  waitFor(match, timeout = WAIT) {
    const seen = this.events.find(match);
    if (seen)
      return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no matching report")), timeout);
      this.waiters.push((event) => {
        if (!match(event))
          return false;
        clearTimeout(timer);
        resolve(event);
        return true;
      });
    });
  }

  command(line) {
    this.process.stdin.write(line + "\n");
  }

  async close() {
    this.process.stdin.end();
    const killer = setTimeout(() => this.process.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(killer);
  }
}

export async function startChannelApiSim(tls) {
  const argv = [tool("channel-api-sim")];
  if (tls)
    argv.push("--cert", tls.cert, "--key", tls.key);
  const sim = new JsonLineProcess(argv);
  const ready = await sim.waitFor((e) => e.event === "listening");
  sim.port = ready.port;
  return sim;
}

// One simulated JPS gateway on 127.0.0.1:port talking to the bridge's connector at peer.
export async function startGatewaySim(port, peer) {
  const sim = new JsonLineProcess([tool("jps-gateway-sim"), "--listen", "127.0.0.1:" + port,
    "--peer", "127.0.0.1:" + peer, "--keepalive-ms", "200"]);
  await sim.waitFor((e) => e.event === "ready");
  return sim;
}

// A private PulseAudio server with a null sink, so the bridge lists audio devices; env points
// the bridge at it.
export async function startSoundServer() {
  const dir = scratchDir("rez-e2e-pulse-");
  const socket = path.join(dir, "native");
  const env = Object.assign({}, process.env, { HOME: dir, XDG_RUNTIME_DIR: dir,
    PULSE_RUNTIME_PATH: dir });
  const server = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1",
    "--use-pid-file=no", "--disallow-exit", "--load=module-native-protocol-unix socket=" + socket,
    "--load=module-null-sink sink_name=rez_null"], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => server.once("exit", resolve));
  if (!await eventually(() => fs.existsSync(socket), 30000))
    throw new Error("PulseAudio did not start");
  return {
    env: { PULSE_SERVER: "unix:" + socket, HOME: dir },
    async close() {
      server.kill("SIGTERM");
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// An HTTP CONNECT proxy that sends every tunnel to one local port, whatever host is named.
export class ConnectProxy {
  constructor(targetPort) {
    this.targets = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => {
      res.writeHead(405);
      res.end();
    });
    this.server.on("connect", (req, client, head) => {
      this.targets.push(req.url);
      const upstream = net.connect(targetPort, "127.0.0.1", () => {
        client.write("HTTP/1.1 200 Connection established\r\n\r\n");
        upstream.write(head);
        upstream.pipe(client);
        client.pipe(upstream);
      });
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on("error", () => {});
        s.on("close", () => {
          this.sockets.delete(s);
          client.destroy();
          upstream.destroy();
        });
      }
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "http://127.0.0.1:" + this.server.address().port;
    return this;
  }

  close() {
    for (const s of this.sockets)
      s.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The support endpoint: records every POST and answers with the status the test sets.
export class ReportReceiver {
  constructor(tls) {
    this.requests = [];
    this.status = 200;
    this.server = https.createServer({
      cert: fs.readFileSync(tls.cert),
      key: fs.readFileSync(tls.key),
    }, (req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        this.requests.push({ path: req.url, headers: req.headers, body: Buffer.concat(chunks) });
        res.writeHead(this.status, { "Content-Length": 4 });
        res.end("done");
      });
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "https://127.0.0.1:" + this.server.address().port + "/report";
    return this;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

export function jpsConnector(name, gatewayPort, localPort, extra = {}) {
  return Object.assign({
    type: "jps-roip", name, remote_ip: "127.0.0.1", remote_port: gatewayPort,
    local_ip: "127.0.0.1", local_port: localPort, jitter_buffer_size: 3, is_full_duplex: false,
  }, extra);
}

export function voclyConnector(name, url, extra = {}) {
  return Object.assign({
    type: "vocly-channel-api", name, channel_api_url: url, username: "radio1",
    password: "secret", channel: "Dispatch",
  }, extra);
}

const PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
  "NO_PROXY", "CONFIG_KEY"];

// The bridge program with its configuration in a scratch folder; it logs to a file there.
export class Bridge {
  constructor({ links = [], env = {}, port } = {}) {
    this.dir = scratchDir("rez-e2e-");
    this.stem = path.join(this.dir, "rezaridezur");
    this.path = this.stem + ".json";
    this.outputPath = path.join(this.dir, "output.txt");
    this.links = links;
    this.env = Object.assign({}, process.env);
    for (const name of PROXY_VARIABLES)
      delete this.env[name];
    Object.assign(this.env, env);
    this.port = port;
  }

  get url() {
    return "http://127.0.0.1:" + this.port + "/";
  }

  async start() {
    if (this.port === undefined) {
      this.port = await freePort();
      fs.writeFileSync(this.path, JSON.stringify({
        disable_restart_on_crash: true,
        links: this.links,
        rest_server: { listen_address: "127.0.0.1:" + this.port },
        log: { log_file: "bridge.log", max_size_mb: 10, max_backups: 2,
          disable_logging_to_file: true },
      }, null, "\t"));
    }
    const output = fs.openSync(this.outputPath, "a");
    this.process = spawn(BINARY, ["-c", this.stem], {
      cwd: this.dir, env: this.env, stdio: ["ignore", output, output],
    });
    fs.closeSync(output);
    this.exited = new Promise((resolve) => this.process.once("exit", resolve));
    const ready = await eventually(async () => {
      if (this.process.exitCode !== null)
        throw new Error("the bridge ended early:\n" + this.output());
      try {
        return (await fetch(this.url + "status")).ok;
      } catch {
        return false;
      }
    }, 120000);
    if (!ready)
      throw new Error("the bridge did not answer in time:\n" + this.output());
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null)
      return;
    this.process.kill("SIGTERM");
    const killer = setTimeout(() => this.process.kill("SIGKILL"), 60000);
    await this.exited;
    clearTimeout(killer);
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  output() {
    try {
      return fs.readFileSync(this.outputPath, "utf8");
    } catch {
      return "";
    }
  }

  starts() {
    return this.output().split(STARTING_LINE).length - 1;
  }

  configText() {
    return fs.readFileSync(this.path, "utf8");
  }

  config() {
    return JSON.parse(this.configText());
  }

  async api(method, route, body) {
    const answer = await fetch(this.url + route.replace(/^\//, ""), {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
    });
    return { status: answer.status, text: await answer.text() };
  }

  // Waits until the bridge has started count generations and answers again.
  async waitStarts(count) {
    const ok = await eventually(async () => {
      if (this.starts() < count)
        return false;
      try {
        return (await fetch(this.url + "status")).ok;
      } catch {
        return false;
      }
    });
    if (!ok)
      throw new Error(`expected ${count} starts, saw ${this.starts()}:\n` + this.output());
  }
}

// Debian's Chromium; playwright-core downloads no browser of its own and starts this one with
// a fresh profile folder (--user-data-dir) that it removes at the end.
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const file = path.join(ARTEFACTS, name + ".png");
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
