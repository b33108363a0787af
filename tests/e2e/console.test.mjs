// The web console in Chromium against the real bridge program and its peer simulators.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import zlib from "node:zlib";
import {
  ENTERPRISE_HOST, ReportReceiver, eventually, freeUdpPort, jpsConnector, screenshot,
  startChannelApiSim, startSoundServer, voclyConnector,
} from "./harness.mjs";
import {
  PREFIX, TEST_TIMEOUT, certs, connectorRow, linkSection, modal, readyBadges, run, useBrowser,
} from "./scene.mjs";

useBrowser();

test("empty state, then a link created in two steps with a JPS gateway comes up ready",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const network = await scene.enterpriseNetwork();
    const gw = await scene.gateway();
    const bridge = await scene.bridge({ env: network.env });
    const page = await scene.page(bridge);

    assert.equal(await page.title(), "Vocly Bridge");
    assert.equal(await page.locator(".title").innerText(), "Bridge 1.28.1");
    await page.getByText("Bridge is ready for setup").waitFor();
    await page.getByText("Create a link to connect a Vocly channel with your JPS or USB gateway.")
      .waitFor();
    assert.equal(await page.getByText("Add Link").count(), 0);

    await page.getByRole("button", { name: "Create link" }).click();
    await modal(page).getByText("Step 1 of 2").waitFor();
    await page.fill("input[name=link_name]", "Harbour");
    await page.fill("input[name=name]", "Dispatch desk");
    await page.fill("input[name=channel]", "Ops");
    await page.fill("input[name=username]", "radio1");
    await page.fill("input[name=password]", "s3cret-pass");
    await page.fill("input[name=channel_api_url]", "acme");
    await page.getByRole("button", { name: "Continue" }).click();

    await modal(page).getByText("Step 2 of 2").waitFor();
    assert.equal(await page.inputValue("select[name=gateway_type]"), "vocly-usb-gateway");
    await page.getByRole("button", { name: "Back" }).click();
    assert.equal(await page.inputValue("input[name=channel_api_url]"), PREFIX + "acme");
    await page.getByRole("button", { name: "Continue" }).click();

    await page.fill("input[name=gateway_name]", "Pier gateway");
    await page.selectOption("select[name=gateway_type]", "jps-roip");
    assert.equal(await page.inputValue("select[name=jitter_buffer_size]"), "10");
    assert.deepEqual(await page.locator("select[name=jitter_buffer_size] option").allInnerTexts(),
      ["1s", "2s", "3s", "4s", "5s", "6s", "7s", "8s", "9s", "10s"]);
    await page.fill("input[name=remote_ip]", "127.0.0.1");
    await page.fill("input[name=remote_port]", String(gw.gatewayPort));
    await page.fill("input[name=local_ip]", "127.0.0.1");
    await page.fill("input[name=local_port]", String(gw.localPort));
    await page.selectOption("select[name=jitter_buffer_size]", "3");
    await page.getByRole("button", { name: "Done" }).click();

    await linkSection(page, "Harbour").waitFor({ timeout: 90000 });
    await readyBadges(page, 2);
    assert.equal(await modal(page).count(), 0, "the form closed");
    const row = connectorRow(page, "Pier gateway");
    assert.match(await row.locator(".uptime").innerText(), /^\d+s$|^\d+m \d+s$/);
    await page.getByText("Add Link").waitFor();

    const links = bridge.config().links;
    assert.equal(links.length, 1);
    const [link] = links;
    assert.equal(link.name, "Harbour");
    assert.equal(link.priority, "vocly-channel-api");
    const [vocly, jps] = link.connectors;
    assert.equal(vocly.type, "vocly-channel-api");
    assert.equal(vocly.name, "Dispatch desk");
    assert.equal(vocly.channel_api_url, PREFIX + "acme");
    assert.equal(vocly.channel, "Ops");
    assert.equal(vocly.username, "radio1");
    assert.notEqual(vocly.password, "s3cret-pass", "the password is stored enciphered");
    assert.equal(jps.type, "jps-roip");
    assert.equal(jps.name, "Pier gateway");
    assert.equal(jps.remote_port, gw.gatewayPort);
    assert.equal(jps.local_port, gw.localPort);
    assert.equal(jps.jitter_buffer_size, 3);
    assert.equal(jps.is_full_duplex, false);

    const logon = await network.sim.waitFor((e) => e.event === "connected");
    assert.equal(logon.target, "/ws/acme");
    assert.ok(network.proxy.targets.includes(ENTERPRISE_HOST + ":443"));
  }));

