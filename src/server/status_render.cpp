// The view of a public status page and its HTML. The view is built first,
// from the store, and then written out; writing reads nothing.
#include "server/status_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/encoding.h"
#include "config/zones.h"
#include "server/status_public.h"
#include "server/status_regions.h"
#include "store/incidents.h"
#include "store/store.h"

namespace vn::server::internal {
namespace {

// Used when the page sets no accent; onAccent then derives the ink colour from it.
constexpr std::string_view kDefaultAccent = "#7c3aed";

// One component's row. bars holds one entry per day of the uptime summary. latency is set only
// when ShowLatency is on and the component's bound checks have latency samples.
struct ComponentView {
  std::string name, description, state, state_label, uptime;
  std::vector<StatusBar> bars;
  std::optional<StatusLatencyView> latency;
};
// Components that share a Group value, in page order. state starts at operational and is only ever
// raised, so it ends as the worst member state. members feeds the combined group strip.
struct GroupView {
  std::string name, state = "operational", label, count;
  bool open = false;
  std::vector<StatusBar> bars;
  std::vector<ComponentView> components;
  std::vector<GroupMember> members;
};
struct AffectedView {
  std::string name, state, label, since;
};
struct ImpactView {
  std::string text, state;
};
struct StatusUpdateView {
  std::string title, stage_label, at, html;
};
// Serves the active card, the past row and the detail page alike; detail only switches the heading
// level.
struct IncidentView {
  std::string title, url, stage, started, duration, date, weekday, span, worst, worst_label;
  bool detail = false;
  std::vector<std::string> names;
  std::vector<ImpactView> impacts;
  std::vector<StatusStep> steps;
  std::vector<StatusUpdateView> updates;
};
struct MaintenanceView {
  std::string name, description, label, when, month, day;
  std::vector<std::string> components;
};
// The whole page, filled from the store before any HTML is written. Fields for sections a request
// does not build stay empty, and their markup is skipped.
struct PageView {
  std::string title, description, support_url, base, accent, accent_ink, initial, logo_url, updated;
  bool back = false;
  std::string overall = "operational", overall_label, overall_icon, calm, uptime;
  std::vector<AffectedView> affected;
  std::vector<GroupView> groups;
  std::vector<IncidentView> active, past;
  std::vector<MaintenanceView> in_progress, upcoming, past_maintenance;
  std::optional<IncidentView> incident;
  std::optional<StatusRegionsView> regions;
};

// since is the earliest start among the open, visible phases in the component's current state, or
// 0 when none matches.
struct ComponentHistory {
  store::UptimeSummary sum;
  std::int64_t since = 0;
};

// Returns path data for the hero badge; an unknown state gives an empty path, so the badge shows
// only its circle.
std::string_view stateIcon(std::string_view state) {
  static const std::map<std::string_view, std::string_view> m = {{"operational", "M3 6.3l2 2L9 4"},
                                                                  {"maintenance", "M6 3.4V6l1.8 1.3"},
                                                                  {"degraded", "M3.4 6h5.2"},
                                                                  {"partial", "M6 3.2v3.3M6 8.7v.1"},
                                                                  {"major", "M4 4l4 4M8 4l-4 4"}};
  auto it = m.find(state);
  return it == m.end() ? std::string_view() : it->second;
}

// Returns one entry per page component, in page order; addStatus indexes the result alongside
// page.Components. Phases are read from 91 calendar days back, while the summary covers 90 days.
std::vector<ComponentHistory> componentHistories(StatusRequest& sr, std::int64_t now) {
  store::Store& st = sr.Store();
  const std::int64_t from = calendarDaysBefore(now, 91, sr.loc);
  std::vector<ComponentHistory> out;
  out.reserve(sr.page.Components.size());
  for (const store::StatusComponent& c : sr.page.Components) {
    std::vector<store::StatusPhase> phases = st.StatusPhases(c.ID, from, now + 1);
    std::vector<store::Span> spans = st.ComponentMaintenance(from, now + 1, c);
    ComponentHistory h{.sum = store::DailyUptime(phases, c.CreatedAt, 90, now, sr.loc, spans), .since = 0};
    for (const store::StatusPhase& p : phases) {
      // Ended phases, hidden phases and phases of another state are skipped. Of those left, the
      // earliest start wins and becomes the "since" shown for an affected component.
      if (p.EndedAt || p.Hidden || p.State != c.State) continue;
      if (h.since == 0 || p.StartedAt < h.since) h.since = p.StartedAt;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Fills only the header and footer fields and reads no store, so the incident detail page shares
// it.
PageView statusBase(const StatusRequest& sr, std::int64_t now) {
  const store::StatusPage& p = sr.page;
  PageView v;
  v.title = p.Title;
  v.description = p.Description;
  v.support_url = p.SupportURL;
  v.base = sr.base;
  // The fallback is applied before onAccent runs, so accent_ink is derived from the colour
  // actually used.
  v.accent = p.Accent.empty() ? std::string(kDefaultAccent) : p.Accent;
  v.accent_ink = onAccent(v.accent);
  v.initial = initialOf(p.Title);
  // The update time in the query makes the logo URL change whenever the page is updated.
  if (p.HasLogo) v.logo_url = sr.base + "/logo?v=" + std::to_string(p.UpdatedAt);
  v.updated = fullForm(now, sr.loc);
  return v;
}

// Histories and bound checks are fetched once up front and reused for every component. When
// statusChecks returns nullopt because more than 50 checks are bound, the region panel and every
// latency box are left out.
void addStatus(PageView& v, StatusRequest& sr, std::int64_t now) {
  std::vector<ComponentHistory> hs = componentHistories(sr, now);
  std::optional<StatusChecks> checks = statusChecks(sr.Store(), sr.page);
  // No region panel when no bound check was found.
  if (checks && !checks->all.empty()) v.regions = pageRegions(sr.Store(), checks->all, now, sr.loc);
  for (const store::StatusComponent& c : sr.page.Components) {
    // overall starts at operational, so it rises to the worst component state by stateRank, and a
    // page without components stays operational.
    if (stateRank(c.State) > stateRank(v.overall)) v.overall = c.State;
  }
  v.overall_label = std::string(overallLabel(v.overall));
  v.overall_icon = std::string(stateIcon(v.overall));
  std::vector<store::UptimeSummary> sums;
  for (std::size_t i = 0; i < sr.page.Components.size(); ++i) {
    const store::StatusComponent& c = sr.page.Components[i];
    const ComponentHistory& h = hs[i];
    ComponentView cv{.name = c.Name, .description = c.Description, .state = c.State,
                     .state_label = std::string(stateLabel(c.State)), .uptime = {}, .bars = {}, .latency = {}};
    if (checks && c.ShowLatency) {
      auto own = checks->by_component.find(c.ID);
      // Latency is queried per component, over that component's own checks only.
      if (own != checks->by_component.end()) cv.latency = componentLatency(sr.Store(), own->second, now, sr.loc);
    }
    if (h.sum.Uptime) cv.uptime = formatUptime(*h.sum.Uptime) + " uptime";
    for (std::size_t d = 0; d < h.sum.Days.size(); ++d) {
      // x steps by 5, so 90 days fill the 450-unit width that writeBarStrip draws.
      cv.bars.push_back({.x = static_cast<int>(5 * d), .cls = barClass(h.sum.Days[d]), .label = barLabel(h.sum.Days[d])});
    }
    // Each non-operational component is listed in the hero along with how long it has been in that
    // state.
    if (c.State != "operational") {
      v.affected.push_back({.name = c.Name, .state = c.State, .label = cv.state_label,
                            .since = sinceLabel(h.since, now, sr.loc)});
    }
    // Groups are matched by name with a linear search and appear in the order of their first
    // component. Components with an empty Group share one unnamed group, which pageHTML writes
    // without a wrapper.
    auto g = std::find_if(v.groups.begin(), v.groups.end(), [&](const GroupView& x) { return x.name == c.Group; });
    if (g == v.groups.end()) {
      GroupView fresh;
      fresh.name = c.Group;
      v.groups.push_back(std::move(fresh));
      // g is re-pointed after push_back, which may move the vector's elements.
      g = std::prev(v.groups.end());
    }
    if (stateRank(c.State) > stateRank(g->state)) g->state = c.State;
    g->members.push_back({.name = c.Name, .days = h.sum.Days});
    g->components.push_back(std::move(cv));
    sums.push_back(h.sum);
  }
  // Groups are finished after the loop because their label, count, open flag and combined strip
  // depend on every member.
  for (GroupView& g : v.groups) {
    g.open = g.state != "operational";
    g.label = std::string(stateLabel(g.state));
    g.count = countLabel(g.components.size(), "component");
    g.bars = groupBars(g.members);
  }
  // When meanUptime gives nothing, the Components heading shows no figure.
  if (std::optional<double> u = meanUptime(sums, 90)) v.uptime = formatUptime(*u);
  // The calm sentence appears only when nothing is affected; a page without components gets none.
  if (v.affected.empty()) {
    const auto& cs = sr.page.Components;
    if (cs.size() == 1) {
      v.calm = cs.front().Name + " is operational.";
    } else if (cs.size() > 1) {
      v.calm = fmt::format("All {} components are operational.", cs.size());
    }
  }
}

// Turns a stored incident into display text in the page's zone. A resolved incident shows its
// resolution time and how long it lasted; any other state is measured up to now.
IncidentView pageIncidentView(const StatusRequest& sr, const store::PageIncident& inc, std::int64_t now) {
  const config::Zone& z = sr.loc;
  IncidentView v;
  // Stored texts are kept escaped; the page escapes their plain text once.
  v.title = store::PlainIncidentText(inc.Title);
  v.url = sr.base + "/incidents/" + inc.PublicUUID;
  v.stage = inc.Stage;
  v.started = fullForm(inc.StartedAt, z);
  v.date = dayForm(inc.StartedAt, z);
  v.weekday = weekdayForm(inc.StartedAt, z);
  if (inc.State == "resolved") {
    const std::string lasted = spanLabel(inc.ResolvedAt - inc.StartedAt);
    // stage is overwritten so incidentSteps sees resolved, whatever stage was last recorded.
    v.stage = "resolved";
    v.duration = "resolved " + fullForm(inc.ResolvedAt, z) + " · lasted " + lasted;
    // A same-day incident gets clock times only; one that crosses days carries dates on both ends.
    if (sameDay(inc.StartedAt, inc.ResolvedAt, z)) {
      v.span = clockForm(inc.StartedAt, z) + "–" + clockZoneForm(inc.ResolvedAt, z) + " · " + lasted;
    } else {
      v.span = dateClockForm(inc.StartedAt, z) + " – " + fullForm(inc.ResolvedAt, z) + " · " + lasted;
    }
  } else {
    const std::string span = spanLabel(now - inc.StartedAt);
    v.duration = "ongoing for " + span;
    v.span = "since " + clockZoneForm(inc.StartedAt, z) + " · " + span;
  }
  // Impacts are walked in page component order, so an impact on a component not on the page is
  // ignored; worst keeps the highest-ranked impact.
  for (const store::StatusComponent& c : sr.page.Components) {
    auto it = inc.Impacts.find(c.ID);
    if (it == inc.Impacts.end()) continue;
    if (v.worst.empty() || stateRank(it->second) > stateRank(v.worst)) v.worst = it->second;
    v.names.push_back(c.Name);
    v.impacts.push_back({.text = c.Name + " · " + base::LowerASCII(stateLabel(it->second)), .state = it->second});
  }
  v.worst_label = std::string(stateLabel(v.worst));
  v.steps = incidentSteps(inc, v.stage, z);
  // Updates are reversed from their stored order; writePastRow shows only the first entry of the
  // result.
  for (auto u = inc.Updates.rbegin(); u != inc.Updates.rend(); ++u) {
    // An update on the incident's start day shows only its time; any other update carries a full
    // date.
    v.updates.push_back({.title = store::PlainIncidentText(u->Title), .stage_label = std::string(stageLabel(u->Stage)),
                         .at = sameDay(u->At, inc.StartedAt, z) ? clockZoneForm(u->At, z) : fullForm(u->At, z),
                         .html = u->ContentHTML});
  }
  return v;
}

// history chooses between the completed list of the last 90 days and the running and upcoming
// lists; each list gets its fixed label.
void addMaintenance(PageView& v, StatusRequest& sr, std::int64_t now, bool history) {
  std::map<std::string, std::string> names;
  // Names are keyed by ID so that each maintenance can list the components it affects.
  for (const store::StatusComponent& c : sr.page.Components) names[c.ID] = c.Name;
  auto view = [&](const store::PageMaintenance& m, std::string_view label) {
    MaintenanceView mv{.name = m.Name, .description = m.Description, .label = std::string(label),
                       .when = maintenanceWhen(m.Start, m.End, sr.loc), .month = monthForm(m.Start, sr.loc),
                       .day = dayNumberForm(m.Start, sr.loc), .components = {}};
    for (const std::string& id : m.Components) mv.components.push_back(names[id]);
    return mv;
  };
  store::Store& st = sr.Store();
  if (history) {
    for (const auto& m : st.PageMaintenancePast(sr.page.ID, calendarDaysBefore(now, 90, sr.loc), now, 20)) {
      v.past_maintenance.push_back(view(m, "Completed"));
    }
    return;
  }
  auto [running, upcoming] = st.PageMaintenanceNow(sr.page.ID, now, 20);
  for (const auto& m : running) v.in_progress.push_back(view(m, "In progress"));
  for (const auto& m : upcoming) v.upcoming.push_back(view(m, "Scheduled"));
}

// --- Writing --------------------------------------------------------------

// Owner-supplied text in element content or a quoted attribute.
std::string htmlText(std::string_view s) {
  std::string out;
  base::AppendHTMLEscaped(out, s);
  return out;
}

// A URL for href or src: relative, or of a scheme that cannot run code;
// anything else is replaced by an inert marker.
std::string safeURL(std::string_view url) {
  // Only the first 8 characters are lowered, which is enough to test "mailto:", the longest
  // allowed prefix.
  std::string l = base::LowerASCII(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find_first_of("/?#");
  const bool has_scheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (has_scheme && !l.starts_with("http:") && !l.starts_with("https:") && !l.starts_with("mailto:")) {
    return "#ZgotmplZ";
  }
  return htmlText(url);
}

// A colour for the style sheet: a hex colour, else an inert marker.
std::string cssColour(std::string_view c) {
  // Accepts '#' followed by 1 to 8 hex digits: "#7c3aed" passes, while "red" and "#12;x" do not.
  bool ok = c.size() >= 2 && c.size() <= 9 && c.front() == '#';
  for (std::size_t i = 1; ok && i < c.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(c[i])) != 0;
  return ok ? std::string(c) : "ZgotmplZ";
}

constexpr std::string_view kStatusStyle = R"CSS(
:root{--bg:#f7f6f3;--card:#fff;--fg:#1f2328;--muted:#656d76;--line:#d8d4cb;--nodata:#d9d4c9}
@media (prefers-color-scheme:dark){:root{--bg:#111315;--card:#181b1f;--fg:#e6e8eb;--muted:#9198a1;--line:#2e3238;--nodata:#353431}}
*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif}
a{color:inherit}main{max-width:48rem;margin:0 auto;padding:1rem}
header{position:sticky;top:0;background:var(--bg);border-bottom:1px solid var(--line);padding:.75rem 1rem;display:flex;gap:.75rem;align-items:center;z-index:1}
.logo{width:40px;height:40px;border-radius:8px;object-fit:contain}.initial{width:40px;height:40px;border-radius:8px;background:var(--accent);color:var(--on-accent);display:grid;place-items:center;font-weight:700}
header h1{font-size:1.15rem;margin:0}header p{margin:0;color:var(--muted)}nav{margin-left:auto;display:flex;gap:1rem}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:1rem;margin:1rem 0}
.hero{display:flex;gap:.75rem;align-items:flex-start}.hero svg{width:28px;height:28px;flex:none}.hero h2{margin:0;font-size:1.3rem}
.muted{color:var(--muted)}.dot{display:inline-block;width:.6rem;height:.6rem;border-radius:50%;background:var(--c);margin-right:.35rem}
.st{color:var(--ink)}.chip{display:inline-block;background:var(--tint);color:var(--ink);border-radius:1rem;padding:0 .5rem;margin:.15rem .25rem 0 0;font-size:.85rem}
.bars{width:100%;height:28px;display:block}.bars rect{fill:var(--c)}.gbars{height:14px}details[open]>summary .gbars{display:none}
.axis{display:flex;justify-content:space-between;color:var(--muted);font-size:.8rem}
.comp{padding:.6rem 0;border-top:1px solid var(--line)}.comp:first-child{border-top:0}.row{display:flex;justify-content:space-between;gap:1rem}
ol.steps{display:flex;flex-wrap:wrap;gap:.25rem .5rem;list-style:none;padding:0;font-size:.85rem}ol.steps li.todo{color:var(--muted)}ol.steps li.cur{font-weight:700}
.leaf{float:left;text-align:center;width:3rem;margin-right:.75rem;border:1px solid var(--line);border-radius:6px}.pill{border:1px solid var(--line);border-radius:1rem;padding:0 .5rem;font-size:.8rem}
.legend span{margin-right:.75rem;font-size:.8rem}.legend i{display:inline-block;width:.6rem;height:.6rem;background:var(--c);margin-right:.25rem}
.lat{width:100%;height:48px;display:block}.lat rect{fill:var(--muted)}.lat rect.hi{fill:#e0823d}
details.days{font-size:.8rem;color:var(--muted)}details.days ul{margin:.2rem 0;padding-left:1.2rem}
footer{text-align:center;color:var(--muted);font-size:.85rem;padding:1.5rem}
.operational,.ok{--c:#2da44e;--ink:#17703a;--tint:#e2eadb}.degraded{--c:#d4a72c;--ink:#7a5500;--tint:#f1e6c8}
.partial,.minor{--c:#e0823d;--ink:#9a4410;--tint:#f4e0cd}.major{--c:#cf222e;--ink:#a8202a;--tint:#f3dbd6}
.maintenance{--c:#3c8ce7;--ink:#1d5cb4;--tint:#dde5ef}.nodata{--c:var(--nodata)}
@media (prefers-color-scheme:dark){.operational,.ok{--ink:#4cb782;--tint:#1c2a21}.degraded{--ink:#e3b341;--tint:#2c2716}.partial,.minor{--ink:#f0974f;--tint:#30231a}.major{--ink:#f47067;--tint:#311d1b}.maintenance{--ink:#6cb6ff;--tint:#1b2431}}
)CSS";

// Writes everything up to the opening of main. The accent properties come before the shared
// stylesheet, which reads them through var(--accent) and var(--on-accent).
void writeHead(std::string& o, const PageView& v) {
  o += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<meta name=\"color-scheme\" content=\"light dark\"><link rel=\"icon\" href=\"data:,\"><title>";
  o += htmlText(v.title);
  o += "</title><style>:root{--accent:" + cssColour(v.accent) + ";--on-accent:" + cssColour(v.accent_ink) + "}";
  o += kStatusStyle;
  o += "</style></head><body><header>";
  if (!v.logo_url.empty()) {
    // The logo URL, like every href written below, goes through safeURL, and all text goes through
    // htmlText.
    o += "<img class=\"logo\" src=\"" + safeURL(v.logo_url) + "\" alt=\"\">";
  } else {
    o += "<div class=\"initial\" aria-hidden=\"true\">" + htmlText(v.initial) + "</div>";
  }
  o += "<div><h1>" + htmlText(v.title) + "</h1>";
  if (!v.description.empty()) o += "<p>" + htmlText(v.description) + "</p>";
  o += "</div><nav>";
  if (v.back) {
    // In path form the page is "/status/{slug}" itself: with a slash after
    // it the portal host serves no status page.
    o += "<a href=\"" + safeURL(v.base.empty() ? "/" : v.base) + "\">Current status</a>";
  } else {
    o += "<a href=\"" + safeURL(v.base + "/history") + "\">History</a>";
  }
  if (!v.support_url.empty()) {
    o += "<a href=\"" + safeURL(v.support_url) + "\" rel=\"noopener noreferrer\">Get help</a>";
  }
  o += "</nav></header><main>";
}

void writeFoot(std::string& o, const PageView& v) {
  // Closes main, body and html, which writeHead opened.
  o += "</main><footer><p>Updated " + htmlText(v.updated) + "</p><p>Powered by vigilnest</p></footer></body></html>\n";
}

// Writes one rect per bar at its given x and full height, coloured through the stylesheet by the
// bar's class. The 450-wide viewBox is stretched to the element's width.
void writeBarStrip(std::string& o, const std::vector<StatusBar>& bars, int height, std::string_view cls,
              std::string_view name) {
  o += fmt::format("<svg class=\"{}\" viewBox=\"0 0 450 {}\" preserveAspectRatio=\"none\" role=\"img\"", cls, height);
  // An empty name leaves the strip unlabelled, as with the group strip inside a summary.
  if (!name.empty()) o += " aria-label=\"" + htmlText(name) + "\"";
  o += ">";
  for (const StatusBar& b : bars) {
    o += fmt::format("<rect class=\"{}\" x=\"{}\" width=\"3.4\" height=\"{}\"><title>", htmlText(b.cls), b.x, height);
    o += htmlText(b.label) + "</title></rect>";
  }
  o += "</svg>";
}

// The days a strip draws in colour, said in words as well: a bar's figure
// is otherwise only a hover title, out of reach of keyboards, touch screens
// and screen readers.
void writeBarDays(std::string& o, const std::vector<StatusBar>& bars) {
  std::size_t marked = 0;
  // Marked days are counted first so the summary can give the total and its plural before the
  // list; the same test then picks the items. Example: one marked day gives "1 day not fully up".
  for (const StatusBar& b : bars) marked += b.cls != "ok" && b.cls != "nodata" ? 1 : 0;
  if (marked == 0) return;
  o += fmt::format("<details class=\"days\"><summary>{} day{} not fully up</summary><ul>", marked, marked == 1 ? "" : "s");
  for (const StatusBar& b : bars) {
    if (b.cls != "ok" && b.cls != "nodata") o += "<li>" + htmlText(b.label) + "</li>";
  }
  o += "</ul></details>";
}

// Writes one incident as a section coloured by its worst impact. Update bodies are appended as
// stored in ContentHTML, without escaping, unlike every other field.
void writeIncidentCard(std::string& o, const IncidentView& i) {
  o += "<section class=\"incident " + htmlText(i.worst) + "\">";
  // On the detail page the card is the main content and takes an h2; on the main page cards sit
  // under an h2 and use h3.
  const char* h = i.detail ? "h2" : "h3";
  o += fmt::format("<{}><a href=\"{}\">{}</a></{}>", h, safeURL(i.url), htmlText(i.title), h);
  o += "<p class=\"muted\">Started " + htmlText(i.started) + " · " + htmlText(i.duration) + "</p>";
  if (!i.impacts.empty()) {
    o += "<p>";
    for (const ImpactView& m : i.impacts) {
      o += "<span class=\"chip " + htmlText(m.state) + "\"><span class=\"dot\"></span>" + htmlText(m.text) + "</span>";
    }
    o += "</p>";
  }
  o += "<ol class=\"steps\">";
  for (const StatusStep& s : i.steps) {
    o += "<li class=\"" + htmlText(s.status) + "\">" + htmlText(s.label);
    if (!s.at.empty()) o += " <span class=\"muted\">" + htmlText(s.at) + "</span>";
    o += "</li>";
  }
  o += "</ol>";
  for (const StatusUpdateView& up : i.updates) {
    // An update with no stage label is headed "Update".
    o += "<div class=\"update\"><p><strong>" + htmlText(up.stage_label.empty() ? "Update" : up.stage_label) +
         "</strong> <span class=\"muted\">" + htmlText(up.at) + "</span></p>";
    if (!up.title.empty()) o += "<p><strong>" + htmlText(up.title) + "</strong></p>";
    o += "<div>" + up.html + "</div></div>";
  }
  o += "</section>";
}

// Writes one compact row for the past lists: date, linked title, worst impact, span and affected
// names, then the body of the view's first update.
void writePastRow(std::string& o, const IncidentView& i) {
  o += "<div class=\"comp\"><p class=\"muted\">" + htmlText(i.date) + " · " + htmlText(i.weekday) + "</p>";
  o += "<p><a href=\"" + safeURL(i.url) + "\">" + htmlText(i.title) + "</a></p><p class=\"muted\">";
  if (!i.worst.empty()) o += "<span class=\"" + htmlText(i.worst) + "\"><span class=\"dot\"></span>" + htmlText(i.worst_label) + "</span> ";
  o += htmlText(i.span);
  if (!i.names.empty()) {
    std::string joined;
    // Names are joined before escaping, so the separators are escaped along with them.
    for (const std::string& n : i.names) joined += (joined.empty() ? "" : ", ") + n;
    o += " · " + htmlText(joined);
  }
  o += "</p>";
  if (!i.updates.empty()) o += "<div>" + i.updates.front().html + "</div>";
  o += "</div>";
}

void writeMaintenanceCard(std::string& o, const MaintenanceView& m) {
  o += "<div class=\"comp maintenance\"><div class=\"leaf\"><div>" + htmlText(m.month) + "</div><strong>" + htmlText(m.day) +
       "</strong></div>";
  o += "<p><strong>" + htmlText(m.name) + "</strong> <span class=\"pill\">" + htmlText(m.label) + "</span></p>";
  o += "<p class=\"muted\">" + htmlText(m.when) + "</p>";
  if (!m.components.empty()) {
    std::string joined;
    for (const std::string& n : m.components) joined += (joined.empty() ? "" : ", ") + n;
    o += "<p>Affected: " + htmlText(joined) + "</p>";
  }
  if (!m.description.empty()) o += "<p>" + htmlText(m.description) + "</p>";
  o += "</div>";
}

// The 480-by-48 viewBox matches componentLatency: bars sit 10 units apart with x = 10 * i, and y =
// 48 - h makes each bar stand on the bottom edge.
void writeLatency(std::string& o, const StatusLatencyView& l) {
  o += "<div class=\"latency\"><p><strong>Response time, last 24 hours</strong> <span class=\"muted\">";
  // The now figure is left out when the last grains had no sample.
  if (!l.now.empty()) o += "now " + htmlText(l.now) + " · ";
  o += "24 h average " + htmlText(l.average) + "</span></p>";
  o += "<svg class=\"lat\" viewBox=\"0 0 480 48\" preserveAspectRatio=\"none\" role=\"img\" "
       "aria-label=\"Average response time over the last 24 hours\">";
  for (const StatusLatencyBar& b : l.bars) {
    o += fmt::format("<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"8\" height=\"{}\"><title>", htmlText(b.cls), b.x,
                     b.y, b.h);
    o += htmlText(b.label) + "</title></rect>";
  }
  o += "</svg><div class=\"axis\"><span>" + htmlText(l.from) + "</span><span>" + htmlText(l.to) + "</span></div>";
  if (!l.regions.empty()) {
    o += "<p class=\"muted\">By region, last 15 minutes</p><p>";
    for (const StatusRegionValue& r : l.regions) {
      o += "<span class=\"chip " + htmlText(r.state) + "\">" + htmlText(r.name) + " <span class=\"st\">" +
           htmlText(r.value) + "</span></span>";
    }
    o += "</p>";
  }
  o += "</div>";
}

// Each region gets a name row and a 240-unit strip, matching the 24 cells that pageRegions places
// 10 units apart.
void writeRegions(std::string& o, const StatusRegionsView& v) {
  o += "<section class=\"regions\"><h2>Checks by region <span class=\"muted\">last run " + htmlText(v.last_run) +
       "</span></h2>";
  for (const StatusRegionView& r : v.regions) {
    o += "<div class=\"comp\"><div class=\"row\"><span><strong>" + htmlText(r.name) + "</strong>";
    // code is set only when the name is a city, so a bare code is never printed twice.
    if (!r.code.empty()) o += " <span class=\"muted\">" + htmlText(r.code) + "</span>";
    o += "</span><span class=\"st " + htmlText(r.state) + "\">" + htmlText(r.status) + "</span></div>";
    o += "<svg class=\"bars\" viewBox=\"0 0 240 18\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" +
         htmlText(r.name + ": checks over the last 2 hours") + "\">";
    for (const StatusBar& c : r.cells) {
      o += fmt::format("<rect class=\"{}\" x=\"{}\" width=\"8.4\" height=\"18\"><title>", htmlText(c.cls), c.x);
      o += htmlText(c.label) + "</title></rect>";
    }
    o += "</svg></div>";
  }
  o += "<div class=\"axis\"><span>" + htmlText(v.from) + "</span><span>5-minute intervals</span><span>" +
       htmlText(v.to) + "</span></div></section>";
}

// Writes a component row: state label, the 90-day strip and its axis, the list of days not fully
// up, then the latency box when one was built.
void writeComponent(std::string& o, const ComponentView& c) {
  o += "<div class=\"comp\"><div class=\"row\"><div><strong>" + htmlText(c.name) + "</strong>";
  if (!c.description.empty()) o += "<div class=\"muted\">" + htmlText(c.description) + "</div>";
  o += "</div><span class=\"st " + htmlText(c.state) + "\">" + htmlText(c.state_label) + "</span></div>";
  writeBarStrip(o, c.bars, 28, "bars", c.name + ": 90 days of uptime");
  o += "<div class=\"axis\"><span>90 days ago</span><span>" + htmlText(c.uptime) + "</span><span>Today</span></div>";
  writeBarDays(o, c.bars);
  if (c.latency) writeLatency(o, *c.latency);
  o += "</div>";
}

// Sections are written in this order: hero, regions, active incidents, maintenance in progress,
// upcoming maintenance, components, past incidents. Any optional section whose view is empty is
// skipped.
std::string pageHTML(const PageView& v) {
  std::string o;
  writeHead(o, v);
  o += "<section class=\"hero " + htmlText(v.overall) + "\"><svg viewBox=\"0 0 12 12\" aria-hidden=\"true\">"
       "<circle cx=\"6\" cy=\"6\" r=\"6\" fill=\"var(--c)\"/><path d=\"" + htmlText(v.overall_icon) +
       "\" stroke=\"#fff\" stroke-width=\"1.5\" fill=\"none\" stroke-linecap=\"round\"/></svg><div><h2>" +
       htmlText(v.overall_label) + "</h2>";
  if (!v.affected.empty()) {
    o += "<ul>";
    for (const AffectedView& a : v.affected) {
      o += "<li class=\"" + htmlText(a.state) + "\"><span class=\"dot\"></span>" + htmlText(a.name) + " · <span class=\"st\">" +
           htmlText(a.label) + "</span>";
      if (!a.since.empty()) o += " <span class=\"muted\">since " + htmlText(a.since) + "</span>";
      o += "</li>";
    }
    o += "</ul>";
  } else if (!v.calm.empty()) {
    o += "<p>" + htmlText(v.calm) + "</p>";
  }
  o += "</div></section>";
  if (v.regions) writeRegions(o, *v.regions);
  if (!v.active.empty()) {
    // The heading is singular for exactly one active incident.
    o += v.active.size() == 1 ? "<h2>Active incident</h2>" : "<h2>Active incidents</h2>";
    for (const IncidentView& i : v.active) writeIncidentCard(o, i);
  }
  if (!v.in_progress.empty()) {
    o += "<h2>Maintenance in progress</h2><section>";
    for (const MaintenanceView& m : v.in_progress) writeMaintenanceCard(o, m);
    o += "</section>";
  }
  if (!v.upcoming.empty()) {
    o += "<h2>Upcoming maintenance</h2><section>";
    for (const MaintenanceView& m : v.upcoming) writeMaintenanceCard(o, m);
    o += "</section>";
  }
  if (!v.groups.empty()) {
    o += "<section><h2>Components";
    if (!v.uptime.empty()) o += " <span class=\"muted\">" + htmlText(v.uptime) + " uptime · last 90 days</span>";
    o += "</h2>";
    for (const GroupView& g : v.groups) {
      // The unnamed group's components are written directly, without a collapsible wrapper.
      if (g.name.empty()) {
        for (const ComponentView& c : g.components) writeComponent(o, c);
        continue;
      }
      // A group opens when any member is not operational. While collapsed, its summary shows the
      // combined strip, which the stylesheet hides once the group is opened.
      o += std::string("<details") + (g.open ? " open" : "") + "><summary><strong>" + htmlText(g.name) +
           "</strong> <span class=\"muted\">" + htmlText(g.count) + "</span> <span class=\"st " + htmlText(g.state) + "\">" +
           htmlText(g.label) + "</span>";
      writeBarStrip(o, g.bars, 14, "bars gbars", "");
      o += "</summary>";
      for (const ComponentView& c : g.components) writeComponent(o, c);
      o += "</details>";
    }
    o += "<p class=\"legend\"><span class=\"ok\"><i></i>No downtime</span><span class=\"degraded\"><i></i>Degraded</span>"
         "<span class=\"minor\"><i></i>Under 30 min down</span><span class=\"major\"><i></i>30 min or more down</span>"
         "<span class=\"maintenance\"><i></i>Maintenance</span><span class=\"nodata\"><i></i>No data</span></p>";
    o += "</section>";
  }
  // The 14 days match the window renderStatusPage uses for the main page.
  o += "<section><h2>Past incidents <span class=\"muted\">· last 14 days</span></h2><p><a href=\"" +
       safeURL(v.base + "/history") + "\">Full history</a></p>";
  if (v.past.empty()) o += "<p class=\"muted\">No incidents in the last 14 days.</p>";
  for (const IncidentView& i : v.past) writePastRow(o, i);
  o += "</section>";
  writeFoot(o, v);
  return o;
}

// The history page has no status parts: renderStatusPage skips addStatus for it and files every
// incident under past.
std::string historyHTML(const PageView& v) {
  std::string o;
  writeHead(o, v);
  o += "<section><h2>Incident history <span class=\"muted\">· last 90 days</span></h2>";
  if (v.past.empty()) o += "<p class=\"muted\">No incidents in the last 90 days.</p>";
  for (const IncidentView& i : v.past) writePastRow(o, i);
  o += "</section>";
  if (!v.past_maintenance.empty()) {
    o += "<section><h2>Maintenance history · 90 days</h2>";
    for (const MaintenanceView& m : v.past_maintenance) writeMaintenanceCard(o, m);
    o += "</section>";
  }
  writeFoot(o, v);
  return o;
}

}  // namespace

// Reuses componentHistories and drops since, giving one summary per page component in page order.
std::vector<store::UptimeSummary> componentUptimes(StatusRequest& sr, std::int64_t now) {
  std::vector<store::UptimeSummary> out;
  for (ComponentHistory& h : componentHistories(sr, now)) out.push_back(std::move(h.sum));
  return out;
}

// Builds the view, then writes it. The main page covers 14 days of incidents and moves open ones
// into active. The history page covers 90 days and lists every incident as past, open or not.
std::string renderStatusPage(StatusRequest& sr, bool history, std::int64_t now) {
  PageView v = statusBase(sr, now);
  v.back = history;
  if (!history) addStatus(v, sr, now);
  const std::int64_t since = calendarDaysBefore(now, history ? 90 : 14, sr.loc);
  for (const store::PageIncident& inc : store::PageIncidents(sr.Store(), sr.page.ID, since)) {
    IncidentView iv = pageIncidentView(sr, inc, now);
    if (!history && inc.State == "open") {
      v.active.push_back(std::move(iv));
    } else {
      v.past.push_back(std::move(iv));
    }
  }
  // Runs for both kinds of page; history decides which maintenance lists are filled.
  addMaintenance(v, sr, now, history);
  return history ? historyHTML(v) : pageHTML(v);
}

std::optional<std::string> renderStatusIncident(StatusRequest& sr, std::string_view uuid, std::int64_t now) {
  // The lookup is scoped to this page's ID; nullopt when it finds nothing.
  std::optional<store::PageIncident> inc = store::PageIncidentByUUID(sr.Store(), sr.page.ID, uuid);
  if (!inc) return std::nullopt;
  PageView v = statusBase(sr, now);
  // back makes the header link to the current status instead of History.
  v.back = true;
  IncidentView iv = pageIncidentView(sr, *inc, now);
  // detail only changes the card's heading level.
  iv.detail = true;
  std::string o;
  writeHead(o, v);
  writeIncidentCard(o, iv);
  writeFoot(o, v);
  return o;
}

}  // namespace vn::server::internal
