// Tests of the browser-free parts of the incident, SLA and audit pages:
// the list's query, the state words, the timeline's sentences, which links
// an entry keeps, and the SLA period and durations.
//
//   node unit_incidents.mjs --out <dir>
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import assert from "node:assert/strict";
import { test } from "node:test";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const outFlag = process.argv.indexOf("--out");
const out = outFlag > 0 ? process.argv[outFlag + 1] : join(web, "node_modules", ".unit-incidents");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "package.json"), '{"type":"module"}\n');
execFileSync(
  process.execPath,
  [
    join(web, "node_modules", "typescript", "bin", "tsc"),
    ...["src/incident_api.ts", "src/sla_period.ts"].map((f) => join(web, f)),
    "--outDir", out, "--target", "ES2022", "--module", "ESNext", "--moduleResolution", "bundler",
    "--lib", "ES2022,DOM", "--strict", "--skipLibCheck",
  ],
  { stdio: "inherit" },
);
for (const f of readdirSync(out).filter((n) => n.endsWith(".js"))) {
  const text = readFileSync(join(out, f), "utf8");
  writeFileSync(join(out, f), text.replace(/(from\s+"\.\/[\w-]+)(")/g, "$1.js$2"));
}
const inc = await import(pathToFileURL(join(out, "incident_api.js")).href);
const sla = await import(pathToFileURL(join(out, "sla_period.js")).href);

test("the incident list asks the API for its filters and cursor", () => {
  const cases = [
    [{ state: "", needsCause: false }, "/v1/incidents?limit=50"],
    [{ state: "open", needsCause: false }, "/v1/incidents?state=open&limit=50"],
    [{ state: "resolved", needsCause: true, before: "41" }, "/v1/incidents?state=resolved&needs_cause=true&limit=50&before=41"],
    [{ state: "", needsCause: false, before: "", limit: 200 }, "/v1/incidents?limit=200"],
  ];
  for (const [filters, want] of cases) assert.equal(inc.incidentListQuery(filters), want, JSON.stringify(filters));
});

test("an incident's state reads as a dot and a word", () => {
  const cases = [
    [{ state: "triage" }, "triage"],
    [{ state: "open" }, "open"],
    [{ state: "resolved", close_reason: "resolved" }, "resolved"],
    [{ state: "resolved", close_reason: "declined" }, "declined"],
    [{ state: "resolved", close_reason: "duplicate" }, "duplicate"],
  ];
  for (const [i, word] of cases) assert.equal(inc.incidentStateWord(i).word, word);
});

test("timeline events read as sentences", () => {
  const cases = [
    [{ at: 1, kind: "opened" }, "opened the incident"],
    [{ at: 1, kind: "resolved", data: { reason: "duplicate", duplicate_of: "INC-3" } }, "closed the incident as a duplicate of INC-3"],
    [{ at: 1, kind: "resolved", data: { reason: "declined" } }, "closed the incident as declined"],
    [{ at: 1, kind: "alert_attached", alert_id: "a1" }, "attached alert a1"],
    [{ at: 1, kind: "alert_acknowledged", alert_id: "a1", data: { rule: "errors" } }, "alert of rule errors acknowledged"],
    [{ at: 1, kind: "published", data: { status_page: true, share_link: true } }, "showed it on status pages, turned the share link on"],
    [{ at: 1, kind: "published", data: { link_rotated: true } }, "replaced the share link"],
    [{ at: 1, kind: "edited", data: { title: { from: "a", to: "b" }, cause: true } }, "edited title, cause"],
    [{ at: 1, kind: "something_new" }, "something new"],
  ];
  for (const [item, want] of cases) assert.equal(inc.timelineText(item), want, item.kind);
});