const LEGACY_FILE = {
  Username: "gate.keeper",
  VoxEnabled: false,
  VoxSettings: { ActivationThreshold: -40.7, DeactivationThreshold: -45, TriggerTime: 150,
    RelaxationTime: 600 },
  RadioSettings: {
    TX: { Keying: "com", ComDevice: "COM3", ComSignal: "rts", ComSignalLevel: "High",
      VoxSequenceLenght: 250 },
    RX: { Keying: "vox" },
  },
  PlaybackDevice: "{0.0.0.00000000}.{unknown}",
  RecordingDevice: "{0.0.1.00000000}.{unknown}",
};

test("a legacy client file is converted, reviewed and imported as a new link",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const network = await scene.enterpriseNetwork();
    const sound = scene.own(await startSoundServer(), () => sound.close());
    const bridge = await scene.bridge({ env: Object.assign({}, network.env, sound.env) });
    const page = await scene.page(bridge);

    await page.getByRole("button", { name: "Create link" }).click();
    await page.setInputFiles("input[name=legacy_file]", {
      name: "not-legacy.json", mimeType: "application/json", buffer: Buffer.from("{\"a\": 1}"),
    });
    await modal(page).getByText("Unsupported file format; please use config file created by " +
      "the legacy VoclyWork client.").waitFor();

    await page.setInputFiles("input[name=legacy_file]", {
      name: "client.json", mimeType: "application/json",
      buffer: Buffer.from(JSON.stringify(LEGACY_FILE)),
    });
    await modal(page).locator("h2", { hasText: "Import new link" }).waitFor();
    assert.equal(await page.inputValue("input[name=link_name]"), "New link");
    assert.equal(await page.inputValue("input[name=username]"), "gate.keeper");
    assert.equal(await page.isChecked("input[name=vocly_work]"), true);
    assert.equal(await page.inputValue("select[name=tx_serial_port]"), "true");
    assert.equal(await page.inputValue("input[name=serial_port]"), "COM3");
    assert.equal(await page.inputValue("select[name=tx_line]"), "RTS");
    assert.equal(await page.inputValue("select[name=rx_serial_port]"), "false");
    assert.equal(await page.inputValue("input[name=activation_db]"), "-40");

    // The warnings follow the VOX fields as they are typed.
    await page.fill("input[name=deactivation_db]", "-30");
    await modal(page).getByText("Deactivation threshold must be lower than activation threshold")
      .waitFor();
    await page.fill("input[name=activation_db]", "-90");
    await modal(page).getByText("Value must be between -80 and 0").waitFor();
    await page.fill("input[name=trigger_time]", "-5");
    await modal(page).getByText("Value must be greater than or equal to 0").waitFor();
    await page.fill("input[name=activation_db]", "-20");
    await page.fill("input[name=trigger_time]", "150");
    assert.equal(await modal(page).locator(".warning").count(), 0);

    // The switch chooses between a network and a token.
    await page.locator("label.switch", { hasText: "Vocly Work?" }).click();
    await modal(page).getByText("Token").waitFor();
    await page.locator("label.switch", { hasText: "Vocly Work?" }).click();

    // The legacy file names Windows endpoints this machine does not have: choose devices.
    assert.equal(await page.inputValue("select[name=playback_device]"), "");
    await page.selectOption("select[name=playback_device]", "pulse");
    await page.selectOption("select[name=recording_device]", "pulse");
    await page.fill("input[name=link_name]", "Imported radio");
    await page.fill("input[name=channel]", "Yard");
    await page.fill("input[name=password]", "pw-1");
    await page.fill("input[name=network]", " Acme Harbour.voclywork.net ");
    await page.getByRole("button", { name: "Import new link" }).click();

    await linkSection(page, "Imported radio").waitFor({ timeout: 90000 });
    const [link] = bridge.config().links;
    const [vocly, usb] = link.connectors;
    assert.equal(link.priority, "vocly-channel-api");
    assert.equal(vocly.channel_api_url, PREFIX + "acmeharbour");
    assert.equal(vocly.username, "gate.keeper");
    assert.equal(vocly.channel, "Yard");
    assert.equal(vocly.token, undefined);
    assert.equal(usb.type, "vocly-usb-gateway");
    assert.equal(usb.playback_device, "pulse");
    assert.equal(usb.recording_device, "pulse");
    assert.equal(usb.serial_port, "COM3");
    assert.equal(usb.tx_serial_port, true);
    assert.equal(usb.tx_line, "RTS");
    assert.equal(usb.tx_active_high, true);
    assert.equal(usb.rx_serial_port, false);
    assert.equal(usb.activation_db, -20);
    assert.equal(usb.deactivation_db, -30);
    assert.equal(usb.trigger_time, 150);
    assert.equal(usb.relaxation_time, 600);
    assert.equal(usb.wake_up_time, 250);
    assert.equal(usb.remote_ip, undefined);
  }));

