// Tests of the browser-free helpers of the checks, logs and audit pages:
// a check history bar's state and words, the check form's labels and its
// words for refused targets and plan limits, which query terms the live
// tail can follow and which refusals end it, how audit details and secret
// alerts read, and the times of Unix numbers and log runs.
//
//   node unit_pages.mjs --out <dir>
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import assert from "node:assert/strict";
import { test } from "node:test";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const outFlag = process.argv.indexOf("--out");
const out = outFlag > 0 ? process.argv[outFlag + 1] : join(web, "node_modules", ".unit-pages");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "package.json"), '{"type":"module"}\n');
execFileSync(
  process.execPath,
  [
    join(web, "node_modules", "typescript", "bin", "tsc"),
    ...["src/check_history.ts", "src/check_kinds.ts", "src/check_words.ts", "src/log_query.ts", "src/log_tail.ts", "src/feed.ts", "src/api.ts", "src/audit_detail.ts", "src/unix_time.ts"].map((f) => join(web, f)),
    "--outDir", out, "--target", "ES2022", "--module", "ESNext", "--moduleResolution", "bundler",
    "--lib", "ES2022,DOM", "--strict", "--skipLibCheck",
  ],
  { stdio: "inherit" },
);
for (const f of readdirSync(out).filter((n) => n.endsWith(".js"))) {
  const text = readFileSync(join(out, f), "utf8");
  writeFileSync(join(out, f), text.replace(/(from\s+"\.\/[\w-]+)(")/g, "$1.js$2"));
}
const history = await import(pathToFileURL(join(out, "check_history.js")).href);
const kinds = await import(pathToFileURL(join(out, "check_kinds.js")).href);
const words = await import(pathToFileURL(join(out, "check_words.js")).href);
const logq = await import(pathToFileURL(join(out, "log_query.js")).href);
const logTail = await import(pathToFileURL(join(out, "log_tail.js")).href);
const api = await import(pathToFileURL(join(out, "api.js")).href);
const feed = await import(pathToFileURL(join(out, "feed.js")).href);
const audit = await import(pathToFileURL(join(out, "audit_detail.js")).href);
const unixTime = await import(pathToFileURL(join(out, "unix_time.js")).href);

test("a history bar shows runs in maintenance as their own state and count", () => {
  const c = (runs, down, errors, degraded, maintenance) => ({ runs, down, errors, degraded, maintenance });
  const cases = [
    [c(0, 0, 0, 0, 0), "none", "0 runs, 0 down"],
    [c(3, 0, 0, 0, 0), "up", "3 runs, 0 down"],
    [c(3, 1, 1, 0, 0), "down", "3 runs, 2 down"],
    [c(3, 0, 0, 1, 0), "degraded", "3 runs, 0 down, 1 degraded"],
    // Down runs inside a maintenance window count only as maintenance.
    [c(4, 0, 0, 0, 4), "maintenance", "4 runs, 0 down, 4 in maintenance"],
    [c(5, 0, 0, 0, 2), "maintenance", "5 runs, 0 down, 2 in maintenance"],
    [c(5, 1, 0, 0, 2), "down", "5 runs, 1 down, 2 in maintenance"],
  ];
  for (const [counts, state, text] of cases) {
    assert.equal(history.barState(counts), state, JSON.stringify(counts));
    assert.equal(history.barWords(counts), text, JSON.stringify(counts));
  }
  const sum = history.emptyCounts();
  history.addCounts(sum, c(2, 1, 0, 0, 1));
  history.addCounts(sum, c(3, 0, 1, 1, 0));
  assert.deepEqual(sum, c(5, 1, 1, 1, 1));
});

