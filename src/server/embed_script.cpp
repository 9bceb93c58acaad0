// The banner script a site includes from a status page's embed.js. It
// reads the page's feed beside it and, while incidents are open, draws a
// bar in a closed shadow root, inserting every feed text as text.
#include "server/badge.h"

namespace vn::server::internal {

// The script does nothing unless it is the current script and its path ends in embed.js. The feed
// URL swaps that name for embed.json and drops the query and fragment, and it is fetched without
// credentials or referrer. A non-OK reply, bad JSON, a network failure or an empty incident list
// draws nothing. The bar's colour follows the highest-ranked impact: degraded plus partial gives
// rank 3, partial's colour. Unknown impacts fall back to major's colour. Incident links resolve
// against the reply URL and are kept only for http or https. The bar goes before the script tag,
// else at the top of the body, else after DOMContentLoaded.
const std::string_view kStatusEmbedScript = R"JS((function () {
  "use strict";
  var script = document.currentScript;
  if (!script || !script.src || typeof fetch !== "function" || typeof URL !== "function") return;
  var src;
  try { src = new URL(script.src, document.baseURI); } catch (e) { return; }
  if (!/\/embed\.js$/.test(src.pathname)) return;
  var dark = script.getAttribute("data-theme") === "dark";
  var feed = new URL(src.href);
  feed.pathname = feed.pathname.replace(/embed\.js$/, "embed.json");
  feed.search = "";
  feed.hash = "";
  var colours = { maintenance: "#3c8ce7", degraded: "#d4a72c", partial: "#e0823d", major: "#cf222e" };
  var ranks = { maintenance: 1, degraded: 2, partial: 3, major: 4 };
  fetch(feed.href, { credentials: "omit", referrerPolicy: "no-referrer", mode: "cors" })
    .then(function (res) {
      if (!res.ok) return null;
      var base = res.url || feed.href;
      return res.json().then(function (data) { return { data: data, base: base }; }, function () { return null; });
    }, function () { return null; })
    .then(function (got) {
      if (!got || !got.data || !Array.isArray(got.data.incidents) || got.data.incidents.length === 0) return;
      draw(got.data.incidents, got.base);
    })
    .catch(function () {});

  function draw(incidents, base) {
    var worst = null, rank = 0;
    for (var i = 0; i < incidents.length; i++) {
      var r = ranks[incidents[i] && incidents[i].impact] || 0;
      if (r > rank) { rank = r; worst = incidents[i].impact; }
    }
    var colour = colours[worst] || colours.major;
    var host = document.createElement("div");
    host.setAttribute("data-vigilnest-status", "");
    var root = host.attachShadow({ mode: "closed" });
    var style = document.createElement("style");
    style.textContent =
      ".bar{font:14px/1.4 system-ui,-apple-system,'Segoe UI',sans-serif;padding:.6rem 1rem;display:flex;" +
      "flex-direction:column;gap:.25rem;" +
      (dark ? "background:#161a20;color:#e6e8eb;border-left:4px solid " + colour + ";"
            : "background:" + colour + ";color:#fff;") +
      "}.bar a{color:inherit;font-weight:700}.stage{opacity:.85}";
    root.appendChild(style);
    var bar = document.createElement("div");
    bar.className = "bar";
    bar.setAttribute("role", "status");
    for (var j = 0; j < incidents.length; j++) {
      var inc = incidents[j] || {};
      var line = document.createElement("div");
      var title = String(inc.title == null ? "" : inc.title);
      var href = null;
      try {
        var u = new URL(String(inc.url), base);
        if (u.protocol === "http:" || u.protocol === "https:") href = u.href;
      } catch (e) {}
      if (href) {
        var a = document.createElement("a");
        a.href = href;
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        a.textContent = title;
        line.appendChild(a);
      } else {
        line.appendChild(document.createTextNode(title));
      }
      if (inc.stage_label) {
        var s = document.createElement("span");
        s.className = "stage";
        s.textContent = " \u00b7 " + String(inc.stage_label);
        line.appendChild(s);
      }
      bar.appendChild(line);
    }
    root.appendChild(bar);
    place(host);
  }

  function place(host) {
    if (document.body && document.body.contains(script) && script.parentNode) {
      script.parentNode.insertBefore(host, script);
    } else if (document.body) {
      document.body.insertBefore(host, document.body.firstChild);
    } else {
      document.addEventListener("DOMContentLoaded", function () {
        document.body.insertBefore(host, document.body.firstChild);
      });
    }
  }
})();
)JS";

}  // namespace vn::server::internal
