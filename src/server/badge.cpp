// The four embed routes of public status pages: the status badge, the
// uptime badge, the JSON feed and the banner script that reads it. All go
// through the cached serving routine in embed mode, so private pages
// answer the not-found page.
#include "server/badge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/server_internal.h"
#include "server/status_public.h"
#include "server/status_render.h"
#include "store/incidents.h"
#include "store/page_incidents.h"

namespace vn::server {

namespace internal {

// Sums a guessed width per character and rounds half up. For example, "status" is 7+5.2+7+5.2+7+7
// = 38.4, which gives 38. Each pass consumes one whole character, and an invalid byte still
// advances by one so the loop always ends.
int badgeTextWidth(std::string_view text) {
  double w = 0;
  while (!text.empty()) {
    const std::size_t n = std::max<std::size_t>(1, base::ValidUTF8Prefix(text));
    const char c = text.front();
    // Any multi-byte character, and any stray byte at or above 0x80, counts as a flat 7.
    if (n > 1 || static_cast<unsigned char>(c) >= 0x80) {
      w += 7;
    } else if (std::string_view("iljI.,:;!|' ").find(c) != std::string_view::npos) {
      w += 3.9;
    } else if (std::string_view("frt()-").find(c) != std::string_view::npos) {
      w += 5.2;
    } else if (std::string_view("mwMW%").find(c) != std::string_view::npos) {
      w += 10.6;
    } else if (c >= 'A' && c <= 'Z') {
      w += 8;
    } else {
      w += 7;
    }
    text.remove_prefix(n);
  }
  // Adding 0.5 before the floor rounds halves up. The empty string gives 0.
  return static_cast<int>(std::floor(w + 0.5));
}

std::string drawBadge(std::string_view label_in, std::string_view value, std::string_view colour,
                      std::string_view theme) {
  // Characters are cut, never bytes, so a multi-byte one is never split.
  std::string label;
  // Counts only characters kept after the dropping below.
  std::size_t chars = 0;
  std::size_t cut_at = 0;  // bytes of the first 39 characters
  for (std::string_view rest = label_in; !rest.empty();) {
    std::size_t n = base::ValidUTF8Prefix(rest);
    // An invalid byte becomes the replacement character so the next test drops it, together with
    // any real encoded U+FFFD. In that case the cursor moves on by a single byte.
    std::string_view ch = n == 0 ? base::kReplacementChar : rest.substr(0, n);
    rest.remove_prefix(n == 0 ? 1 : n);
    if (ch == base::kReplacementChar || (ch.size() == 1 && (static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7f))) {
      continue;
    }
    label += ch;
    // Remembers the byte length at the 39th kept character. The cut uses it only once the label
    // passes 40, so a 40-character label stays whole and a 41-character one becomes 39 characters
    // plus the ellipsis.
    if (++chars == 39) cut_at = label.size();
  }
  if (chars > 40) label = label.substr(0, cut_at) + "…";
  // Widths are measured on the cleaned and cut label but before HTML escaping, so "&" counts as
  // one character rather than the five of "&amp;". The value is neither cleaned nor cut, only
  // escaped.
  const int lw = badgeTextWidth(label), vw = badgeTextWidth(value);
  // Only the exact theme "dark" picks the dark colours; every other string draws the light ones.
  const bool dark = theme == "dark";
  const std::string_view label_bg = dark ? "#262a31" : "#555a61";
  const std::string_view ink = dark ? "#e6e8eb" : "#fff";
  std::string l, v, both;
  base::AppendHTMLEscaped(l, label);
  base::AppendHTMLEscaped(v, value);
  // The title and aria-label carry both parts, escaped together, so screen readers and tooltips
  // read "label: value".
  base::AppendHTMLEscaped(both, label + ": " + std::string(value));
  // Each side gets 12 units of padding around its centred text. For "status" and "Operational": 38
  // + 68 + 24 = 130 in all. The label box is 50 wide with its text at 25. The value box starts at
  // x 50, is 80 wide, and has its text at 50 + 40 = 90. Halves use integer division.
  const int width = lw + vw + 24;
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"20\" role=\"img\" aria-label=\"{1}\">"
      "<title>{1}</title><clipPath id=\"r\"><rect width=\"{0}\" height=\"20\" rx=\"3\"/></clipPath>"
      "<g clip-path=\"url(#r)\"><rect width=\"{2}\" height=\"20\" fill=\"{3}\"/>"
      "<rect x=\"{2}\" width=\"{4}\" height=\"20\" fill=\"{5}\"/></g>"
      "<g fill=\"{6}\" text-anchor=\"middle\" font-family=\"Verdana,Geneva,DejaVu Sans,sans-serif\" "
      "font-size=\"11\"><text x=\"{7}\" y=\"14\">{8}</text><text x=\"{9}\" y=\"14\">{10}</text></g></svg>",
      width, both, lw + 12, label_bg, vw + 12, colour, ink, (lw + 12) / 2, l, lw + 12 + (vw + 12) / 2, v);
}

}  // namespace internal

