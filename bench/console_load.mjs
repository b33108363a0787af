#!/usr/bin/env node
// Benchmark of the web console's cost: what the first load of the page transfers in Chromium,
// and the bridge's CPU time per GET /status (the request the console repeats every second).
//
//   node bench/console_load.mjs [--build-dir build/release] [--links 10] [--requests 2000]
//
// The bridge runs with N links of two JPS connectors (their gateways are absent, so every row
// shows a waiting connector); CPU time is the bridge process's user + system time from /proc,
// with the same bridge's idle CPU over an equal stretch subtracted.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) => {
  if (arg.startsWith("--"))
    pairs.push([arg.slice(2), all[i + 1]]);
  return pairs;
}, []));
const root = path.join(import.meta.dirname, "..");
const buildDir = path.resolve(root, args["build-dir"] || "build/release");
const linkCount = Number(args.links || 10);
const requestCount = Number(args.requests || 2000);
const ticksPerSecond = 100; // USER_HZ on Linux

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startBridge(links) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "rez-console-bench-"));
  const port = 20000 + Math.floor(Math.random() * 20000);
  fs.writeFileSync(path.join(dir, "bench.json"), JSON.stringify({
    disable_restart_on_crash: true, links,
    rest_server: { listen_address: "127.0.0.1:" + port },
    log: { log_file: "b.log", max_size_mb: 10, max_backups: 1, disable_logging_to_file: false },
  }));
  const child = spawn(path.join(buildDir, "rezaridezur"), ["-c", path.join(dir, "bench")],
    { cwd: dir, stdio: "ignore" });
  const url = `http://127.0.0.1:${port}/`;
  for (let i = 0; i < 600; i++) {
    try {
      if ((await fetch(url + "status")).ok)
        return { child, url, dir };
    } catch {
      await sleep(100);
    }
  }
  throw new Error("the bridge did not start");
}

async function stopBridge({ child, dir }) {
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
  fs.rmSync(dir, { recursive: true, force: true });
}

function jpsLinks(count) {
  const links = [];
  for (let i = 0; i < count; i++) {
    const connector = (n) => ({ type: "jps-roip", name: `Gateway ${i}.${n}`,
      remote_ip: "127.0.0.1", remote_port: 30000 + 4 * i + n, local_ip: "127.0.0.1",
      local_port: 30002 + 4 * i + n, jitter_buffer_size: 10 });
    links.push({ name: `Link ${i}`, connectors: [connector(0), connector(1)] });
  }
  return links;
}

async function pageWeight(url) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const urls = new Map();
  const sizes = new Map();
  cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
  cdp.on("Network.loadingFinished", (e) => sizes.set(e.requestId, e.encodedDataLength));
  await page.goto(url, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
  await browser.close();
  const rows = [...sizes].map(([id, bytes]) => [new URL(urls.get(id)).pathname, bytes])
    .filter(([p]) => p !== "/status");
  return rows.sort((a, b) => b[1] - a[1]);
}

async function statusCost(url) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = () => new Promise((resolve, reject) => {
    http.get(url + "status", { agent }, (res) => {
      res.resume();
      res.on("end", resolve);
    }).on("error", reject);
  });
  await get();
  return { get, agent };
}

const empty = await startBridge([]);
const emptyPage = await pageWeight(empty.url);
await stopBridge(empty);

const loaded = await startBridge(jpsLinks(linkCount));
await sleep(2000);
const withLinksPage = await pageWeight(loaded.url);
const { get, agent } = await statusCost(loaded.url);
const body = await (await fetch(loaded.url + "status")).text();

const pid = loaded.child.pid;
const start = cpuSeconds(pid);
const wallStart = Date.now();
for (let i = 0; i < requestCount; i++)
  await get();
const busyCpu = cpuSeconds(pid) - start;
const busyWall = (Date.now() - wallStart) / 1000;
// The same bridge left alone for as long: its connectors' own work.
const idleFrom = cpuSeconds(pid);
await sleep(busyWall * 1000);
const idleCpu = cpuSeconds(pid) - idleFrom;
agent.destroy();
await stopBridge(loaded);

const kb = (n) => (n / 1024).toFixed(1) + " KB";
const total = (rows) => rows.reduce((sum, [, bytes]) => sum + bytes, 0);
console.log(`First load, empty bridge: ${kb(total(emptyPage))} in ${emptyPage.length} files`);
for (const [name, bytes] of emptyPage)
  console.log(`  ${name.padEnd(32)} ${kb(bytes)}`);
console.log(`First load, ${linkCount} links: ${kb(total(withLinksPage))} in ${withLinksPage.length} files`);
console.log(`GET /status with ${linkCount} links (${body.length} bytes), ${requestCount} requests ` +
  `in ${busyWall.toFixed(2)} s on one kept-alive connection:`);
console.log(`  bridge CPU ${(busyCpu * 1000).toFixed(0)} ms, idle over the same time ` +
  `${(idleCpu * 1000).toFixed(0)} ms`);
console.log(`  per request: ${((busyCpu - idleCpu) / requestCount * 1e6).toFixed(0)} µs CPU, ` +
  `${(busyWall / requestCount * 1e6).toFixed(0)} µs wall`);