test("rename, add, edit and delete a connector, delete the link; errors stay in the form",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const sim = scene.own(await startChannelApiSim(), () => sim.close());
    const gw = await scene.gateway();
    const voclyUrl = "ws://127.0.0.1:" + sim.port + "/channel-api";
    const bridge = await scene.bridge({
      links: [{
        id: "L1", name: "Base", priority: "vocly-channel-api", connectors: [
          Object.assign({ id: "V1" }, voclyConnector("Dispatch", voclyUrl)),
          Object.assign({ id: "J1" }, jpsConnector("Gateway", gw.gatewayPort, gw.localPort)),
        ],
      }],
    });
    const page = await scene.page(bridge);
    await readyBadges(page, 2);
    let starts = bridge.starts();

    // Rename: the form closes on success and the new name shows after the restart.
    const base = linkSection(page, "Base");
    await base.locator(".link-head").hover();
    await base.getByRole("button", { name: "Rename link" }).click();
    await modal(page).locator("h2", { hasText: "Rename Link" }).waitFor();
    assert.equal(await page.inputValue("input[name=link_name]"), "Base");
    await page.keyboard.press("Escape");
    assert.equal(await modal(page).count(), 1, "Escape leaves the rename form open");
    await page.mouse.click(5, 400);
    assert.equal(await modal(page).count(), 0, "a click outside closes the form");
    await base.getByRole("button", { name: "Rename link" }).click();
    await page.fill("input[name=link_name]", "North");
    await modal(page).getByRole("button", { name: "Rename" }).click();
    await linkSection(page, "North").waitFor();
    assert.equal(bridge.config().links[0].name, "North");
    await bridge.waitStarts(++starts);

    // A refused connector: the server's answer shows inside the open form.
    const north = linkSection(page, "North");
    await north.getByRole("button", { name: "Add connector" }).click();
    await modal(page).locator("h2", { hasText: "Add connector" }).waitFor();
    await modal(page).getByRole("button", { name: "Add", exact: true }).click();
    await modal(page).locator(".form-error", { hasText: "Failed to create connector" }).waitFor();
    assert.equal(bridge.config().links[0].connectors.length, 2, "nothing was added");

    // Add: choosing the type redraws the form with that type's fields and presets.
    await page.selectOption("select[name=connector_type]", "jps-roip");
    assert.equal(await page.inputValue("select[name=jitter_buffer_size]"), "10");
    assert.equal(await modal(page).locator(".form-error").count(), 0);
    await page.selectOption("select[name=connector_type]", "vocly-usb-gateway");
    assert.equal(await page.inputValue("select[name=tx_serial_port]"), "false");
    assert.equal(await page.inputValue("input[name=pause_time]"), "0");
    assert.equal(await page.locator("input[name=wake_up_time]").count(), 0);
    await page.selectOption("select[name=rx_serial_port]", "true");
    assert.equal(await page.inputValue("select[name=rx_line]"), "CTS");
    assert.equal(await page.inputValue("select[name=rx_active_high]"), "true");
    await page.selectOption("select[name=tx_serial_port]", "true");
    assert.equal(await page.inputValue("select[name=tx_line]"), "RTS");
    assert.equal(await page.locator("input[name=serial_port]").count(), 1);
    await modal(page).getByRole("button", { name: "Add", exact: true }).click();
    await modal(page).locator(".form-error", { hasText: "has empty playback audio device id" })
      .waitFor();
    await page.selectOption("select[name=connector_type]", "jps-roip");
    const port2 = await freeUdpPort();
    await page.fill("input[name=name]", "Second gateway");
    await page.fill("input[name=remote_ip]", "127.0.0.1");
    await page.fill("input[name=remote_port]", String(await freeUdpPort()));
    await page.fill("input[name=local_ip]", "127.0.0.1");
    await page.fill("input[name=local_port]", String(port2));
    await modal(page).getByRole("button", { name: "Add", exact: true }).click();
    await connectorRow(page, "Second gateway").waitFor();
    let connectors = bridge.config().links[0].connectors;
    assert.equal(connectors.length, 3);
    assert.equal(connectors[2].type, "jps-roip");
    assert.equal(connectors[2].jitter_buffer_size, 10);
    assert.equal(connectors[2].local_port, port2);
    assert.equal(connectors[2].is_full_duplex, false);
    await bridge.waitStarts(starts + 1);
    starts = bridge.starts();

    // Edit: the secret is masked in the form and kept when it is not touched; the bridge logs
    // on with it after the restart.
    await readyBadges(page, 2);
    const dispatch = connectorRow(page, "Dispatch");
    await dispatch.hover();
    await dispatch.getByRole("button", { name: "Edit connector" }).click();
    await modal(page).locator("h2", { hasText: "Edit connector" }).waitFor();
    assert.equal(await page.getAttribute("input[name=password]", "type"), "password");
    assert.notEqual(await page.inputValue("input[name=password]"), "secret");
    assert.equal(await page.inputValue("input[name=channel_api_url]"), voclyUrl);
    await page.fill("input[name=channel]", "Dispatch 2");
    const logons = sim.events.length;
    await modal(page).getByRole("button", { name: "Update" }).click();
    await eventually(() => bridge.config().links[0].connectors[0].channel === "Dispatch 2");
    await bridge.waitStarts(starts + 1);
    starts = bridge.starts();
    const stored = bridge.config().links[0].connectors[0];
    assert.equal(stored.id, "V1");
    assert.equal(stored.channel_api_url, voclyUrl);
    assert.ok(stored.password && stored.password !== "secret", "kept, and stored enciphered");
    const logon = await sim.waitFor((e, i) => e.event === "recv" && e.msg &&
      e.msg.command === "logon" && sim.events.indexOf(e) >= logons);
    assert.equal(logon.msg.password, "secret");

    // Delete connector.
    const second = connectorRow(page, "Second gateway");
    await second.hover();
    await second.getByRole("button", { name: "Delete connector" }).click();
    await modal(page).getByText("Are you sure you want to delete this connector?").waitFor();
    await modal(page).getByRole("button", { name: "Delete" }).click();
    await eventually(() => bridge.config().links[0].connectors.length === 2);
    await connectorRow(page, "Second gateway").waitFor({ state: "detached" });
    await bridge.waitStarts(starts + 1);

    // Delete link: the question names both connectors.
    await linkSection(page, "North").getByRole("button", { name: "Delete link" }).click();
    await modal(page).locator("h2", { hasText: "Delete North" }).waitFor();
    await modal(page).getByText("Are you sure you want to delete this link? Individuals " +
      "communicating between Dispatch and Gateway will be cut off.").waitFor();
    await modal(page).getByRole("button", { name: "Cancel" }).click();
    assert.equal(await modal(page).count(), 0);
    await linkSection(page, "North").getByRole("button", { name: "Delete link" }).click();
    await modal(page).getByRole("button", { name: "Delete" }).click();
    await page.getByText("Bridge is ready for setup").waitFor();
    assert.deepEqual(bridge.config().links, []);
  }));

