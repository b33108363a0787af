// A JsViews tag that shows any JSON value as a nested, collapsible list: {^{jsonview data/}}.
// The console's pages do not load it; it is there for looking into the bridge's answers from
// the browser's developer tools, e.g. $.getScript("js/jsonview.js").
(function ($) {
  "use strict";

  function node(value) {
    if (value === null || typeof value !== "object")
      return $("<span>").addClass("json-" + (value === null ? "null" : typeof value))
        .text(JSON.stringify(value));
    const entries = Array.isArray(value) ? value.map((v, i) => [i, v]) : Object.entries(value);
    const list = $("<ul>").addClass("json-members");
    for (const [key, member] of entries)
      list.append($("<li>").append($("<span>").addClass("json-key").text(key + ": "), node(member)));
    const open = Array.isArray(value) ? "[" : "{";
    const close = Array.isArray(value) ? "]" : "}";
    const toggle = $("<button type='button'>").addClass("json-toggle").text(open + entries.length + close)
      .on("click", () => list.toggle());
    return $("<span>").append(toggle, list);
  }

  $.views.tags("jsonview", {
    render: function () {
      return "<span class='jsonview'></span>";
    },
    onAfterLink: function (tagCtx) {
      this.contents(".jsonview").empty().append(node(tagCtx.args[0]));
    },
  });
})(jQuery);
