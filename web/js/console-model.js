// What the console shows and sends, as plain functions of the bridge's data: status rows,
// form defaults, the network field conversion and the cleaning of a connector before it is
// sent. No DOM here, so these run the same in the page and in the unit tests.
(function (global) {
  "use strict";

  const TYPES = Object.freeze({
    vocly: "vocly-channel-api",
    usb: "vocly-usb-gateway",
    jps: "jps-roip",
  });

  const USB_KEYS = [
    "playback_device", "recording_device", "tx_serial_port", "rx_serial_port", "tx_line",
    "tx_active_high", "rx_line", "rx_active_high", "activation_db", "deactivation_db",
    "trigger_time", "relaxation_time", "pause_time", "wake_up_time",
  ];
  const JPS_ONLY_KEYS = ["is_full_duplex", "jitter_buffer_size", "local_ip", "local_port",
    "remote_ip", "remote_port"];
  const USB_BOOLEANS = ["tx_serial_port", "rx_serial_port", "tx_active_high", "rx_active_high"];
  const VOX_NUMBERS = ["activation_db", "deactivation_db", "trigger_time", "relaxation_time",
    "pause_time", "wake_up_time"];

  function settings() {
    return global.BRIDGE_SETTINGS || {
      supportUrl: "", enterpriseChannelApiHost: "", publicChannelApiHost: "",
      networkDomainSuffixes: [],
    };
  }

  // "2d 7h 33m 20s", "1m 30s", "0s": units before the first non-zero one are left out.
  function formatUptime(seconds) {
    let rest = Math.max(0, Math.floor(Number(seconds) || 0));
    const units = [["d", 86400], ["h", 3600], ["m", 60], ["s", 1]];
    const parts = [];
    for (const [suffix, size] of units) {
      const amount = Math.floor(rest / size);
      rest -= amount * size;
      if (amount > 0 || parts.length > 0 || suffix === "s")
        parts.push(amount + suffix);
    }
    return parts.join(" ");
  }

  // The connector's title: its name, else its recording device, else its channel, else its
  // type. The status rows carry only the name; config (when known) fills in the others.
  function connectorTitle(status, config) {
    const c = config || {};
    return status.name || c.recording_device || c.channel || status.type || "";
  }

  function badgeOf(status) {
    if (status.ready)
      return "ready";
    if (status.last_error && status.last_error.code !== 0)
      return "error";
    return "waiting";
  }

  // One connector row as the page binds it.
  function connectorView(linkId, status, config) {
    const error = status.last_error || { code: 0, description: "", time: "" };
    return {
      linkId: linkId,
      id: status.id,
      type: status.type,
      name: status.name,
      title: connectorTitle(status, config),
      badge: badgeOf(status),
      uptimeText: status.ready ? formatUptime(status.uptime) : "",
      receivingBadge: Boolean(status.sending),
      broadcastingBadge: Boolean(status.receiving),
      custom: (status.custom_content || []).map((row) => ({ name: row.name, value: row.value })),
      hasError: error.code !== 0,
      errorCode: error.code,
      errorDescription: error.description,
      errorTime: error.time,
    };
  }

  // Two statuses with the same key have the same links and connectors in the same places, so
  // the rows already on the page can take the new values in place.
  function structureKey(links) {
    return JSON.stringify((links || []).map((link) => [link.id, link.name,
      (link.connectors || []).map((c) => [c.id, c.type, c.name])]));
  }

  function enterprisePrefix() {
    return "wss://" + settings().enterpriseChannelApiHost + "/ws/";
  }

  // The public network's Channel API, for a connector that logs on with a token.
  function publicChannelApiUrl() {
    return "wss://" + settings().publicChannelApiHost + "/ws";
  }

  function isWebSocketUrl(text) {
    return /^wss?:\/\//i.test(String(text || "").trim());
  }

  // A network name typed in a form goes behind the enterprise prefix; a value that already
  // starts with it, a WebSocket URL of another service and an empty field stay as they are.
  function withEnterprisePrefix(value) {
    const text = String(value || "").trim();
    if (text === "" || text.startsWith(enterprisePrefix()) || isWebSocketUrl(text))
      return text;
    return enterprisePrefix() + text;
  }

  // Import form: how a stored Channel API address is shown for editing.
  function networkShown(storedUrl) {
    const text = String(storedUrl || "");
    if (!isWebSocketUrl(text))
      return text;
    return text.substring(text.lastIndexOf("/") + 1).toLowerCase();
  }

  // Import form: what an entered network field is stored as.
  function networkStored(entered) {
    const text = String(entered || "");
    if (isWebSocketUrl(text))
      return text.trim();
    let name = text.toLowerCase();
    for (const suffix of settings().networkDomainSuffixes) {
      if (suffix)
        name = name.split(suffix.toLowerCase()).join("");
    }
    name = name.replace(/\s+/g, "");
    return name === "" ? "" : enterprisePrefix() + name;
  }

  function asBool(value) {
    return value === true || value === "true";
  }

  function asNumber(value) {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }

  // The connector as the bridge takes it: only the members of its type, typed as JSON wants.
  function cleanConnector(connector) {
    const c = Object.assign({}, connector);
    if (c.type === TYPES.jps) {
      USB_KEYS.forEach((key) => delete c[key]);
      for (const key of ["local_port", "remote_port", "jitter_buffer_size"]) {
        if (key in c)
          c[key] = asNumber(c[key]);
      }
      c.is_full_duplex = asBool(c.is_full_duplex);
    } else if (c.type === TYPES.usb) {
      JPS_ONLY_KEYS.forEach((key) => delete c[key]);
      USB_BOOLEANS.forEach((key) => { c[key] = asBool(c[key]); });
      VOX_NUMBERS.forEach((key) => { c[key] = asNumber(c[key]); });
    } else if (c.type === TYPES.vocly) {
      USB_KEYS.forEach((key) => delete c[key]);
    }
    return c;
  }

  // Booleans of a gateway connector become the texts the forms' choices hold.
  function forEditing(connector) {
    const c = Object.assign({}, connector);
    for (const key of USB_BOOLEANS.concat(["is_full_duplex"])) {
      if (typeof c[key] === "boolean")
        c[key] = String(c[key]);
    }
    return c;
  }

  function usbDefaults() {
    return {
      type: TYPES.usb, name: "", playback_device: "", recording_device: "", serial_port: "",
      tx_serial_port: "false", rx_serial_port: "false", tx_line: "rts", tx_active_high: "true",
      rx_line: "", rx_active_high: "false", activation_db: -36, deactivation_db: -38,
      trigger_time: 200, relaxation_time: 700, pause_time: 1000, wake_up_time: 0,
    };
  }

  function jpsDefaults() {
    return {
      type: TYPES.jps, name: "", remote_ip: "", remote_port: 1221, local_ip: "",
      local_port: 1222, jitter_buffer_size: 10, is_full_duplex: "false",
    };
  }

  function voclyDefaults() {
    return { type: TYPES.vocly, name: "", channel: "", username: "", password: "",
      channel_api_url: "" };
  }

  // The add-connector form's presets for each type.
  function addConnectorDefaults(type) {
    if (type === TYPES.jps)
      return jpsDefaults();
    if (type === TYPES.usb) {
      const c = usbDefaults();
      Object.assign(c, { tx_line: "RTS", tx_active_high: "true", rx_line: "CTS",
        rx_active_high: "true", pause_time: 0 });
      delete c.wake_up_time;
      return c;
    }
    return voclyDefaults();
  }

  // "unable to parse json: x" -> "Unable to parse json: x."
  function errorSentence(text) {
    const s = String(text || "").trim();
    if (s === "")
      return s;
    const first = s.charAt(0).toUpperCase() + s.slice(1);
    return /[.!?]$/.test(first) ? first : first + ".";
  }

  // The VOX rows' warnings: a level outside -80..0 dB, a deactivation threshold that is not
  // below the activation threshold, a negative time.
  function voxWarnings(c) {
    const blank = (v) => String(v === undefined || v === null ? "" : v).trim() === "";
    const level = (v) => !blank(v) && asNumber(v) >= -80 && asNumber(v) <= 0;
    return {
      levelRange: !level(c.activation_db) || !level(c.deactivation_db),
      thresholdOrder: asNumber(c.deactivation_db) >= asNumber(c.activation_db),
      negativeTime: asNumber(c.trigger_time) < 0 || asNumber(c.relaxation_time) < 0,
    };
  }

  global.ConsoleModel = Object.freeze({
    TYPES, formatUptime, connectorTitle, connectorView, structureKey, enterprisePrefix,
    publicChannelApiUrl,
    withEnterprisePrefix, networkShown, networkStored, cleanConnector, forEditing,
    usbDefaults, jpsDefaults, voclyDefaults, addConnectorDefaults, errorSentence, voxWarnings,
    asNumber,
  });
})(typeof window !== "undefined" ? window : globalThis);