test("the report form sends to a local HTTPS receiver and closes; a refusal raises an alert",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const receiver = scene.own(await new ReportReceiver(certs).start(), () => receiver.close());
    const bridge = await scene.bridge({
      links: [{ id: "L1", name: "Base", connectors: [
        voclyConnector("Dispatch", PREFIX + "AcmeNet", { id: "V1", username: "alice" }),
      ] }],
      env: { SSL_CERT_FILE: certs.ca, REZARIDEZUR_REPORT_URL: receiver.url },
    });
    const page = await scene.page(bridge);

    await page.getByRole("button", { name: "Send log" }).click();
    await modal(page).locator("h2", { hasText: "Report a problem" }).waitFor();
    assert.equal(await page.locator("input[name=network]").count(), 0, "the network is known");
    assert.equal(await page.locator("input[name=account]").count(), 0, "the account is known");
    await page.keyboard.press("Escape");
    assert.equal(await modal(page).count(), 0, "Escape closes the report form");

    await page.getByRole("button", { name: "Send log" }).click();
    await page.fill("input[name=email]", "ops@example.com");
    await page.fill("textarea[name=message]", "Radio stays silent");
    await page.getByRole("button", { name: "Send to Vocly" }).click();
    await modal(page).waitFor({ state: "detached" });
    assert.equal(receiver.requests.length, 1);
    const fields = new URLSearchParams(zlib.gunzipSync(receiver.requests[0].body).toString());
    assert.equal(fields.get("username"), "alice");
    assert.equal(fields.get("network"), "acmenet");
    assert.equal(fields.get("email"), "ops@example.com");
    assert.ok(fields.get("data").startsWith("Radio stays silent\r\n"));

    receiver.status = 500;
    await page.getByRole("button", { name: "Send log" }).click();
    await page.fill("textarea[name=message]", "Again");
    await page.getByRole("button", { name: "Send to Vocly" }).click();
    assert.ok(await eventually(() => scene.alerts.length === 1));
    assert.equal(scene.alerts[0],
      "error sending the log: received 500 Internal Server Error(500)");
    assert.equal(await modal(page).count(), 1, "the form stays open after a failure");
  }));

