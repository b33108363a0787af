// Start-up of the console: templates and converters, the status poll (every second, every five
// seconds while the bridge does not answer) and the title bar's and links' buttons.
(function (global, $) {
  "use strict";

  const Model = global.ConsoleModel;
  const Api = global.BridgeApi;
  const Forms = global.ConsoleForms;

  const POLL_MS = 1000;
  const RETRY_MS = 5000;

  const TYPE_NAMES = {
    "vocly-channel-api": "Vocly Work Channel",
    "jps-roip": "JPS Gateway",
    "vocly-usb-gateway": "USB Gateway",
  };
  const BADGE_TITLES = { ready: "Ready", error: "Error", waiting: "Waiting" };

  const state = { loaded: false, links: [], hasLinks: false };
  let shownStructure = null;
  // Connector settings fetched for rows without a name (their title comes from the settings).
  const settingsCache = new Map();

  function registerTemplates() {
    $.views.converters({
      isTrue: (value) => value === true || value === "true",
      boolText: (checked) => String(Boolean(checked)),
      toNumber: (value) => Model.asNumber(value),
    });
    $.views.helpers({
      badgeTitle: (badge) => BADGE_TITLES[badge] || "",
      typeName: (type) => TYPE_NAMES[type] || type,
      bufferSizes: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
      // A device list with the stored choice kept even when the device is not present now.
      choices: (list, value) => {
        const out = [""].concat(list || []);
        if (value && out.indexOf(value) < 0)
          out.push(value);
        return out;
      },
      warn: (activation, deactivation, trigger, relaxation) => Model.voxWarnings({
        activation_db: activation, deactivation_db: deactivation, trigger_time: trigger,
        relaxation_time: relaxation,
      }),
    });
    $.templates({
      links: "#links-tmpl",
      modalHead: "#modal-head-tmpl",
      formError: "#form-error-tmpl",
      voclyFields: "#vocly-fields-tmpl",
      jpsFields: "#jps-fields-tmpl",
      usbFields: "#usb-fields-tmpl",
      createLink: "#create-link-tmpl",
      importLink: "#import-link-tmpl",
      renameLink: "#rename-link-tmpl",
      confirm: "#confirm-tmpl",
      connector: "#connector-tmpl",
      report: "#report-tmpl",
    });
  }

  function linkViews(links) {
    return links.map((link) => ({
      id: link.id,
      name: link.name,
      connectors: (link.connectors || []).map((c) =>
        Model.connectorView(link.id, c, settingsCache.get(link.id + "/" + c.id))),
    }));
  }

  // Rows without a name take their title from their settings, read once per connector.
  function fetchTitles(views) {
    for (const link of views) {
      for (const row of link.connectors) {
        const key = link.id + "/" + row.id;
        if (row.name || settingsCache.has(key))
          continue;
        settingsCache.set(key, null);
        Api.connector(link.id, row.id).then((answer) => {
          settingsCache.set(key, answer.connector);
          $.observable(row).setProperty("title",
            Model.connectorTitle({ name: row.name, type: row.type }, answer.connector));
        }, () => settingsCache.delete(key));
      }
    }
  }

  function render(status) {
    $("#version").text(status.app_version || "");
    const links = status.links || [];
    const structure = Model.structureKey(links);
    const views = linkViews(links);
    if (structure !== shownStructure || !state.loaded) {
      shownStructure = structure;
      settingsCache.clear();
      $.observable(state).setProperty({ loaded: true, links: views, hasLinks: views.length > 0 });
      fetchTitles(state.links);
      return;
    }
    // Same links and connectors: only the changed values of each row are updated.
    views.forEach((link, i) => {
      link.connectors.forEach((row, j) => {
        const shown = state.links[i].connectors[j];
        const changed = {};
        for (const key of Object.keys(row)) {
          if (key !== "title" && JSON.stringify(shown[key]) !== JSON.stringify(row[key]))
            changed[key] = row[key];
        }
        if (Object.keys(changed).length > 0)
          $.observable(shown).setProperty(changed);
      });
    });
  }

  function showNotice(visible) {
    $("#notice").prop("hidden", !visible);
    $("body").toggleClass("disconnected", visible);
  }

  function poll() {
    Api.status().then((status) => {
      showNotice(false);
      render(status);
      global.setTimeout(poll, POLL_MS);
    }, () => {
      showNotice(true);
      global.setTimeout(poll, RETRY_MS);
    });
  }

  function restart() {
    const fail = (text) => global.alert("Error, when trying to restart the bridge: " + text);
    Api.restart().then((reply) => {
      if (reply.status !== "ok")
        fail(reply.error || "");
    }, (err) => fail(err.message));
  }

  function findLink(element) {
    const id = $(element).closest("[data-link-id]").attr("data-link-id");
    return state.links.find((link) => link.id === id);
  }

  function bindButtons() {
    $("#restart").on("click", restart);
    $("#send-log").on("click", Forms.report);
    $("#links").on("click", "[data-action]", function () {
      const action = $(this).data("action");
      const link = findLink(this);
      const connectorId = $(this).closest("[data-connector-id]").attr("data-connector-id");
      switch (action) {
        case "create-link": Forms.createLink(); break;
        case "rename-link": Forms.renameLink(link); break;
        case "delete-link": Forms.deleteLink(link); break;
        case "add-connector": Forms.addConnector(link); break;
        case "edit-connector": Forms.editConnector(link.id, connectorId); break;
        case "delete-connector": Forms.deleteConnector(link.id, connectorId); break;
      }
    });
  }

  $(function () {
    registerTemplates();
    $("#notice-address").text(Api.statusUrl());
    const support = (global.BRIDGE_SETTINGS || {}).supportUrl;
    if (support)
      $("#support-link").attr("href", support);
    $.templates.links.link("#links", state);
    bindButtons();
    poll();
  });
})(window, jQuery);
