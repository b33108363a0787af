// The bridge's REST API as the console calls it. Requests go to the page's own origin; a page
// opened from a local file talks to the bridge on the loopback address. The bridge refuses
// writes from any other origin (a local file's origin is "null"), so such a page can show the
// status but its edits come back refused.
(function (global, $) {
  "use strict";

  const base = global.location.protocol === "file:" ? "http://127.0.0.1:8810/" : "";

  function url(path) {
    return base + path.replace(/^\//, "");
  }

  // A failed request's text for the open form: the bridge's own words when it gave any (a
  // plain-text answer, or a JSON reply's "error"), else the browser's status text.
  function failureText(xhr) {
    const body = (xhr.responseText || "").trim();
    if (body.startsWith("{")) {
      try {
        const error = JSON.parse(body).error;
        if (error)
          return error;
      } catch (e) {
        // Not JSON after all: the status text below says enough.
      }
    } else if (body && !body.startsWith("<")) {
      return body;
    }
    return xhr.statusText && xhr.statusText !== "error" ? xhr.statusText
      : "The bridge did not answer";
  }

  // Every write declares a JSON body (an empty object where the route reads none), as the
  // bridge asks of state-changing requests.
  // Resolves with the parsed JSON answer, rejects with an Error whose message is the text to
  // show.
  function call(method, path, body, options) {
    const settings = Object.assign({
      url: url(path),
      method: method,
      dataType: "json",
      cache: false,
    }, options || {});
    if (body !== undefined) {
      settings.contentType = "application/json";
      settings.data = typeof body === "string" ? body : JSON.stringify(body);
      settings.processData = false;
    }
    return new Promise((resolve, reject) => {
      $.ajax(settings)
        .done((answer) => resolve(answer === undefined || answer === null ? {} : answer))
        .fail((xhr) => reject(new Error(failureText(xhr))));
    });
  }

  // An edit answered with a Reply: its "error" becomes a rejection.
  function edit(method, path, body) {
    return call(method, path, body).then((reply) => {
      if (reply && reply.error)
        throw new Error(reply.error);
      return reply;
    });
  }

  const linkPath = (linkId) => "links/" + encodeURIComponent(linkId);
  const connectorPath = (linkId, connectorId) =>
    linkPath(linkId) + "/connectors/" + encodeURIComponent(connectorId);

  global.BridgeApi = Object.freeze({
    statusUrl: () => new URL(url("status"), global.location.href).href,
    status: () => call("GET", "status", undefined, { timeout: 10000 }),
    devices: () => call("GET", "devices"),
    reportDefaults: () => call("GET", "config"),
    restart: () => call("PUT", "restart", {}),
    appendLink: (link) => edit("POST", "config/link", link),
    convertLegacy: (text) => edit("POST", "config/legacy", text),
    sendReport: (form) => call("POST", "reports", form),
    connector: (linkId, connectorId) => call("GET", connectorPath(linkId, connectorId)),
    addConnector: (linkId, connector) => edit("POST", linkPath(linkId) + "/connectors/", connector),
    updateConnector: (linkId, connectorId, connector) =>
      edit("PUT", connectorPath(linkId, connectorId), connector),
    deleteConnector: (linkId, connectorId) =>
      edit("DELETE", connectorPath(linkId, connectorId), {}),
    renameLink: (linkId, name) => edit("PUT", linkPath(linkId), { name: name }),
    deleteLink: (linkId) => edit("DELETE", linkPath(linkId), {}),
  });
})(window, jQuery);