test("without account and network in the configuration the report form asks for them",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const bridge = await scene.bridge({});
    const page = await scene.page(bridge);
    await page.getByRole("button", { name: "Send log" }).click();
    await modal(page).getByText("VoclyWork network").waitFor();
    await modal(page).getByText("Vocly account").waitFor();
    await modal(page).getByRole("button", { name: "Close" }).click();
    assert.equal(await modal(page).count(), 0);
  }));

test("Restart restarts the bridge once", { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
  const bridge = await scene.bridge({});
  const page = await scene.page(bridge);
  assert.equal(bridge.starts(), 1);
  await page.getByRole("button", { name: "Restart" }).click();
  await bridge.waitStarts(2);
  await page.getByText("Bridge is ready for setup").waitFor();
  assert.deepEqual(scene.alerts, []);
}));

test("while the bridge is away the page retries every 5 s with the notice, then every second",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const bridge = await scene.bridge({});
    const page = await scene.newPage();
    const polls = [];
    const done = new Set();
    const isPoll = (r) => new URL(r.url()).pathname === "/status";
    page.on("request", (r) => { if (isPoll(r)) polls.push(r); });
    page.on("requestfinished", (r) => { if (isPoll(r)) done.add(r); });
    page.on("requestfailed", (r) => { if (isPoll(r)) done.add(r); });
    await page.clock.install();
    await page.goto(bridge.url);
    await page.getByText("Bridge is ready for setup").waitFor();
    const notice = page.locator("#notice");
    assert.equal(await notice.isVisible(), false);

    // The clock stands still from here on, and no poll is in flight when the bridge goes,
    // so the first failing poll is the timer's and its retry is counted from a known time.
    const allSettled = () => polls.every((r) => done.has(r));
    const settled = async (count) => {
      assert.ok(await eventually(() => polls.length === count && allSettled()),
        `expected ${count} status requests`);
    };
    // The page's time runs on while the target is chosen: a busy machine can overtake it.
    for (let margin = 200; ; margin *= 2) {
      try {
        await page.clock.pauseAt(await page.evaluate((ahead) => Date.now() + ahead, margin));
        break;
      } catch (err) {
        if (margin > 10000 || !String(err).includes("to the past"))
          throw err;
      }
    }
    assert.ok(await eventually(allSettled), "the last poll before the stop settles");
    await bridge.stop();

    // Step the page's time so the failure is handled within one step of where it stands.
    let shown = false;
    for (let step = 0; step < 15 && !shown; step++) {
      await page.clock.runFor(100);
      assert.ok(await eventually(allSettled), "a failing poll settles");
      shown = await eventually(() => notice.isVisible(), 300, 50);
    }
    assert.ok(shown, "the notice shows after the first failed poll");
    assert.equal((await notice.innerText()).replace(/\s+/g, " "), "Unable to connect " +
      "Connection error when trying to reach " + bridge.url + "status, will retry automatically.");
    let count = polls.length;
    await page.clock.runFor(4700);
    await page.waitForTimeout(300);
    assert.equal(polls.length, count, "no retry before 5 s");
    await page.clock.runFor(400);
    await settled(count + 1);

    await bridge.start();
    count = polls.length;
    await page.clock.runFor(5000);
    await notice.waitFor({ state: "hidden" });
    count = polls.length;
    await page.clock.runFor(1000);
    await settled(count + 1);
  }));