test("check parameters are labelled in words; kinds this server cannot run say why", () => {
  const http = kinds.findKind("httpcheck");
  const label = (name) => kinds.paramLabel(http.params.find((p) => p.name === name));
  assert.equal(label("url"), "URL");
  assert.equal(label("expect_status"), "Expected status codes (optional)");
  assert.equal(label("max_ttfb"), "Slowest first byte allowed (optional)");
  assert.equal(label("oauth_client_auth"), "How the OAuth client authenticates (optional)");
  for (const k of kinds.checkKinds) {
    for (const p of k.params) assert.doesNotMatch(kinds.paramLabel(p), /_/, `${k.name}.${p.name} has words`);
  }
  for (const name of ["logwatch", "sshcheck"]) assert.match(kinds.kindUnavailable(kinds.findKind(name)), /^not available here: /);
  assert.equal(kinds.kindUnavailable(kinds.findKind("httpcheck")), null);
  assert.match(kinds.kindCaveat(kinds.findKind("browsercheck")), /no browser regions/);
});

test("a refused check target says why", () => {
  const cases = [
    ["with.url: target refused", { url: "http://127.0.0.1:8080/health" }, "with.url", /^127\.0\.0\.1 is a loopback address/],
    ["with.url: target refused", { url: "http://localhost/" }, "with.url", /^localhost is a loopback address/],
    ["with.url: target refused", { url: "https://[::1]/" }, "with.url", /^::1 is a loopback address/],
    ["with.address: target refused", { address: "10.1.2.3:443" }, "with.address", /^10\.1\.2\.3 is a private network address/],
    ["with.address: target refused", { address: "192.168.1.9:25" }, "with.address", /private network/],
    ["with.host: target refused", { host: "169.254.169.254" }, "with.host", /link-local/],
    ["with.host: target refused", { host: "fd00::5" }, "with.host", /private network/],
    ["with.url: target refused", { url: "https://db.internal.example/" }, "with.url", /^db\.internal\.example resolves to a loopback, private or special-purpose address/],
    ["with.url: target could not be resolved", { url: "https://nope.invalid/" }, "with.url", /^nope\.invalid could not be resolved/],
    ["with.steps[0].url: target refused", { steps: "[]" }, "with.steps[0].url", /^The address resolves to a loopback, private/],
  ];
  for (const [problem, params, field, message] of cases) {
    const got = words.placeCheckRefusal(problem, params);
    assert.equal(got?.field, field, problem);
    assert.match(got.message, message, `${problem} ${JSON.stringify(params)}: ${got.message}`);
    assert.doesNotMatch(got.message, /with\.|target refused/);
  }
  assert.equal(words.placeCheckRefusal("with.url must be an absolute URL with a host", {}), null);
  for (const [host, cls] of [["8.8.8.8", null], ["example.com", null], ["2130706433", "loopback"], ["100.64.0.1", "special-purpose"], ["::ffff:10.0.0.1", "private"], ["2a00:1450::1", null]]) {
    assert.equal(words.addressClass(host), cls, host);
  }
});