namespace {

// Any state not listed, "operational" included, falls back to green.
std::string_view stateColour(std::string_view state) {
  if (state == "maintenance") return "#3c8ce7";
  if (state == "degraded") return "#d4a72c";
  if (state == "partial") return "#e0823d";
  if (state == "major") return "#cf222e";
  return "#2da44e";
}

// A missing theme parameter, or any value other than "dark", gives light.
std::string embedTheme(const http::Request& r) { return r.Query("theme") == "dark" ? "dark" : "light"; }

// Only exactly "30" selects 30 days; an absent or other value gives 90.
int uptimeDays(const http::Request& r) { return r.Query("days") == "30" ? 30 : 90; }

// Keeps the first component of the highest rank, since a tie does not replace it. A page without
// components reads as operational.
std::string worstState(const store::StatusPage& page) {
  std::string worst = "operational";
  for (const store::StatusComponent& c : page.Components) {
    if (internal::stateRank(c.State) > internal::stateRank(worst)) worst = c.State;
  }
  return worst;
}

void badgeHeaders(http::ResponseWriter& w) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "image/svg+xml");
  // A policy allowing no sources and sandboxing the document stops an SVG opened directly from
  // running script or loading anything. nosniff holds browsers to the declared type.
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

}  // namespace

void ServerInternal::handleStatusBadge(http::ResponseWriter& w, http::Request& r) {
  const std::string theme = embedTheme(r);
  const std::optional<std::string> component = r.Query("component");
  StatusOutput opt{.embed = true, .variant = {}, .headers = badgeHeaders};
  // The variant key separates cached renders by theme and component, e.g.
  // "theme=dark&component=api". A component that is not on the page gets no key, matching the
  // not-found render below.
  opt.variant = [&](const StatusRequest& sr, const http::Request&) -> std::optional<std::string> {
    std::string v = "theme=" + theme;
    if (!component) return v;
    for (const store::StatusComponent& c : sr.page.Components) {
      if (c.ID == *component) return v + "&component=" + *component;
    }
    return std::nullopt;
  };
  serveStatusAs(w, r, opt, [&](StatusRequest& sr) {
    // Without a component parameter the badge reads "status" with the page's worst component
    // state.
    std::string label = "status", state = worstState(sr.page);
    if (component) {
      auto it = std::find_if(sr.page.Components.begin(), sr.page.Components.end(),
                             [&](const store::StatusComponent& c) { return c.ID == *component; });
      // An unknown component id renders as not found rather than falling back to the whole page.
      if (it == sr.page.Components.end()) return StatusRender{.body = {}, .found = false};
      label = it->Name;
      state = it->State;
    }
    return StatusRender{.body = internal::drawBadge(label, internal::stateLabel(state), stateColour(state), theme),
                        .found = true};
  });
}

void ServerInternal::handleStatusUptimeBadge(http::ResponseWriter& w, http::Request& r) {
  const std::string theme = embedTheme(r);
  const int days = uptimeDays(r);
  StatusOutput opt{.embed = true, .variant = {}, .headers = badgeHeaders};
  // The key depends only on the window and theme, e.g. "days=30&theme=light", since the badge
  // ignores the component parameter.
  opt.variant = [&](const StatusRequest&, const http::Request&) -> std::optional<std::string> {
    return fmt::format("days={}&theme={}", days, theme);
  };
  serveStatusAs(w, r, opt, [&](StatusRequest& sr) {
    std::optional<double> up =
        internal::meanUptime(internal::componentUptimes(sr, base::UnixSeconds(now_())), static_cast<std::size_t>(days));
    // With no uptime data at all, the badge says so in grey instead of showing a percentage.
    std::string value = "no data", colour = "#60646c";
    if (up) {
      value = fmt::format("{:.2f}%", *up * 100);
      // Thresholds from the top: 0.9995 shows "99.95%" in green, 0.995 yellow, 0.97 orange, and
      // anything below 0.95 red. Two decimals mean 0.99996 prints as "100.00%".
      colour = *up >= 0.999 ? "#2da44e" : *up >= 0.99 ? "#d4a72c" : *up >= 0.95 ? "#e0823d" : "#cf222e";
    }
    return StatusRender{.body = internal::drawBadge(fmt::format("uptime {}d", days), value, colour, theme),
                        .found = true};
  });
}