test("names from the configuration show as text, never as markup", { timeout: TEST_TIMEOUT },
  (t) => run(t, async (scene) => {
    const marked = "<img src=x onerror=\"window.planted=1\">";
    const bridge = await scene.bridge({
      links: [{ id: "L1", name: marked, connectors: [
        jpsConnector(marked, await freeUdpPort(), await freeUdpPort(), { id: "J1" }),
      ] }],
    });
    const page = await scene.page(bridge);
    await linkSection(page, marked).waitFor();
    await connectorRow(page, marked).waitFor();
    await linkSection(page, marked).getByRole("button", { name: "Rename link" }).click();
    assert.equal(await page.inputValue("input[name=link_name]"), marked);
    await modal(page).getByRole("button", { name: "Cancel" }).click();
    await linkSection(page, marked).getByRole("button", { name: "Delete link" }).click();
    await modal(page).locator("h2", { hasText: "Delete " + marked }).waitFor();
    assert.equal(await page.locator("main img[src=x], .modal img[src=x]").count(), 0);
    assert.equal(await page.evaluate(() => window.planted), undefined);
  }));

test("an unnamed connector is titled by its channel; a vanished one raises the alert",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const closedPort = await freeUdpPort();
    const bridge = await scene.bridge({
      links: [{ id: "L1", name: "Base", connectors: [
        voclyConnector("", "ws://127.0.0.1:" + closedPort + "/channel-api",
          { id: "V1", channel: "Harbour ops" }),
        jpsConnector("Gateway", await freeUdpPort(), await freeUdpPort(), { id: "J1" }),
      ] }],
    });
    const page = await scene.page(bridge);
    const row = connectorRow(page, "Harbour ops");
    await row.waitFor();

    // The file loses the connector behind the running bridge's back.
    const config = bridge.config();
    config.links[0].connectors = config.links[0].connectors.filter((c) => c.id !== "J1");
    fs.writeFileSync(bridge.path, JSON.stringify(config));
    const gateway = connectorRow(page, "Gateway");
    await gateway.hover();
    await gateway.getByRole("button", { name: "Edit connector" }).click();
    assert.ok(await eventually(() => scene.alerts.length === 1));
    assert.equal(scene.alerts[0], "Connector not found. Please restart Bridge.");
    assert.equal(await modal(page).count(), 0);
  }));