test("a plan limit of a check lands on its input in words", () => {
  const free = { name: "free", minInterval: 300 };
  const floor = words.placeCheckQuota("min_check_interval_seconds: interval_seconds 60 is below this plan's floor of 300 seconds", free);
  assert.equal(floor.field, "interval_seconds");
  assert.match(floor.message, /^On the free plan a check runs at most every 300 seconds: choose 300 or more\. Only the server's operator/);
  assert.equal(words.placeCheckQuota("min_check_interval_seconds: interval_seconds 60 is below this plan's floor of 120 seconds", null).message.includes("every 120 seconds"), true);
  assert.equal(words.placeCheckQuota("max_checks: this plan allows 5 checks and 5 exist", free).field, "");
  assert.equal(words.placeCheckQuota("rate limit exceeded", free), null);
  assert.equal(words.intervalHint(free), "300 to 86400: the free plan runs a check at most every 300 seconds.");
  assert.equal(words.intervalHint(null), "5 to 86400.");
});

test("the live tail follows every term but name:value ones, which it names", () => {
  const cases = [
    ["", "", []],
    ["timeout env:prod", "timeout env:prod", []],
    ["user:42 timeout", "timeout", ["user:42"]],
    ['level:>=warn -user:"a b" source:api', "level:>=warn source:api", ['-user:"a b"']],
    ["latency:>250 Service:api TRACE:abc", "Service:api TRACE:abc", ["latency:>250"]],
    ['"user:42 is a phrase" user:7', '"user:42 is a phrase"', ["user:7"]],
    ["a:b:c", "", ["a:b:c"]],
  ];
  for (const [q, tail, refused] of cases) {
    assert.deepEqual(logq.tailableQuery(q), { tail, refused }, q);
  }
});

test("the live tail stops at a refusal no later poll mends, an ended session first asking to sign in again", async () => {
  const real = globalThis.fetch;
  let answer = [200, {}];
  const asked = [];
  globalThis.fetch = async (path) => {
    if (path === api.SESSION_PATH) return new Response("{}", { status: 401 });
    asked.push(path);
    const [status, body] = answer;
    return new Response(JSON.stringify(body), { status });
  };
  const ended = [];
  const offSession = api.onSessionEnded((e) => ended.push(e.status));
  const cases = [
    // status, the tail's last state, session listener calls
    [401, "stopped", 1],
    [400, "stopped", 0],
    [403, "stopped", 0],
    [422, "stopped", 0],
    [429, "retrying", 0],
    [500, "retrying", 0],
    [503, "retrying", 0],
  ];
  try {
    for (const [status, want, endedCalls] of cases) {
      ended.length = 0;
      asked.length = 0;
      answer = [status, { error: "refused" }];
      const stop = new AbortController();
      const states = [];
      const pauses = [];
      const watch = { lines: () => {}, state: (s, why) => states.push([s, why?.status ?? null]) };
      // A back-off ends the tail, as leaving the page would.
      const pause = async (ms) => {
        pauses.push(ms);
        stop.abort();
      };
      await logTail.followTail("t1", { q: "timeout", project: "web" }, stop.signal, watch, undefined, pause);
      const name = `answered ${status}`;
      assert.deepEqual(states, [[want, want === "stopped" ? status : null]], name);
      assert.equal(pauses.length, want === "retrying" ? 1 : 0, name);
      assert.equal(asked.length, 1, name);
      assert.equal(ended.length, endedCalls, name);
    }
    assert.deepEqual(asked, ["/v1/logtail?limit=20&q=timeout&projects=web"]);
  } finally {
    offSession();
    globalThis.fetch = real;
  }
});

test("a secret warning alert names its pattern in words", () => {
  const alert = (pattern, message) => ({ rule: "secret-warning", identifiers: { finding_id: "1", pattern }, last_message: message });
  const said = (pattern) => `source api sent something shaped like a ${pattern}; remove it from the client's code, then mark it safe or block the value`;
  const cases = [
    ["aws access key", "an AWS access key"],
    ["jwt", "a JWT (JSON web token)"],
    ["url credentials", "a URL with a password in it"],
    ["key named `password`", "a value under the key `password`"],
    ["opaque thing", "an opaque thing"],
  ];
  for (const [pattern, phrase] of cases) {
    assert.equal(feed.alertText(alert(pattern, said(pattern))), said(pattern).replace(`a ${pattern}`, phrase), pattern);
  }
  // Other alerts keep their words; an alert without a message reads as its rule.
  assert.equal(feed.alertText({ rule: "errors", last_message: "shaped like a aws access key;" }), "shaped like a aws access key;");
  assert.equal(feed.alertText({ rule: "errors", last_message: "" }), "errors");
});

test("audit details name members and link alerts, status pages and incidents instead of showing their IDs", () => {
  const bob = "7e14c1c2aa0b4c1d";
  const alertId = "388757df0c1e4b2a9d0e";
  const member = (id) => id === bob;
  const cases = [
    ["member.role", `${bob}: member -> admin`, [{ kind: "account", id: bob }, { kind: "text", text: ": member -> admin" }]],
    ["member.remove", bob, [{ kind: "account", id: bob }]],
    ["alert.ack", alertId, [{ kind: "alert", id: alertId }]],
    ["action.run", `web/abcdef0123456789 alert=${alertId}`, [{ kind: "text", text: "web/abcdef0123456789 " }, { kind: "alert", id: alertId }]],
    ["oncall.schedule.strip", `primary ${bob}`, [{ kind: "text", text: "primary " }, { kind: "account", id: bob }]],
    // An ID of no member and no alert, and hex inside a longer word, stay text.
    ["apikey.issue", "0123456789abcdef", [{ kind: "text", text: "0123456789abcdef" }]],
    ["webhook.create", `web: https://x.example/${bob}x`, [{ kind: "text", text: `web: https://x.example/${bob}x` }]],
    ["project.create", "web", [{ kind: "text", text: "web" }]],
    ["project.create", "", []],
    // Status pages, components and phases by their IDs.
    ["status_page.create", "345799c09ed4c27c5f1a1246", [{ kind: "status_page", id: "345799c09ed4c27c5f1a1246" }]],
    ["status_component.update", "345799c0/9c1e", [{ kind: "component", page: "345799c0", id: "9c1e" }]],
    ["status_phase.delete", "9c1e/77ab", [{ kind: "phase", component: "9c1e", id: "77ab" }]],
    // Incidents by reference, with the entry or alert after "/", a reason after a blank.
    ["incident.open", "INC-12", [{ kind: "incident", number: 12 }]],
    ["incident.entry.create", "INC-1/99b01cf3aa", [{ kind: "incident", number: 1 }, { kind: "entry", number: 1, id: "99b01cf3aa" }]],
    ["incident.alerts.detach", `INC-3/${alertId}`, [{ kind: "incident", number: 3 }, { kind: "alert", id: alertId }]],
    ["incident.resolve", "INC-4 declined", [{ kind: "incident", number: 4 }, { kind: "text", text: " declined" }]],
    // Details of another shape keep the general reading.
    ["incident.settings.update", "group_window_minutes", [{ kind: "text", text: "group_window_minutes" }]],
    ["status_page.update", "not an id", [{ kind: "text", text: "not an id" }]],
    ["status_component.create", `${bob}/x/y`, [{ kind: "account", id: bob }, { kind: "text", text: "/x/y" }]],
  ];
  for (const [action, detail, want] of cases) assert.deepEqual(audit.auditDetailParts(action, detail, member), want, `${action} ${detail}`);

  // An entry is named by its title, else by its first words without Markdown marks.
  const words = [
    ["Root cause", "**ignored**", "Root cause"],
    [undefined, "**Recovering**: failover to _db-2_ done.\n\nSee [the runbook](https://x.example/r).", "Recovering: failover to db-2 done. See the runbook."],
    ["", "# Update\n> quoted `code` and ~~old~~ *new* snake_case_name", "Update quoted code and old new snake_case_name"],
    [undefined, "x".repeat(80), `${"x".repeat(59)}…`],
  ];
  for (const [title, md, want] of words) assert.equal(audit.entryWords(title, md), want, md);
});

test("Unix times read as ISO text, and a log run's number as the instant it names", () => {
  assert.equal(unixTime.unixISO(1772443800), "2026-03-02T09:30:00.000Z");
  for (const unset of [0, -5, null, undefined]) assert.equal(unixTime.unixISO(unset), null, String(unset));
  const at = Date.UTC(2026, 2, 2, 9, 30, 0);
  const cases = [
    ["1772443800", at],
    ["1772443800123", at + 123],
    ["1772443800123456", at + 123],
    ["1772443800123456789", at + 123],
    ["1772443800900000000", at + 900],
    // Not a time: another length, a sign, a leading zero, letters, a name.
    ["17724438001", null],
    ["-1772443800", null],
    ["0772443800", null],
    ["17724438ab", null],
    ["deploy-42", null],
    ["", null],
  ];
  for (const [run, want] of cases) assert.equal(unixTime.runInstant(run)?.getTime() ?? null, want, run);
});
