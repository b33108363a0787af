// One browser test's world: the browser shared by a file's tests, a context, page and peers of
// each test's own, all stopped at the test's end; and the page's parts the tests look for.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  Bridge, ConnectProxy, ENTERPRISE_HOST, eventually, freeUdpPort, launchBrowser,
  makeCertificates, scratchDir, startChannelApiSim, startGatewaySim,
} from "./harness.mjs";

export const PREFIX = "wss://" + ENTERPRISE_HOST + "/ws/";
export const TEST_TIMEOUT = 240000;

let browser;
export let certs;
let certDir;

// Registers the file-wide browser and test authority.
export function useBrowser() {
  before(async () => {
    browser = await launchBrowser();
    certDir = scratchDir("rez-e2e-certs-");
    certs = makeCertificates(certDir, ENTERPRISE_HOST);
  });
  after(async () => {
    await browser.close();
    fs.rmSync(certDir, { recursive: true, force: true });
  });
}

// Everything one test starts, stopped in reverse order at its end.
export class Scene {
  constructor(t) {
    this.stack = [];
    this.alerts = [];
    this.pageErrors = [];
    t.after(async () => {
      for (const stop of this.stack.reverse())
        await stop();
    });
  }

  // A browser context of this test's own (cookies, storage and clock are not shared).
  async newPage() {
    if (!this.context) {
      this.context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      this.own(this.context, () => this.context.close());
    }
    const page = await this.context.newPage();
    page.on("pageerror", (err) => this.pageErrors.push(err.message));
    return page;
  }

  own(thing, stop) {
    this.stack.push(stop);
    return thing;
  }

  // The Channel API simulator behind the enterprise host: TLS with the test authority's
  // certificate, reached through a CONNECT proxy that the bridge is told about.
  async enterpriseNetwork() {
    const sim = this.own(await startChannelApiSim(certs), () => sim.close());
    const proxy = this.own(await new ConnectProxy(sim.port).start(), () => proxy.close());
    return {
      sim, proxy,
      env: { https_proxy: proxy.url, no_proxy: "127.0.0.1,localhost", SSL_CERT_FILE: certs.ca },
    };
  }

  async gateway() {
    const gatewayPort = await freeUdpPort();
    const localPort = await freeUdpPort();
    const sim = this.own(await startGatewaySim(gatewayPort, localPort), () => sim.close());
    return { sim, gatewayPort, localPort };
  }

  async bridge(options) {
    const bridge = new Bridge(options);
    this.own(bridge, async () => {
      if (this.failed)
        process.stderr.write(bridge.output().slice(-6000));
      await bridge.cleanup();
    });
    await bridge.start();
    return bridge;
  }

  async page(bridge) {
    const page = await this.newPage();
    page.on("dialog", (dialog) => {
      this.alerts.push(dialog.message());
      dialog.accept();
    });
    await page.goto(bridge.url);
    await page.locator("#version").filter({ hasText: /\d/ }).waitFor();
    return page;
  }
}

export async function run(t, body) {
  const scene = new Scene(t);
  try {
    await body(scene);
    assert.deepEqual(scene.pageErrors, [], "script errors on the page");
  } catch (err) {
    scene.failed = true;
    throw err;
  }
}

export const linkSection = (page, name) =>
  page.locator("section.link").filter({ has: page.locator(".link-name", { hasText: name }) });
export const connectorRow = (page, title) =>
  page.locator("li.connector").filter({ has: page.locator(".connector-title", { hasText: title }) });
export const modal = (page) => page.locator(".modal");

export async function readyBadges(page, count) {
  const ok = await eventually(async () => (await page.locator(".badge-ready").count()) === count);
  assert.ok(ok, `expected ${count} ready badges`);
}