test("screenshots: desktop light and dark, and the narrow layout", { timeout: TEST_TIMEOUT },
  (t) => run(t, async (scene) => {
    const gw = await scene.gateway();
    const closedPort = await freeUdpPort();
    const bridge = await scene.bridge({
      links: [
        { id: "L1", name: "Harbour", connectors: [
          jpsConnector("Pier gateway", gw.gatewayPort, gw.localPort, { id: "J1" }),
          voclyConnector("Dispatch desk", "ws://127.0.0.1:" + closedPort + "/channel-api",
            { id: "V1" }),
        ] },
        { id: "L2", name: "Workshop", connectors: [
          jpsConnector("Bench radio", closedPort, await freeUdpPort(), { id: "J2" }),
        ] },
      ],
    });
    const page = await scene.page(bridge);
    await readyBadges(page, 1);
    await page.locator(".badge-error").first().waitFor({ timeout: 90000 });
    await page.getByText("Add another connector to begin communicating").waitFor();
    await screenshot(page, "desktop-light");
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await background(), "rgb(246, 247, 249)");

    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await background(), "rgb(21, 24, 29)");
    await screenshot(page, "desktop-dark");
    await page.emulateMedia({ colorScheme: "light" });

    await page.setViewportSize({ width: 440, height: 900 });
    const label = page.locator("#restart .label");
    assert.ok((await label.boundingBox()).width <= 1, "title bar buttons show icons only");
    const actions = page.locator(".link-actions").first();
    assert.ok(await eventually(async () =>
      await actions.evaluate((e) => getComputedStyle(e).opacity) === "1"),
    "link buttons show without hovering");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(overflow <= 440, "nothing overflows the narrow screen");
    await screenshot(page, "narrow-440");
  }));

test("the console's files load in full, under 600 KB on first load",
  { timeout: TEST_TIMEOUT }, (t) => run(t, async (scene) => {
    const bridge = await scene.bridge({});
    const page = await scene.newPage();
    const sizes = new Map();
    const failures = [];
    // Bodies are read while the page is open and all read before the sizes are added up; the
    // page's later status polls are not part of the first load.
    const bodies = [];
    const onResponse = (r) => {
      if (r.status() !== 200)
        failures.push(r.url() + " " + r.status());
      else
        bodies.push(r.body().then((body) => sizes.set(r.url(), body.length)));
    };
    page.on("response", onResponse);
    await page.route("**/*", (route) => route.continue());
    await page.goto(bridge.url, { waitUntil: "networkidle" });
    await page.getByText("Bridge is ready for setup").waitFor();
    await page.evaluate(() => document.fonts.ready);
    page.off("response", onResponse);
    await Promise.all(bodies);
    assert.deepEqual(failures, []);
    const urls = [...sizes.keys()].map((u) => new URL(u).pathname);
    assert.ok(urls.some((p) => p.endsWith(".woff2")), "fonts come as woff2");
    assert.ok(!urls.some((p) => p.endsWith(".woff")), "no woff where woff2 is supported");
    const total = [...sizes.values()].reduce((a, b) => a + b, 0);
    assert.ok(total < 600 * 1024, `first load is ${total} bytes`);

    for (const name of ["manifest.webmanifest", "favicon.ico", "favicon-32.png", "icon.svg",
      "apple-touch-icon.png", "icon-192.png", "icon-512.png", "js/jsrender.min.js",
      "js/jsonview.js", "css/Inter.var.woff2", "css/Hack-BoldItalic.woff",
      "css/BoardMarker.woff"]) {
      assert.equal((await bridge.api("GET", name)).status, 200, name);
    }
    const font = await fetch(bridge.url + "css/Inter-Thin.woff2?v=3.19");
    assert.equal(font.headers.get("content-type"), "font/woff2");
    const cert = await bridge.api("GET", "js/DigiCert Global Root G2.crt");
    assert.equal(JSON.parse(cert.text).error, "Not supported");
  }));
