// A page of another origin tries to change the bridge's configuration through the API; the
// bridge refuses, while the console's own edits go through.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, freeUdpPort, jpsConnector } from "./harness.mjs";
import { TEST_TIMEOUT, linkSection, modal, run, useBrowser } from "./scene.mjs";

useBrowser();

test("a page from another origin cannot change the configuration; the console can",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const bridge = await scene.bridge({
      links: [{ id: "L1", name: "Base", connectors: [
        jpsConnector("Gateway", await freeUdpPort(), await freeUdpPort(), { id: "J1" }),
      ] }],
    });
    const before = bridge.configText();
    const foreign = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(fs.readFileSync(path.join(import.meta.dirname, "cross-site.htm")));
    });
    await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
    scene.own(foreign, () => new Promise((resolve) => foreign.close(resolve)));
    const attacker = await scene.newPage();
    const answers = [];
    attacker.on("response", (r) => {
      if (r.url().startsWith(bridge.url))
        answers.push(r.request().method() + " " + new URL(r.url()).pathname + " " + r.status());
    });
    await attacker.goto("http://127.0.0.1:" + foreign.address().port + "/?bridge=" +
      encodeURIComponent(bridge.url));
    const outcome = await attacker.evaluate(() => window.attempts);
    assert.equal(outcome.length, 4);
    await attacker.waitForTimeout(500);
    assert.equal(bridge.configText(), before, "the configuration file is untouched");
    assert.equal(bridge.starts(), 1, "the bridge did not restart");
    for (const answer of answers.filter((a) => !a.startsWith("OPTIONS")))
      assert.match(answer, / 403$/);

    const page = await scene.page(bridge);
    const base = linkSection(page, "Base");
    await base.getByRole("button", { name: "Rename link" }).click();
    await page.fill("input[name=link_name]", "Still mine");
    await modal(page).getByRole("button", { name: "Rename" }).click();
    await eventually(() => bridge.config().links[0].name === "Still mine");
    assert.equal(bridge.config().links[0].name, "Still mine");
  }));