void ServerInternal::handleStatusEmbedJSON(http::ResponseWriter& w, http::Request& r) {
  // Any origin may read the feed, so the banner script can fetch it from pages on other sites.
  StatusOutput opt{.embed = true, .variant = {}, .headers = [](http::ResponseWriter& w) {
                     http::HeaderMap& h = w.Header();
                     h.Set("Content-Type", "application/json");
                     h.Set("Access-Control-Allow-Origin", "*");
                     h.Set("X-Content-Type-Options", "nosniff");
                     h.Set("Referrer-Policy", "no-referrer");
                   }};
  serveStatusAs(w, r, opt, [&](StatusRequest& sr) {
    using base::JsonValue;
    const std::int64_t now = base::UnixSeconds(now_());
    const std::string status = worstState(sr.page);
    JsonValue incidents = JsonValue::Array();
    for (const store::PageIncident& inc : store::PageIncidents(sr.Store(), sr.page.ID, now)) {
      // Only open incidents reach the feed; every other state is left out.
      if (inc.State != "open") continue;
      std::string impact;
      for (const store::StatusComponent& c : sr.page.Components) {
        auto it = inc.Impacts.find(c.ID);
        if (it == inc.Impacts.end()) continue;
        // The impact is the highest-ranked one among this page's components, taken in page order
        // with earlier ones winning ties. Impacts on components not on the page are ignored, and
        // an incident touching none of them carries an empty impact.
        if (impact.empty() || internal::stateRank(it->second) > internal::stateRank(impact)) impact = it->second;
      }
      // The feed carries plain text: the stored title is kept escaped for HTML.
      incidents.Push(JsonValue::Object({{"title", JsonValue::String(store::PlainIncidentText(inc.Title))},
                                        {"url", JsonValue::String(sr.base + "/incidents/" + inc.PublicUUID)},
                                        {"stage", JsonValue::String(inc.Stage)},
                                        {"stage_label", JsonValue::String(std::string(internal::stageLabel(inc.Stage)))},
                                        {"impact", JsonValue::String(impact)},
                                        {"started_at", JsonValue::String(base::RFC3339(inc.StartedAt))}}));
    }
    // An empty base URL becomes "/" so the feed's link is never empty.
    JsonValue feed = JsonValue::Object({{"title", JsonValue::String(sr.page.Title)},
                                        {"url", JsonValue::String(sr.base.empty() ? "/" : sr.base)},
                                        {"status", JsonValue::String(status)},
                                        {"status_label", JsonValue::String(std::string(internal::overallLabel(status)))},
                                        {"incidents", std::move(incidents)},
                                        {"updated_at", JsonValue::String(base::RFC3339(now))}});
    return StatusRender{.body = base::EncodeJSON(feed), .found = true};
  });
}

void ServerInternal::handleStatusEmbedScript(http::ResponseWriter& w, http::Request& r) {
  StatusOutput opt{.embed = true, .variant = {}, .headers = [](http::ResponseWriter& w) {
                     http::HeaderMap& h = w.Header();
                     h.Set("Content-Type", "text/javascript; charset=utf-8");
                     h.Set("X-Content-Type-Options", "nosniff");
                     h.Set("Referrer-Policy", "no-referrer");
                   }};
  // The body is the same for every page, yet it still goes through the serving routine, so a
  // private page answers not-found instead of the script.
  serveStatusAs(w, r, opt, [](StatusRequest&) {
    return StatusRender{.body = std::string(internal::kStatusEmbedScript), .found = true};
  });
}

}  // namespace vn::server
