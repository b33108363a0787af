// The console's model functions (web/js/console-model.js) under Node, with the build settings
// the page gets from js/settings.js.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const SOURCE_DIR = process.env.REZ_SOURCE_DIR || path.join(import.meta.dirname, "..", "..");

function loadModel() {
  const sandbox = {
    BRIDGE_SETTINGS: {
      supportUrl: "https://support.example/",
      enterpriseChannelApiHost: "enterprise.example",
      publicChannelApiHost: "public.example",
      networkDomainSuffixes: [".voclywork.net", ".vocly.net"],
    },
  };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(SOURCE_DIR, "web", "js", "console-model.js"), "utf8"),
    sandbox);
  return sandbox.ConsoleModel;
}

const M = loadModel();
const PREFIX = "wss://enterprise.example/ws/";

test("uptime leaves out leading zero units", () => {
  for (const [seconds, text] of [
    [0, "0s"], [59, "59s"], [60, "1m 0s"], [90, "1m 30s"], [3600, "1h 0m 0s"],
    [86400, "1d 0h 0m 0s"], [2 * 86400 + 7 * 3600 + 33 * 60 + 20, "2d 7h 33m 20s"],
    [-5, "0s"], [12.9, "12s"],
  ])
    assert.equal(M.formatUptime(seconds), text, String(seconds));
});

test("a row's badge: ready, error when a code is set, else waiting", () => {
  const row = (status) => M.connectorView("L", Object.assign({ id: "C", type: "jps-roip",
    name: "", last_error: { code: 0, description: "", time: "" } }, status));
  assert.equal(row({ ready: true, last_error: { code: 2004 } }).badge, "ready");
  assert.equal(row({ ready: false, last_error: { code: 2004 } }).badge, "error");
  assert.equal(row({ ready: false }).badge, "waiting");
  const sending = row({ ready: true, sending: true, receiving: false, uptime: 61 });
  assert.equal(sending.receivingBadge, true);
  assert.equal(sending.broadcastingBadge, false);
  assert.equal(sending.uptimeText, "1m 1s");
  assert.equal(row({ ready: false, uptime: 61 }).uptimeText, "");
  assert.deepEqual(JSON.parse(JSON.stringify(row({ custom_content: [
    { id: "vox", name: "max audio level", value: "-31 dB" }] }).custom)),
  [{ name: "max audio level", value: "-31 dB" }]);
});

test("a row's title: name, else recording device, else channel, else type", () => {
  const status = { name: "", type: "vocly-usb-gateway" };
  assert.equal(M.connectorTitle({ name: "Radio", type: "x" }, { recording_device: "Mic" }), "Radio");
  assert.equal(M.connectorTitle(status, { recording_device: "Mic", channel: "Ch" }), "Mic");
  assert.equal(M.connectorTitle(status, { recording_device: "", channel: "Ch" }), "Ch");
  assert.equal(M.connectorTitle(status, undefined), "vocly-usb-gateway");
});

test("the page keeps its rows while links and connectors stay the same", () => {
  const links = [{ id: "L", name: "A", connectors: [{ id: "C", type: "t", name: "n", uptime: 1 }] }];
  const later = [{ id: "L", name: "A", connectors: [{ id: "C", type: "t", name: "n", uptime: 2 }] }];
  assert.equal(M.structureKey(links), M.structureKey(later));
  assert.notEqual(M.structureKey(links), M.structureKey([{ id: "L", name: "B", connectors: [] }]));
  assert.notEqual(M.structureKey([]), M.structureKey(links));
});

test("a network name goes behind the enterprise prefix; URLs and empty fields stay", () => {
  assert.equal(M.withEnterprisePrefix("acme"), PREFIX + "acme");
  assert.equal(M.withEnterprisePrefix(PREFIX + "acme"), PREFIX + "acme");
  assert.equal(M.withEnterprisePrefix("ws://127.0.0.1:9/x"), "ws://127.0.0.1:9/x");
  assert.equal(M.withEnterprisePrefix(""), "");
  assert.equal(M.publicChannelApiUrl(), "wss://public.example/ws");
});

