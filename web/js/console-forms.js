// The console's forms: one modal at a time, rendered from the page's templates with two-way
// data binding. Errors of the API land inside the open form; a form closes with its close
// button, a click outside it, "Cancel", and (import and report forms) the Escape key.
(function (global, $) {
  "use strict";

  const Model = global.ConsoleModel;
  const Api = global.BridgeApi;
  const T = Model.TYPES;

  let current = null;

  // The edits after which the page asks the bridge to restart once more; the bridge restarts
  // by itself after every edit, so a refused or unanswered request changes nothing.
  function restartAfterEdit() {
    Api.restart().catch(() => {});
  }

  function close() {
    if (!current)
      return;
    const form = current;
    current = null;
    $.unlink(form.modal);
    form.overlay.remove();
    $(global.document).off("keydown.modal");
    if (form.returnFocus && global.document.contains(form.returnFocus))
      form.returnFocus.focus();
  }

  // Opens a form: the named template linked to data, with actions named by the buttons'
  // data-action attributes.
  function open(template, data, options) {
    close();
    const overlay = $('<div class="overlay"></div>');
    const modal = $('<div class="modal" role="dialog" aria-modal="true" aria-labelledby="modal-title"></div>');
    overlay.append(modal).appendTo("#modal-root");
    Object.assign(data, { error: data.error || "", busy: false });
    const form = {
      data: data,
      overlay: overlay,
      modal: modal,
      returnFocus: global.document.activeElement,
      setError(text) {
        $.observable(data).setProperty({ error: text, busy: false });
      },
      setBusy(busy) {
        $.observable(data).setProperty({ busy: busy, error: busy ? "" : data.error });
      },
    };
    current = form;
    $.templates[template].link(modal, data, options.helpers || {});

    overlay.on("mousedown", (e) => {
      if (e.target === overlay[0])
        close();
    });
    modal.on("click", "[data-action]", function (e) {
      const action = $(this).data("action");
      if (action === "close") {
        close();
      } else if (options.actions[action] && $(this).is("button")) {
        e.preventDefault();
        options.actions[action](form, this);
      }
    });
    modal.on("change", "[data-action]", function () {
      const action = $(this).data("action");
      if (options.actions[action])
        options.actions[action](form, this);
    });
    if (options.escape) {
      $(global.document).on("keydown.modal", (e) => {
        if (e.key === "Escape")
          close();
      });
    }
    modal.find("input, select, textarea").filter(":visible").first().trigger("focus");
    return form;
  }

  function run(form, promise, done) {
    form.setBusy(true);
    return promise.then((answer) => {
      if (current === form)
        done(answer);
    }, (err) => {
      if (current === form)
        form.setError(err.message);
    });
  }

  const devices = () => Api.devices().then((d) => ({
    playback: d.playbackDevices || [],
    capture: d.captureDevices || [],
  }));

  function usbHelpers(deviceLists) {
    return { devices: deviceLists };
  }

  function createLink() {
    const deviceLists = { playback: [], capture: [] };
    const gateway = Object.assign(Model.usbDefaults(), {
      remote_ip: "", remote_port: "", local_ip: "", local_port: "", is_full_duplex: "false",
    });
    const data = {
      title: "Create link",
      step: 1,
      name: "",
      vocly: { type: T.vocly },
      gateway: gateway,
    };
    $.observe(gateway, "type", (ev, change) => {
      if (change.value === T.jps)
        $.observable(gateway).setProperty("jitter_buffer_size", 10);
    });
    open("createLink", data, {
      helpers: usbHelpers(deviceLists),
      actions: {
        continue(form) {
          $.observable(data.vocly).setProperty("channel_api_url",
            Model.withEnterprisePrefix(data.vocly.channel_api_url));
          run(form, devices(), (lists) => {
            deviceLists.playback = lists.playback;
            deviceLists.capture = lists.capture;
            $.observable(data).setProperty({ step: 2, busy: false });
          });
        },
        back(form) {
          $.observable(data).setProperty({ step: 1, error: "" });
          form.setBusy(false);
        },
        done(form) {
          const link = {
            name: data.name,
            priority: T.vocly,
            connectors: [Model.cleanConnector(data.vocly), Model.cleanConnector(gateway)],
          };
          run(form, Api.appendLink(link), () => {
            close();
            restartAfterEdit();
          });
        },
        "import-file"(form, input) {
          const file = input.files && input.files[0];
          input.value = "";
          if (!file)
            return;
          form.setBusy(true);
          file.text().then((text) => importLegacy(form, text),
            (err) => form.setError(err.message));
        },
      },
    });
  }

  // Converts a legacy client file and opens its review form; failures stay in the form that
  // asked.
  function importLegacy(form, text) {
    let lists;
    run(form, devices().then((d) => {
      lists = d;
      return Api.convertLegacy(text);
    }).catch((err) => {
      throw new Error(Model.errorSentence(err.message));
    }), (reply) => reviewImport(reply.link || { name: "", connectors: [] }, lists));
  }

  function reviewImport(link, lists) {
    let firstVocly = true;
    const connectors = (link.connectors || []).map((c) => {
      const view = Model.forEditing(c);
      if (c.type === T.vocly) {
        Object.assign(view, {
          voclyWork: firstVocly,
          network: Model.networkShown(c.channel_api_url),
          token: c.token || "",
        });
        firstVocly = false;
      }
      return view;
    });
    const data = { title: "Import new link", link: Object.assign({}, link, { connectors }) };
    open("importLink", data, {
      escape: true,
      helpers: usbHelpers(lists),
      actions: {
        import(form) {
          const out = Object.assign({}, data.link, {
            connectors: data.link.connectors.map((view) => {
              const c = Object.assign({}, view);
              if (c.type === T.vocly) {
                if (c.voclyWork) {
                  c.channel_api_url = Model.networkStored(c.network);
                  delete c.token;
                } else {
                  c.channel_api_url = Model.publicChannelApiUrl();
                }
                delete c.voclyWork;
                delete c.network;
              }
              return Model.cleanConnector(c);
            }),
          });
          run(form, Api.appendLink(out).catch((err) => {
            throw new Error(Model.errorSentence(err.message));
          }), () => {
            close();
            restartAfterEdit();
          });
        },
      },
    });
  }

  function renameLink(link) {
    const data = { title: "Rename Link", name: link.name };
    open("renameLink", data, {
      actions: {
        rename(form) {
          run(form, Api.renameLink(link.id, data.name), close);
        },
      },
    });
  }

  function names(list) {
    if (list.length <= 1)
      return list.join("");
    return list.slice(0, -1).join(", ") + " and " + list[list.length - 1];
  }

  function deleteLink(link) {
    const data = {
      title: "Delete " + (link.name || "Link"),
      question: "Are you sure you want to delete this link? Individuals communicating between " +
        names(link.connectors.map((c) => c.title)) + " will be cut off.",
    };
    open("confirm", data, {
      actions: {
        confirm(form) {
          run(form, Api.deleteLink(link.id), close);
        },
      },
    });
  }

  function connectorForm(linkId, connector, adding, lists, connectorId) {
    const data = {
      title: adding ? "Add connector" : "Edit connector",
      adding: adding,
      connector: connector,
    };
    open("connector", data, {
      helpers: usbHelpers(lists),
      actions: {
        "change-type"(form, select) {
          connectorForm(linkId, Model.addConnectorDefaults($(select).val()), true, lists);
        },
        save(form) {
          const c = Object.assign({}, data.connector);
          if (c.type === T.vocly)
            c.channel_api_url = Model.withEnterprisePrefix(c.channel_api_url);
          const request = adding ? Api.addConnector(linkId, Model.cleanConnector(c))
            : Api.updateConnector(linkId, connectorId, Model.cleanConnector(c));
          run(form, request, () => {
            close();
            restartAfterEdit();
          });
        },
      },
    });
  }

  function addConnector(link) {
    devices().then((lists) => connectorForm(link.id, Model.addConnectorDefaults(T.vocly), true,
      lists), (err) => global.alert(err.message));
  }

  function editConnector(linkId, connectorId) {
    Api.connector(linkId, connectorId).then((answer) => {
      if (!answer.connector)
        throw new Error("no connector");
      return devices().catch(() => ({ playback: [], capture: [] })).then((lists) => {
        const c = Model.forEditing(answer.connector);
        if (c.type === T.vocly)
          c.channel_api_url = Model.withEnterprisePrefix(c.channel_api_url);
        connectorForm(linkId, c, false, lists, connectorId);
      });
    }).catch(() => global.alert("Connector not found. Please restart Bridge."));
  }

  function deleteConnector(linkId, connectorId) {
    const data = { title: "Delete connector", question: "Are you sure you want to delete this connector?" };
    open("confirm", data, {
      actions: {
        confirm(form) {
          run(form, Api.deleteConnector(linkId, connectorId), () => {
            close();
            restartAfterEdit();
          });
        },
      },
    });
  }

  function report() {
    Api.reportDefaults().then((defaults) => {
      const data = {
        title: "Report a problem",
        askNetwork: !defaults.network,
        askAccount: !defaults.account,
        form: {
          account: defaults.account || "",
          network: defaults.network || "",
          email: defaults.email || "",
          message: defaults.message || "",
        },
      };
      open("report", data, {
        escape: true,
        actions: {
          send(form) {
            form.setBusy(true);
            Api.sendReport(data.form).then((reply) => {
              form.setBusy(false);
              if (reply.status === "ok")
                close();
              else
                global.alert(reply.error || "The report was not sent.");
            }, (err) => {
              form.setBusy(false);
              global.alert(err.message);
            });
          },
        },
      });
    }, (err) => global.alert(err.message));
  }

  global.ConsoleForms = Object.freeze({
    createLink, renameLink, deleteLink, addConnector, editConnector, deleteConnector, report,
  });
})(window, jQuery);