test("the timeline names the alerts the incident lists, and keeps the ID of one it no longer does", () => {
  const names = inc.alertNamer([
    { alert_id: "b07954cb", rule: "errors", message: "disk full" },
    { alert_id: "c1", rule: "latency", message: "" },
  ]);
  const cases = [
    [{ at: 1, kind: "alert_attached", alert_id: "b07954cb" }, "attached alert “disk full” (errors)"],
    [{ at: 1, kind: "alert_grouped", alert_id: "c1" }, "grouped alert of rule latency into the incident"],
    [{ at: 1, kind: "alert_detached", alert_id: "b07954cb" }, "detached alert “disk full” (errors)"],
    [{ at: 1, kind: "alert_detached", alert_id: "gone" }, "detached alert gone"],
  ];
  for (const [item, want] of cases) assert.equal(inc.timelineText(item, names), want, `${item.kind} ${item.alert_id}`);
});

test("an incident edit sends only what the form changed", () => {
  const before = { title: "Checkout slow", severity: "sev2", lead: "acc1", group_alerts: true };
  const same = { title: "Checkout slow", severity: "sev2", lead: "acc1", group_alerts: true };
  const cases = [
    [{ ...same }, {}],
    [{ ...same, title: "  Checkout slow again " }, { title: "Checkout slow again" }],
    [{ ...same, lead: "" }, { lead: "" }],
    [{ ...same, group_alerts: false }, { group_alerts: false }],
    [{ ...same, severity: "" }, { severity: "" }],
  ];
  for (const [form, want] of cases) assert.deepEqual(inc.incidentEditBody(before, form), want, JSON.stringify(form));
  // An incident without a severity: a title change leaves the severity out.
  const bare = { title: "Queue stuck", group_alerts: false };
  assert.deepEqual(inc.incidentEditBody(bare, { title: "Queue stuck at 3", severity: "", lead: "", group_alerts: false }), {
    title: "Queue stuck at 3",
  });
});

test("the opening time in a resolved alert's incident title reads in the viewer's zone", () => {
  const local = (d) => `${d.getUTCHours() + 1}:${String(d.getUTCMinutes()).padStart(2, "0")} local`;
  const cases = [
    ["errors alert (opened 2026-03-01T09:30:00Z)", "errors alert (opened 10:30 local)"],
    ["Checkout slow", "Checkout slow"],
    ["errors alert (opened 2026-13-45T09:30:00Z)", "errors alert (opened 2026-13-45T09:30:00Z)"],
    ["(opened 2026-03-01T09:30:00Z) and more", "(opened 2026-03-01T09:30:00Z) and more"],
  ];
  for (const [title, want] of cases) assert.equal(inc.incidentTitleText(title, local), want, title);
});

test("an entry keeps only links that run nothing", () => {
  const cases = [
    ["https://example.com/x", true],
    ["HTTP://example.com", true],
    ["mailto:ops@example.com", true],
    ["#section", true],
    ["/teams/x", true],
    ["//evil.example", false],
    ["/\\evil.example", false],
    ["javascript:alert(1)", false],
    [" JavaScript:alert(1)", false],
    ["data:text/html,<script>", false],
    ["vbscript:x", false],
  ];
  for (const [href, ok] of cases) assert.equal(inc.safeHref(href), ok, href);
});

test("the SLA period becomes the API's query", () => {
  assert.equal(sla.slaPeriodQuery("30d", "", ""), "period=30d");
  assert.equal(sla.slaPeriodQuery("custom", "", ""), null);
  const from = Math.floor(new Date(2026, 0, 5).getTime() / 1000);
  const to = Math.floor(new Date(2026, 0, 7).getTime() / 1000) + 86400;
  assert.equal(sla.slaPeriodQuery("custom", "2026-01-05", "2026-01-07"), `from=${from}&to=${to}`);
  assert.equal(sla.slaPeriodQuery("custom", "2026-01-05", ""), `from=${from}`);
});

test("durations read in the largest fitting units", () => {
  const cases = [
    [null, "—"],
    [0, "0 s"],
    [59, "59 s"],
    [60, "1 min"],
    [125, "2 min 5 s"],
    [3600, "1 h"],
    [5400, "1 h 30 min"],
    [49 * 3600, "2 d 1 h"],
  ];
  for (const [s, want] of cases) assert.equal(sla.duration(s), want, String(s));
});