test("import form: network shown from a stored URL and stored from what is typed", () => {
  for (const [stored, shown] of [
    ["wss://enterprise.example/ws/AcmeNet", "acmenet"],
    ["ws://host/ws/Net", "net"],
    ["wss://enterprise.example/ws/", ""],
    ["plain", "plain"],
    ["", ""],
  ])
    assert.equal(M.networkShown(stored), shown, stored);
  for (const [typed, stored] of [
    ["Acme", PREFIX + "acme"],
    [" Acme Harbour.VoclyWork.net ", PREFIX + "acmeharbour"],
    ["acme.vocly.net", PREFIX + "acme"],
    ["   ", ""],
    ["wss://elsewhere/ws/x", "wss://elsewhere/ws/x"],
  ])
    assert.equal(M.networkStored(typed), stored, typed);
});

test("cleaning keeps a connector's own members, typed as the bridge wants them", () => {
  const everything = Object.assign(M.usbDefaults(), M.jpsDefaults(), M.voclyDefaults(), {
    remote_port: "1221", local_port: "1300", jitter_buffer_size: "4", is_full_duplex: "true",
    activation_db: "-30", tx_serial_port: "true", name: "x", id: "C1",
  });
  const usbKeys = ["playback_device", "recording_device", "tx_serial_port", "rx_serial_port",
    "tx_line", "tx_active_high", "rx_line", "rx_active_high", "activation_db",
    "deactivation_db", "trigger_time", "relaxation_time", "pause_time", "wake_up_time"];

  const jps = M.cleanConnector(Object.assign({}, everything, { type: "jps-roip" }));
  for (const key of usbKeys)
    assert.ok(!(key in jps), key);
  assert.equal(jps.remote_port, 1221);
  assert.equal(jps.local_port, 1300);
  assert.equal(jps.jitter_buffer_size, 4);
  assert.equal(jps.is_full_duplex, true);
  assert.equal(jps.id, "C1");

  const usb = M.cleanConnector(Object.assign({}, everything, { type: "vocly-usb-gateway" }));
  for (const key of ["is_full_duplex", "jitter_buffer_size", "local_ip", "local_port",
    "remote_ip", "remote_port"])
    assert.ok(!(key in usb), key);
  assert.equal(usb.tx_serial_port, true);
  assert.equal(usb.rx_serial_port, false);
  assert.equal(usb.tx_active_high, true);
  assert.equal(usb.activation_db, -30);
  assert.equal(usb.pause_time, 1000);

  const vocly = M.cleanConnector(Object.assign({}, everything, { type: "vocly-channel-api" }));
  for (const key of usbKeys)
    assert.ok(!(key in vocly), key);
  assert.equal(vocly.remote_port, "1221", "other members pass unchanged");
});

test("forms hold a gateway's booleans as texts", () => {
  const c = M.forEditing({ type: "vocly-usb-gateway", tx_serial_port: true, rx_active_high: false,
    activation_db: -3 });
  assert.equal(c.tx_serial_port, "true");
  assert.equal(c.rx_active_high, "false");
  assert.equal(c.activation_db, -3);
});

test("add-connector presets per type", () => {
  assert.equal(M.addConnectorDefaults("jps-roip").jitter_buffer_size, 10);
  const usb = M.addConnectorDefaults("vocly-usb-gateway");
  assert.deepEqual([usb.tx_line, usb.tx_active_high, usb.rx_line, usb.rx_active_high,
    usb.activation_db, usb.deactivation_db, usb.trigger_time, usb.relaxation_time,
    usb.pause_time], ["RTS", "true", "CTS", "true", -36, -38, 200, 700, 0]);
  assert.ok(!("wake_up_time" in usb));
  assert.equal(M.addConnectorDefaults("vocly-channel-api").type, "vocly-channel-api");
});

test("VOX warnings", () => {
  const w = (a, d, t = 200, r = 700) => M.voxWarnings({ activation_db: a, deactivation_db: d,
    trigger_time: t, relaxation_time: r });
  assert.deepEqual({ ...w(-36, -38) }, { levelRange: false, thresholdOrder: false,
    negativeTime: false });
  assert.equal(w(-36, -36).thresholdOrder, true);
  assert.equal(w("-36", "-4").thresholdOrder, true, "compared as numbers");
  assert.equal(w(-81, -90).levelRange, true);
  assert.equal(w(1, -3).levelRange, true);
  assert.equal(w("", -3).levelRange, true);
  assert.equal(w(-36, -38, -1).negativeTime, true);
  assert.equal(w(-36, -38, 0, 0).negativeTime, false);
});

test("an error reply becomes a sentence", () => {
  assert.equal(M.errorSentence("unable to parse json: x"), "Unable to parse json: x.");
  assert.equal(M.errorSentence("Done."), "Done.");
  assert.equal(M.errorSentence(""), "");
});
