// Tests of the portal's browser-free modules: how a failed answer becomes
// the message and field errors a page shows, which actions a role's rules
// allow, page address matching, the sign-in redirect target, and the QR
// codes of join codes (drawn with qrcode-generator, read back by
// tests/qr_read.mjs).
//
//   node unit.mjs --out <dir>
//
// The TypeScript sources are compiled by the project's own tsc into <dir>.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import assert from "node:assert/strict";
import { test } from "node:test";
import { readQrSvg } from "./qr_read.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const outFlag = process.argv.indexOf("--out");
const out = outFlag > 0 ? process.argv[outFlag + 1] : join(web, "node_modules", ".unit");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "package.json"), '{"type":"module"}\n');
execFileSync(
  process.execPath,
  [
    join(web, "node_modules", "typescript", "bin", "tsc"),
    ...["src/api.ts", "src/feed.ts", "src/perms.ts", "src/url.ts", "src/cron.ts", "src/oncall_timeline.ts", "src/notify_rules.ts", "src/holds.ts", "src/wording.ts", "src/join_qr.ts"].map((f) => join(web, f)),
    "--outDir", out, "--target", "ES2022", "--module", "ESNext", "--moduleResolution", "bundler",
    "--lib", "ES2022,DOM", "--strict", "--skipLibCheck",
  ],
  { stdio: "inherit" },
);
// The sources import each other without extensions, as the bundler wants;
// node's loader needs them. Packages resolve from web/, not from <dir>.
for (const f of readdirSync(out).filter((n) => n.endsWith(".js"))) {
  const text = readFileSync(join(out, f), "utf8");
  writeFileSync(
    join(out, f),
    text
      .replace(/(from\s+"\.\/[\w-]+)(")/g, "$1.js$2")
      .replace(/(from\s+")(qrcode-generator)(")/g, (_, a, name, b) => a + import.meta.resolve(name) + b),
  );
}
const api = await import(pathToFileURL(join(out, "api.js")).href);
const feed = await import(pathToFileURL(join(out, "feed.js")).href);
const { can, canIn } = await import(pathToFileURL(join(out, "perms.js")).href);
const { match, safeNext, servedByDaemon } = await import(pathToFileURL(join(out, "url.js")).href);
const cron = await import(pathToFileURL(join(out, "cron.js")).href);
const oncall = await import(pathToFileURL(join(out, "oncall_timeline.js")).href);
const notify = await import(pathToFileURL(join(out, "notify_rules.js")).href);
const holds = await import(pathToFileURL(join(out, "holds.js")).href);
const wording = await import(pathToFileURL(join(out, "wording.js")).href);
const joinQr = await import(pathToFileURL(join(out, "join_qr.js")).href);

test("failed answers become the message and fields a page shows", () => {
  const cases = [
    {
      name: "field errors by path",
      status: 400,
      body: {
        error: "validation failed",
        fields: [
          { field: "email", rule: "email", message: "email must be a valid e-mail address" },
          { field: "projects[1].role", rule: "required", message: "role is required" },
          { field: "escalations[1].after_minutes", rule: "x", message: "escalations[1].after_minutes must strictly increase" },
        ],
      },
      kind: "invalid",
      message: "Check the marked fields.",
      fields: {
        email: "Email must be a valid e-mail address",
        "projects[1].role": "Role is required",
        "escalations[1].after_minutes": "Must strictly increase",
      },
    },
    {
      name: "list of plain errors",
      status: 422,
      body: { error: "request could not be processed", errors: ["this account already owns 2 teams"] },
      kind: "invalid",
      message: "This account already owns 2 teams",
    },
    { name: "plain refusal", status: 409, body: { error: "role name taken" }, kind: "conflict", message: "Role name taken." },
    { name: "gone", status: 410, body: { error: "invite revoked" }, kind: "conflict", message: "Invite revoked." },
    {
      name: "ended session",
      status: 401,
      body: { error: "invalid or expired session" },
      kind: "session",
      message: "Your session has ended. Sign in again to continue.",
    },
    {
      name: "wrong password while signing in",
      status: 401,
      body: { error: "invalid email or password" },
      presented: false,
      kind: "invalid",
      message: "Invalid email or password.",
    },
    {
      name: "rate limited with a wait",
      status: 429,
      body: { error: "rate limit exceeded" },
      retryAfter: "12",
      kind: "ratelimited",
      message: "Too many attempts. Wait 12 seconds and try again.",
      wait: 12,
    },
    {
      name: "plan refusal that is a 429",
      status: 429,
      body: { error: "closed_invites: this plan allows no invites" },
      kind: "ratelimited",
      message: "Closed_invites: this plan allows no invites.",
    },
    {
      name: "outdated client",
      status: 426,
      body: { code: "client_outdated" },
      kind: "outdated",
      message: "This page is older than the server. Reload the page to update it.",
    },
    {
      name: "server failure",
      status: 500,
      body: { error: "storage failure" },
      kind: "server",
      message: "The server could not do this (500: storage failure). Try again in a moment.",
    },
    {
      name: "load shed, with its wait",
      status: 503,
      body: { error: "server busy; retry shortly" },
      retryAfter: "2",
      wait: 2,
      kind: "server",
      message: "The server is too busy to answer right now (server busy; retry shortly). Nothing was changed; try again in 2 seconds.",
    },
    {
      name: "a body that is not JSON",
      status: 502,
      body: null,
      kind: "server",
      message: "The server could not do this (502). Try again in a moment.",
    },
  ];
  for (const c of cases) {
    const err = api.errorFromAnswer(c.status, c.body, c.retryAfter ?? null, c.presented ?? true);
    assert.equal(err.kind, c.kind, c.name);
    assert.equal(err.message, c.message, c.name);
    assert.deepEqual(err.fields, c.fields ?? {}, c.name);
    assert.equal(err.retryAfter, c.wait ?? null, c.name);
    assert.equal(err.status, c.status, c.name);
  }
});

test("the anti-forgery token is read from either cookie name", () => {
  assert.equal(api.xsrfToken("a=1; vn_xsrf=abc; b=2"), "abc");
  assert.equal(api.xsrfToken("__Host-vn_xsrf=def"), "def");
  assert.equal(api.xsrfToken("vn_xsrfx=no; other=1"), "");
  assert.equal(api.xsrfToken(""), "");
});

test("a role's rules decide what the portal offers", () => {
  const routes = {
    "GET /v1/tenants/{tid}/invites": { min_role: "admin", self_only: false, permission: "members:write", scope: "team", unrestricted_only: true },
    "POST /v1/tenants/{tid}/keys": { min_role: "viewer", self_only: false, permission: "", scope: "team", unrestricted_only: false },
    "POST /v1/tenants/{tid}/rename": { min_role: "admin", self_only: false, permission: "team_settings:write", scope: "team", unrestricted_only: false },
    "POST /v1/x": { min_role: "admin", self_only: false, permission: "", scope: "team", unrestricted_only: false },
  };
  const caller = (role, permissions, projects = null) => ({ role, role_name: role, permissions, projects, roles: [], role_defs: [], routes });
  const cases = [
    { who: caller("owner", ["members:write", "team_settings:write"]), route: "GET /v1/tenants/{tid}/invites", want: true },
    { who: caller("viewer", ["members:read"]), route: "GET /v1/tenants/{tid}/invites", want: false },
    { who: caller("admin", ["members:write"], [{ project: "p1", role: "admin" }]), route: "GET /v1/tenants/{tid}/invites", want: false },
    { who: caller("viewer", []), route: "POST /v1/tenants/{tid}/keys", want: true },
    { who: caller("cr_0123456789abcdef", ["team_settings:write"]), route: "POST /v1/tenants/{tid}/rename", want: true },
    { who: caller("member", []), route: "POST /v1/x", want: false },
    { who: caller("admin", []), route: "POST /v1/x", want: true },
    { who: caller("cr_0123456789abcdef", []), route: "POST /v1/x", want: false },
    { who: caller("owner", []), route: "DELETE /v1/unknown", want: false },
  ];
  for (const c of cases) assert.equal(can(c.who, c.route), c.want, `${c.who.role} ${c.route}`);
  assert.equal(can(null, "POST /v1/tenants/{tid}/keys"), false);

  // On one project's object a limited member has the role of that grant.
  const ack = "POST /v1/alerts/{id}/ack";
  const objectRoutes = { [ack]: { min_role: "responder", self_only: false, permission: "alerts:write", scope: "object", unrestricted_only: false } };
  const defs = [
    { id: "viewer", name: "Viewer", builtin: true, permissions: ["alerts:read"] },
    { id: "responder", name: "Responder", builtin: true, permissions: ["alerts:read", "alerts:write"] },
  ];
  const limited = {
    role: "member", role_name: "Member", permissions: ["alerts:read", "alerts:write"], roles: [], role_defs: defs, routes: objectRoutes,
    projects: [{ project: "web", role: "responder" }, { project: "api", role: "viewer" }],
  };
  const whole = { ...limited, projects: null };
  const inCases = [
    [limited, "web", true],
    [limited, "api", false],
    [limited, "other", false],
    [whole, "api", true],
  ];
  for (const [who, project, want] of inCases) assert.equal(canIn(who, ack, project), want, `${project} ${who.projects === null}`);
});

test("page addresses match their patterns", () => {
  assert.deepEqual(match("/teams/:tid/:page", "/teams/ab12/plan"), { tid: "ab12", page: "plan" });
  assert.deepEqual(match("/invite/:token", "/invite/a%2Fb"), { token: "a/b" });
  assert.equal(match("/teams/:tid/:page", "/teams/ab12"), null);
  assert.equal(match("/teams/:tid/:page", "/other/ab12/plan"), null);
  assert.equal(match("/invite/:token", "/invite/%E0%A4%A"), null);
});

test("the sign-in redirect stays on this site", () => {
  const cases = [
    [null, "/"],
    ["/teams/x/keys", "/teams/x/keys"],
    ["/invite/abc?x=1", "/invite/abc?x=1"],
    ["//evil.example/", "/"],
    ["/\\evil.example", "/"],
    ["https://evil.example/", "/"],
    ["javascript:alert(1)", "/"],
    ["", "/"],
  ];
  for (const [given, want] of cases) assert.equal(safeNext(given), want, String(given));
  // A status page or report to return to is loaded as a page of its own.
  for (const [path, want] of [["/status/acme", true], ["/public/reports/x", true], ["/teams/t/alerts", false], ["/statuses", false]]) {
    assert.equal(servedByDaemon(path), want, path);
  }
});

test("the alert feed keeps each alert once, in its latest change", () => {
  const a = (id, seq, state = "firing") => ({ id, updated_seq: seq, state });
  const start = feed.mergeAlerts(new Map(), [a("x", 1), a("y", 2)]);
  const cases = [
    { name: "a later change replaces", changes: [a("x", 3, "acked")], want: { x: [3, "acked"], y: [2, "firing"] } },
    { name: "an older change is ignored", changes: [a("y", 1, "resolved")], want: { x: [1, "firing"], y: [2, "firing"] } },
    { name: "a repeated change stays one", changes: [a("x", 1), a("x", 1)], want: { x: [1, "firing"], y: [2, "firing"] } },
    { name: "a new alert is added", changes: [a("z", 4)], want: { x: [1, "firing"], y: [2, "firing"], z: [4, "firing"] } },
  ];
  for (const c of cases) {
    const got = feed.mergeAlerts(start, c.changes);
    assert.deepEqual(Object.fromEntries([...got].map(([k, v]) => [k, [v.updated_seq, v.state]])), c.want, c.name);
  }
  assert.equal(start.size, 2, "merging leaves the old map as it was");
});

test("the feed backs off after failures and honours Retry-After", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 9].map((n) => feed.retryDelay(n, null)), [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  assert.equal(feed.retryDelay(0, 7), 7000);
  assert.equal(feed.retryDelay(3, 0), 1000);
});

test("cron schedules refuse and fire as the daemon's do", () => {
  const refused = [
    ["*".repeat(129), "longer than 128 bytes"],
    ["", "has 0 fields, want 5 (minute hour day-of-month month day-of-week)"],
    ["* * * * * *", "has 6 fields, want 5 (minute hour day-of-month month day-of-week)"],
    ["1,,2 * * * *", "minute: empty list item"],
    ["5-1 * * * *", 'minute: range "5-1" runs backwards'],
    ["60 * * * *", 'minute: value "60" is outside 0-59'],
    ["-1 * * * *", 'minute: value "" is outside 0-59'],
    ["0 0 0 * *", 'day of month: value "0" is outside 1-31'],
    ["0 0 * foo *", 'month: value "foo" is outside 1-12'],
    ["0 0 * * monday", 'day of week: value "monday" is outside 0-7'],
    ['0 0 * * "x', 'day of week: value "\\"x" is outside 0-7'],
    ["* * * * */8", 'day of week: bad step "8"'],
    ["*/+-5 * * * *", 'minute: bad step "+-5"'],
    ["*/5/2 * * * *", 'minute: bad step "5/2"'],
    ["5-1/0 * * * *", 'minute: bad step "0"'],
    ["0 0 30 2 *", "never fires: no month has that day"],
    ["0 0 31 4 */2", "never fires: no month has that day"],
  ];
  for (const [expression, want] of refused) {
    assert.throws(() => cron.parseCron(expression), (e) => e instanceof cron.CronError && e.message === want, expression);
  }
  for (const expression of ["0 0 31 4 mon", "0 0 29 2 *", " 0\t0  1\n1 \u00a00 ", "+5 00 1 JAN,Jul MON-fri", "0 0 * * 0-7"]) {
    assert.doesNotThrow(() => cron.parseCron(expression), expression);
  }
  const at = (y, m, d, hh, mm) => Date.UTC(y, m - 1, d, hh, mm);
  const next = [
    // Friday 09:00 local to Monday 09:00 local, across both changes.
    ["0 9 * * mon-fri", "Europe/Berlin", at(2026, 3, 27, 8, 0), at(2026, 3, 30, 7, 0)],
    ["0 9 * * mon-fri", "Europe/Berlin", at(2026, 10, 23, 7, 0), at(2026, 10, 26, 8, 0)],
    ["0 9 * * mon-fri", "Europe/Berlin", at(2026, 3, 30, 6, 59), at(2026, 3, 30, 7, 0)],
    // A skipped wall time fires at the change, the next day as usual.
    ["30 2 * * *", "Europe/Berlin", at(2026, 3, 28, 12, 0), at(2026, 3, 29, 1, 0)],
    ["30 2 * * *", "Europe/Berlin", at(2026, 3, 29, 1, 0), at(2026, 3, 30, 0, 30)],
    ["15 2 * * *", "America/New_York", at(2026, 3, 7, 12, 0), at(2026, 3, 8, 7, 0)],
    // A repeated wall time fires once, at its first pass.
    ["30 1 * * *", "America/New_York", at(2026, 10, 31, 12, 0), at(2026, 11, 1, 5, 30)],
    ["30 1 * * *", "America/New_York", at(2026, 11, 1, 5, 30), at(2026, 11, 2, 6, 30)],
    // Strictly after: a firing instant moves on, a moment before it does not.
    ["*/15 * * * *", "UTC", at(2026, 6, 1, 10, 7), at(2026, 6, 1, 10, 15)],
    ["*/15 * * * *", "UTC", at(2026, 6, 1, 10, 15), at(2026, 6, 1, 10, 30)],
    ["*/15 * * * *", "UTC", at(2026, 6, 1, 10, 15) - 1, at(2026, 6, 1, 10, 15)],
    ["5/20 * * * *", "UTC", at(2026, 6, 1, 10, 45), at(2026, 6, 1, 11, 5)],
    ["0 0 * * 7", "UTC", at(2026, 6, 15, 0, 0), at(2026, 6, 21, 0, 0)],
    // Day fields: a star in either means both must hold, else either.
    ["0 0 */10 * mon", "UTC", at(2026, 5, 12, 0, 0), at(2026, 6, 1, 0, 0)],
    ["0 0 1,11,21,31 * mon", "UTC", at(2026, 6, 1, 0, 0), at(2026, 6, 8, 0, 0)],
    ["0 0 31 4 mon", "UTC", at(2026, 4, 1, 0, 0), at(2026, 4, 6, 0, 0)],
    // February 29 is found eight years on (2100 is no leap year).
    ["0 0 29 2 *", "UTC", at(2028, 3, 1, 0, 0), at(2032, 2, 29, 0, 0)],
    ["0 0 29 2 *", "UTC", at(2096, 3, 1, 0, 0), at(2104, 2, 29, 0, 0)],
    ["0 12 * * *", "Asia/Tokyo", at(2026, 6, 1, 0, 0), at(2026, 6, 1, 3, 0)],
  ];
  for (const [expression, zone, from, want] of next) {
    const got = cron.nextRun(cron.parseCron(expression), from, zone);
    assert.equal(got === null ? null : new Date(got).toISOString(), new Date(want).toISOString(), `${expression} in ${zone}`);
  }
  assert.deepEqual(
    cron.nextRuns("0 3 * * sat,sun", "Europe/Berlin", at(2026, 12, 18, 12, 0), 3).map((ms) => new Date(ms).toISOString()),
    ["2026-12-19T02:00:00.000Z", "2026-12-20T02:00:00.000Z", "2026-12-26T02:00:00.000Z"],
  );
  assert.equal(cron.zoneKnown("Mars/Olympus"), false);
  assert.equal(cron.zoneKnown("Europe/Berlin"), true);
});

test("who is on call follows the daemon's rotation, windows and overrides", () => {
  const utc = (y, mo, d, h, mi, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
  const local = (y, mo, d, h, mi) => Date.UTC(y, mo - 1, d, h, mi) / 1000;
  const rot = (participants, start, shift_minutes, extra = {}) => ({ participants, rotation_start: start, shift_minutes, ...extra });
  const { NANO } = oncall;
  const schedules = {
    // Monday 2026-03-23 09:00 in Berlin; summer time begins on the 29th.
    berlinSpring: { name: "s", timezone: "Europe/Berlin", layers: [rot(["a", "b", "c"], utc(2026, 3, 23, 8, 0), 1440)] },
    // Monday 2026-10-19 09:00 CEST; Berlin goes back to CET on the 25th.
    berlinAutumn: { name: "s", timezone: "Europe/Berlin", layers: [rot(["a", "b", "c"], utc(2026, 10, 19, 7, 0), 1440)] },
    // Daily from 02:30 local the day before the clocks skip 02:00 to 03:00.
    skipNewYork: { name: "s", timezone: "America/New_York", layers: [rot(["a", "b"], utc(2026, 3, 7, 7, 30), 1440)] },
    skipBerlin: { name: "s", timezone: "Europe/Berlin", layers: [rot(["a", "b"], utc(2026, 3, 28, 1, 30), 1440)] },
    // Hourly from 00:00 CEST on 25 October 2026, when 02:00 repeats.
    repeated: { name: "s", timezone: "Europe/Berlin", layers: [rot(["a", "b", "c"], utc(2026, 10, 24, 22, 0), 60)] },
    business: {
      name: "s",
      timezone: "UTC",
      layers: [
        rot(["night"], utc(2026, 1, 1, 0, 0), 10080),
        rot(["day"], utc(2026, 1, 1, 0, 0), 10080, { name: "business hours", restriction: { start_minute: 540, end_minute: 1020, days: [1, 2, 3, 4, 5] } }),
      ],
    },
    later: { name: "s", layers: [rot(["x"], utc(2026, 1, 1, 0, 0), 60), rot(["y"], utc(2026, 6, 1, 0, 0), 60)] },
    onlyFuture: { name: "s", layers: [rot(["y"], utc(2026, 6, 1, 0, 0), 60)] },
    nightNewYork: {
      name: "s",
      timezone: "America/New_York",
      layers: [rot(["a"], utc(2026, 1, 1, 0, 0), 1440, { restriction: { start_minute: 1320, end_minute: 360, days: [1] } })],
    },
    empty: { name: "s", layers: [rot([], utc(2026, 1, 1, 0, 0), 60)] },
    noShift: { name: "s", layers: [rot(["a"], utc(2026, 1, 1, 0, 0), 0)] },
    negative: { name: "s", layers: [rot(["a"], utc(2026, 1, 1, 0, 0), -5)] },
    huge: { name: "s", layers: [rot(["a", "b"], utc(2026, 1, 1, 0, 0), 2 ** 62)] },
    unknownZone: { name: "s", timezone: "Nowhere/Land", layers: [rot(["a", "b"], utc(2026, 1, 1, 0, 0), 1440)] },
    otherCase: { name: "s", timezone: "europe/berlin", layers: [rot(["a", "b"], utc(2026, 1, 1, 23, 0), 1440)] },
  };
  const probes = [
    ["berlinSpring", utc(2026, 3, 23, 8, 0), "a", "layer 1"],
    ["berlinSpring", utc(2026, 3, 24, 7, 59, 59), "a"],
    ["berlinSpring", utc(2026, 3, 24, 8, 0), "b"],
    ["berlinSpring", utc(2026, 3, 25, 8, 0), "c"],
    ["berlinSpring", utc(2026, 3, 29, 6, 59, 59), "c"],
    ["berlinSpring", utc(2026, 3, 29, 7, 0), "a"],
    ["berlinSpring", utc(2026, 3, 30, 6, 59, 59), "a"],
    ["berlinSpring", utc(2026, 3, 30, 7, 0), "b"],
    ["berlinSpring", utc(2026, 10, 26, 7, 59, 59), "a"],
    ["berlinSpring", utc(2026, 10, 26, 8, 0), "b"],
    ["berlinSpring", utc(2026, 3, 23, 7, 59, 59), ""],
    ["berlinAutumn", utc(2026, 10, 25, 6, 59, 59), "c"],
    ["berlinAutumn", utc(2026, 10, 25, 7, 0), "c"],
    ["berlinAutumn", utc(2026, 10, 25, 8, 0), "a"],
    ["berlinAutumn", utc(2026, 10, 26, 8, 0), "b"],
    ["berlinAutumn", utc(2027, 10, 19, 6, 59, 59), "b"],
    ["berlinAutumn", utc(2027, 10, 19, 7, 0), "c"],
    ["skipNewYork", utc(2026, 3, 8, 6, 59, 59), "a"],
    ["skipNewYork", utc(2026, 3, 8, 7, 0), "b"],
    ["skipBerlin", utc(2026, 3, 29, 1, 30), "a"],
    ["skipBerlin", utc(2026, 3, 29, 1, 30) + NANO, "b"],
    ["repeated", utc(2026, 10, 24, 22, 59, 59), "a"],
    ["repeated", utc(2026, 10, 24, 23, 0), "b"],
    ["repeated", utc(2026, 10, 25, 0, 30), "b"],
    ["repeated", utc(2026, 10, 25, 1, 0), "c"],
    ["repeated", utc(2026, 10, 25, 2, 0), "a"],
    ["business", utc(2026, 3, 4, 12, 0), "day", "business hours"],
    ["business", utc(2026, 3, 7, 12, 0), "night", "layer 1"],
    ["business", utc(2026, 3, 4, 20, 0), "night"],
    ["business", utc(2026, 3, 4, 17, 0), "night"],
    ["business", utc(2026, 3, 4, 9, 0), "day"],
    ["later", utc(2026, 5, 31, 23, 59, 59), "x", "layer 1"],
    ["later", utc(2026, 6, 1, 0, 0), "y", "layer 2"],
    ["onlyFuture", utc(2026, 1, 1, 0, 0), ""],
    ["nightNewYork", utc(2026, 1, 13, 3, 0), "a"],
    ["nightNewYork", utc(2026, 1, 13, 2, 59), ""],
    ["empty", utc(2026, 2, 1, 0, 0), ""],
    ["noShift", utc(2026, 2, 1, 0, 0), ""],
    ["negative", utc(2026, 2, 1, 0, 0), ""],
    ["huge", utc(2200, 2, 1, 0, 0), "a"],
    // A zone the browser does not know is read as UTC; another letter case resolves.
    ["unknownZone", utc(2026, 1, 2, 0, 0), "b"],
    ["otherCase", utc(2026, 1, 2, 22, 59, 59), "a"],
    ["otherCase", utc(2026, 1, 2, 23, 0), "b"],
  ];
  for (const [name, at, want, via] of probes) {
    const got = oncall.onCallAt(schedules[name], at);
    assert.equal(got.account_id, want, `${name} at ${at}`);
    assert.equal(got.on_call, want !== "", `${name} at ${at}`);
    if (via !== undefined) assert.equal(got.via, via, `${name} at ${at}`);
  }

  const far = rot(["a"], utc(2020, 1, 6, 8, 0), 1440);
  const real = { name: "s", timezone: "Europe/Berlin", layers: [far] };
  assert.equal(oncall.onCallAt(real, utc(2026, 7, 15, 7, 0)).account_id, "a");
  const shifts = [
    [utc(2026, 7, 15, 7, 0), 2382],
    [utc(2026, 7, 15, 6, 59, 59), 2381],
    [utc(2026, 12, 15, 8, 0), 2535],
    [utc(2026, 12, 15, 7, 59, 59), 2534],
    [utc(2020, 1, 6, 7, 59, 59), null],
    [utc(2020, 1, 6, 8, 0), 0],
  ];
  const berlin = oncall.scheduleZone(real);
  for (const [at, want] of shifts) assert.equal(oncall.shiftsElapsed(far, at, berlin), want, `shift at ${at}`);
  assert.equal(berlin.offsetAt(utc(2026, 3, 29, 0, 59, 59)), 3600);
  assert.equal(berlin.offsetAt(utc(2026, 3, 29, 1, 0)), 7200);

  // 2026-03-06 is a Friday; local wall times as seconds.
  const night = { start_minute: 1320, end_minute: 360, days: [5] };
  const windows = [
    [night, local(2026, 3, 6, 23, 0), true],
    [night, local(2026, 3, 7, 3, 0), true],
    [night, local(2026, 3, 6, 3, 0), false],
    [night, local(2026, 3, 7, 6, 0), false],
    [night, local(2026, 3, 6, 12, 0), false],
    [night, local(2026, 3, 7, 22, 0), false],
    [{}, local(2026, 3, 8, 0, 0), true],
    [{ days: [1] }, local(2026, 3, 8, 12, 0), false],
    [{ start_minute: 1200, end_minute: 1440 }, local(2026, 3, 8, 23, 59), true],
    [{ start_minute: 600, end_minute: 600 }, local(2026, 3, 8, 5, 0), true],
    [{ start_minute: 540, end_minute: 1020 }, local(2026, 3, 8, 9, 0), true],
    [{ start_minute: 540, end_minute: 1020 }, local(2026, 3, 8, 8, 59), false],
  ];
  for (const [r, at, want] of windows) assert.equal(oncall.activeAt(r, at), want, `${JSON.stringify(r)} at ${at}`);

  // Overrides beat the layers; the one created last wins; the end is exclusive.
  const s = schedules.business;
  const o = (id, account_id, starts_at, ends_at, created_at) => ({ id, account_id, starts_at, ends_at, created_at });
  const overrides = [
    o("o1", "early", utc(2026, 3, 4, 11, 0), utc(2026, 3, 4, 14, 0), 100),
    o("o2", "late", utc(2026, 3, 4, 10, 0), utc(2026, 3, 4, 13, 0), 200),
  ];
  const resolved = [
    [utc(2026, 3, 4, 10, 30), "late", "override"],
    [utc(2026, 3, 4, 11, 30), "late", "override"],
    [utc(2026, 3, 4, 13, 0), "early", "override"],
    [utc(2026, 3, 4, 14, 0), "day", "business hours"],
    [utc(2026, 3, 4, 9, 59, 59), "day", "business hours"],
  ];
  for (const [at, want, via] of resolved) {
    const got = oncall.resolve(s, overrides, at);
    assert.deepEqual([got.account_id, got.via], [want, via], `override at ${at}`);
  }

  // The picture: stretches per person, cut where a window opens or closes
  // and where an override starts and ends.
  const seg = (start, end, account_id, via) => ({ start, end, account_id, via });
  assert.deepEqual(oncall.timeline(s, overrides, utc(2026, 3, 4, 0, 0), utc(2026, 3, 5, 0, 0)), [
    seg(utc(2026, 3, 4, 0, 0), utc(2026, 3, 4, 9, 0), "night", "layer 1"),
    seg(utc(2026, 3, 4, 9, 0), utc(2026, 3, 4, 10, 0), "day", "business hours"),
    seg(utc(2026, 3, 4, 10, 0), utc(2026, 3, 4, 13, 0), "late", "override"),
    seg(utc(2026, 3, 4, 13, 0), utc(2026, 3, 4, 14, 0), "early", "override"),
    seg(utc(2026, 3, 4, 14, 0), utc(2026, 3, 4, 17, 0), "day", "business hours"),
    seg(utc(2026, 3, 4, 17, 0), utc(2026, 3, 5, 0, 0), "night", "layer 1"),
  ]);
  // Across the change to summer time the daily hand-over stays at 09:00 local.
  assert.deepEqual(oncall.timeline(schedules.berlinSpring, [], utc(2026, 3, 28, 0, 0), utc(2026, 3, 31, 0, 0)), [
    seg(utc(2026, 3, 28, 0, 0), utc(2026, 3, 28, 8, 0), "b", "layer 1"),
    seg(utc(2026, 3, 28, 8, 0), utc(2026, 3, 29, 7, 0), "c", "layer 1"),
    seg(utc(2026, 3, 29, 7, 0), utc(2026, 3, 30, 7, 0), "a", "layer 1"),
    seg(utc(2026, 3, 30, 7, 0), utc(2026, 3, 31, 0, 0), "b", "layer 1"),
  ]);
  // A window past midnight in a zone that changes offset inside it.
  const nights = {
    name: "s",
    timezone: "America/New_York",
    layers: [rot(["a"], utc(2026, 1, 1, 0, 0), 1440, { restriction: { start_minute: 1320, end_minute: 360, days: [6] } })],
  };
  assert.deepEqual(oncall.timeline(nights, [], utc(2026, 3, 7, 0, 0), utc(2026, 3, 9, 0, 0)), [
    // Saturday 22:00 EST to Sunday 06:00 EDT: seven real hours.
    seg(utc(2026, 3, 8, 3, 0), utc(2026, 3, 8, 10, 0), "a", "layer 1"),
  ]);
  // Every stretch agrees with the answer at its start and just before its end.
  const spans = oncall.timeline(schedules.skipBerlin, [], utc(2026, 3, 27, 0, 0), utc(2026, 4, 3, 0, 0));
  for (const sp of spans) {
    assert.equal(oncall.onCallAt(schedules.skipBerlin, sp.start).account_id, sp.account_id);
    assert.equal(oncall.onCallAt(schedules.skipBerlin, Math.ceil(sp.end) - 1).account_id, sp.account_id);
  }
  assert.equal(spans[1].start, utc(2026, 3, 29, 1, 30) + NANO);

  // A refused schedule's sentences land beside the fields they are about.
  const refusals = [
    [["every schedule needs a name"], { name: "Every schedule needs a name." }, []],
    [['schedule "a \\"b\\"": unknown timezone "Mars/Base"'], { timezone: 'Unknown timezone "Mars/Base".' }, []],
    [['schedule "s": name exceeds 200 characters'], { name: "Name exceeds 200 characters." }, []],
    [
      ['schedule "s": layer 1: shift_minutes must be between 1 and 5256000', 'schedule "s": layer 1: rotation_start must be a unix timestamp'],
      { "layers[1].shift_minutes": "shift_minutes must be between 1 and 5256000.", "layers[1].rotation_start": "rotation_start must be a unix timestamp." },
      [],
    ],
    [['schedule "s": layer 0 needs at least one participant'], { "layers[0].participants": "Needs at least one participant." }, []],
    [
      ['schedule "s": layer 2: restriction window is empty', 'schedule "s": layer 2: restriction days must be 0 (Sunday) through 6'],
      { "layers[2].restriction": "Restriction window is empty. Restriction days must be 0 (Sunday) through 6." },
      [],
    ],
    [['schedule "s": at most 50 layers are allowed'], {}, ["at most 50 layers are allowed"]],
    [
      ['account "acc_b" is a viewer, and viewers cannot be on call', 'account "gone" is not a member of this tenant'],
      { "layers[1].participants": "acc_b is a viewer, and viewers cannot be on call.", "layers[0].participants": "gone is not a member of this team." },
      [],
    ],
    [['account "stranger" is not a member of this tenant'], {}, ['account "stranger" is not a member of this tenant']],
  ];
  const layersOf = [{ participants: ["acc_a", "gone"] }, { participants: ["acc_b"] }, { participants: [] }];
  for (const [sentences, fields, rest] of refusals) {
    assert.deepEqual(oncall.scheduleFieldErrors(sentences, layersOf), { fields, rest }, sentences.join(" | "));
  }
  assert.deepEqual(oncall.scheduleFieldErrors(['account "acc_b" is a viewer, and viewers cannot be on call'], layersOf, (id) => `<${id}>`).fields, {
    "layers[1].participants": "<acc_b> is a viewer, and viewers cannot be on call.",
  });
});

test("integration refusals land beside their fields, and an endpoint's health and refused address are told", () => {
  assert.deepEqual(notify.fieldsOfSentences(["url is required", "too many events"]), {
    fields: { url: "Url is required", events: "Too many events" },
    rest: [],
  });
  // "webhook_url" is not taken for "url", and two sentences on one key join.
  assert.deepEqual(notify.fieldsOfSentences(["webhook_url must be an http or https URL", "token too long", "token has an invalid format"]), {
    fields: { webhook_url: "Webhook_url must be an http or https URL", token: "Token too long Token has an invalid format" },
    rest: [],
  });
  assert.deepEqual(notify.fieldsOfSentences(["name is reserved for the relay", "type must be webhook, telegram, slack, discord, or apns"]), {
    fields: { name: "Name is reserved for the relay" },
    rest: ["Type must be webhook, telegram, slack, discord, or apns"],
  });
  assert.deepEqual(notify.parseEvents(" alert.firing, ,alert.resolved ,"), ["alert.firing", "alert.resolved"]);

  assert.equal(notify.healthText({ enabled: true, last_error: "", consecutive_failures: 0 }), null);
  assert.equal(
    notify.healthText({ enabled: false, last_error: "webhook: endpoint returned 500", consecutive_failures: 10 }),
    "Switched off after 10 failed deliveries in a row. Last error: webhook: endpoint returned 500",
  );
  assert.equal(notify.healthText({ enabled: false, last_error: "", consecutive_failures: 0 }), "Switched off: nothing is sent until it is enabled again.");
  assert.equal(
    notify.healthText({ enabled: true, last_error: "timeout", consecutive_failures: 1 }),
    "1 failed delivery in a row. Last error: timeout. It is switched off after repeated failures.",
  );

  // A destination the guarded client refused is explained, whatever wraps
  // the daemon's words; other errors are not.
  const refused = "webhook: refusing to connect: the host does not resolve, or resolves to a blocked address";
  for (const error of [refused, `Post "http://127.0.0.1:9101/hook": ${refused}`]) {
    assert.match(notify.refusedAddressHint(error) ?? "", /--unsafe-loopback-webhooks/, error);
  }
  for (const error of [undefined, "", "webhook: endpoint returned 500", "timeout"]) assert.equal(notify.refusedAddressHint(error), null, String(error));
});

test("roles handed out, outranking, the password asked again, and an account deletion's outcome per team", () => {
  const defs = [
    { id: "owner", name: "Owner", builtin: true, permissions: ["members:write", "team_settings:write", "alerts:write"] },
    { id: "admin", name: "Admin", builtin: true, permissions: ["members:write", "alerts:write"] },
    { id: "member", name: "Member", builtin: true, permissions: ["alerts:write"] },
    { id: "viewer", name: "Viewer", builtin: true, permissions: [] },
    { id: "cr_1", name: "Billing", builtin: false, permissions: ["billing:write"] },
  ];
  const as = (role) => ({ role, role_name: role, permissions: defs.find((d) => d.id === role).permissions, projects: null, roles: [], role_defs: defs, routes: {} });
  assert.equal(notify.mayGrant(as("owner"), "owner"), true);
  assert.equal(notify.mayGrant(as("admin"), "owner"), false);
  assert.equal(notify.mayGrant(as("admin"), "admin"), true);
  assert.equal(notify.mayGrant(as("admin"), "cr_1"), false, "a permission the admin lacks");
  assert.equal(notify.mayGrant(as("admin"), "cr_gone"), false, "a role the team does not define");
  assert.equal(notify.outranks(as("admin"), { role: "member", projects: null }), true);
  assert.equal(notify.outranks(as("admin"), { role: "member", projects: [{ role: "viewer" }, { role: "cr_1" }] }), false, "a grant above the caller");
  assert.equal(notify.outranks(as("admin"), { role: "owner", projects: null }), false);

  assert.equal(notify.roleChangeNeedsPassword(as("owner"), "member", "admin"), true, "admin manages members");
  assert.equal(notify.roleChangeNeedsPassword(as("owner"), "member", "viewer"), false);
  assert.equal(notify.roleChangeNeedsPassword(as("owner"), "owner", "member"), true, "demoting an owner");
  assert.equal(notify.roleChangeNeedsPassword(as("owner"), "admin", "admin"), false, "the same role again");

  const me = "a1";
  assert.equal(notify.teamFate(me, "owner", [{ account_id: me, role: "owner" }]), "erased");
  assert.equal(notify.teamFate(me, "owner", [{ account_id: me, role: "owner" }, { account_id: "b", role: "admin" }]), "blocked");
  assert.equal(notify.teamFate(me, "owner", [{ account_id: me, role: "owner" }, { account_id: "b", role: "owner" }]), "leaves");
  assert.equal(notify.teamFate(me, "member", [{ account_id: me, role: "member" }, { account_id: "b", role: "owner" }]), "leaves");
  assert.equal(notify.teamFate(me, "owner", null), "unknown");
  assert.equal(notify.teamFate(me, "viewer", null), "leaves");
});

test("the feed resumes from its cursor and asks without waiting first", async () => {
  const asked = [];
  const answers = [
    { alerts: [{ id: "x", project: "web", updated_seq: 4, state: "firing" }], config_versions: { web: 1 }, cursor: 4 },
    { alerts: [{ id: "x", project: "web", updated_seq: 6, state: "acked" }], config_versions: { web: 1 }, cursor: 6 },
  ];
  const f = new feed.AlertFeed("t1", async (path, tenant) => {
    asked.push([path, tenant]);
    const a = answers.shift();
    if (a === undefined) throw new Error("asked once too often");
    return a;
  });
  const first = await f.current();
  assert.equal(first.get("x").state, "firing");
  const second = await f.current();
  assert.equal(second.get("x").state, "acked");
  assert.deepEqual(asked, [
    ["/v1/pull?cursor=0&wait=0", "t1"],
    ["/v1/pull?cursor=4&wait=0", "t1"],
  ]);
});

test("after a failed poll the feed asks again without parking, so a reader of the current alerts is answered", async () => {
  const asked = [];
  const answers = [
    { alerts: [{ id: "x", project: "web", updated_seq: 2, state: "firing" }], config_versions: { web: 1 }, cursor: 2 },
    new api.ApiError("network", 0, "connection reset"),
    { alerts: [{ id: "x", project: "web", updated_seq: 3, state: "acked" }], config_versions: { web: 1 }, cursor: 3 },
  ];
  const f = new feed.AlertFeed("t1", async (path) => {
    const next = answers.shift();
    // Past the script the poll parks until the feed stops.
    if (next === undefined) return await new Promise(() => {});
    asked.push(path);
    if (next instanceof Error) throw next;
    return next;
  });
  const stop = f.subscribe(() => {});
  await until(() => asked.length === 2 && f.snapshot().status === "retrying");
  const current = await f.current();
  stop();
  assert.equal(current.get("x").state, "acked");
  assert.deepEqual(asked, ["/v1/pull?cursor=0&wait=0", "/v1/pull?cursor=2&wait=50", "/v1/pull?cursor=2&wait=0"]);
});

test("a rate-limited read is asked again after the named wait; a write is not", async () => {
  const real = globalThis.fetch;
  const calls = [];
  let answers = [];
  globalThis.fetch = async (path, init) => {
    calls.push(`${init.method} ${path}`);
    const [status, body] = answers.shift();
    return new Response(JSON.stringify(body), { status, headers: { "Retry-After": "1" } });
  };
  try {
    answers = [[429, { error: "rate limit exceeded" }], [200, { ok: true }]];
    assert.deepEqual(await api.request("GET", "/v1/projects"), { ok: true });
    assert.deepEqual(calls, ["GET /v1/projects", "GET /v1/projects"]);
    calls.length = 0;
    globalThis.document = { cookie: "" };
    answers = [[429, { error: "rate limit exceeded" }], [200, { ok: true }]];
    await assert.rejects(api.request("POST", "/v1/projects", {}), (e) => e.kind === "ratelimited");
    assert.deepEqual(calls, ["POST /v1/projects"]);
  } finally {
    globalThis.fetch = real;
    delete globalThis.document;
  }
});

test("a raw request's refusal tells the shell as a JSON request's does: sign in again, or read the role again", async () => {
  const real = globalThis.fetch;
  let sessionLives = false;
  let answer = [401, {}];
  globalThis.fetch = async (path) => {
    if (path === api.SESSION_PATH) return new Response("{}", { status: sessionLives ? 200 : 401 });
    const [status, body] = answer;
    return new Response(JSON.stringify(body), { status });
  };
  const ended = [];
  const forbidden = [];
  const offSession = api.onSessionEnded((e) => ended.push(e.status));
  const offForbidden = api.onForbidden((e) => forbidden.push(e.status));
  const cases = [
    // status, body, the session still lives, kind, session ended, forbidden
    [401, { error: "unauthorized" }, false, "session", [401], []],
    // A 401 while the session lives is about the request's own credential.
    [401, { error: "wrong password" }, true, "invalid", [], []],
    [403, { error: "forbidden" }, true, "forbidden", [], [403]],
    [404, { error: "not found" }, true, "notfound", [], []],
    [429, { error: "rate limit exceeded" }, true, "ratelimited", [], []],
  ];
  try {
    for (const [status, body, lives, kind, wantEnded, wantForbidden] of cases) {
      ended.length = 0;
      forbidden.length = 0;
      sessionLives = lives;
      answer = [status, body];
      const res = await api.rawRequest("GET", "/v1/artifact", { tenant: "t1", accept: "*/*" });
      const err = await api.failureOf(res);
      assert.equal(err.kind, kind, `${status} ${JSON.stringify(body)}`);
      assert.deepEqual(ended, wantEnded, `session listener after ${status}`);
      assert.deepEqual(forbidden, wantForbidden, `forbidden listener after ${status}`);
    }
  } finally {
    offSession();
    offForbidden();
    globalThis.fetch = real;
  }
});

test("a project that leaves the feed takes its alerts with it, and a rename reads everything again", async () => {
  const a = (id, project, seq, state = "firing") => ({ id, project, rule: "r", updated_seq: seq, state });
  const asked = [];
  const answers = [
    { alerts: [a("x", "web", 1), a("y", "db", 2)], config_versions: { db: 1, web: 1 }, cursor: 2 },
    // "db" was deleted: nothing about its alert comes, and everything is read again.
    { alerts: [], config_versions: { web: 1 }, cursor: 3 },
    { alerts: [a("x", "web", 1)], config_versions: { web: 1 }, cursor: 3 },
    // "web" was renamed to "site": its alert moved without a change number of its own.
    { alerts: [], config_versions: { site: 2 }, cursor: 4 },
    { alerts: [a("x", "site", 1)], config_versions: { site: 2 }, cursor: 4 },
  ];
  const f = new feed.AlertFeed("t1", async (path) => {
    const next = answers.shift();
    // Past the script the poll parks until the feed stops.
    if (next === undefined) return await new Promise(() => {});
    asked.push(path);
    return next;
  });
  const seen = [];
  const stop = f.subscribe(() => seen.push(f.snapshot()));
  await until(() => answers.length === 0 && seen.at(-1).alerts.get("x")?.project === "site");
  stop();
  const states = seen.filter((s) => s.status === "live").map((s) => [...s.alerts.values()].map((x) => `${x.id}@${x.project}`).sort().join(","));
  assert.deepEqual(states, ["x@web,y@db", "x@web", "x@web", "", "x@site"]);
  assert.deepEqual(asked, [
    "/v1/pull?cursor=0&wait=0",
    "/v1/pull?cursor=2&wait=50",
    "/v1/pull?cursor=0&wait=0",
    "/v1/pull?cursor=3&wait=50",
    "/v1/pull?cursor=0&wait=0",
  ]);

  const kept = new Map([["x", a("x", "web", 1)]]);
  assert.equal(feed.keepProjects(kept, ["web"]), kept, "nothing gone: the same map");
  assert.equal(feed.keepProjects(kept, ["db"]).size, 0);
});

// Polls a condition of the unit tests' own fakes (no browser, no clock).
async function until(cond) {
  for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setImmediate(r));
  assert.ok(cond(), "the condition came true");
}

test("an alert filter reads its message, rule, project, sources and identifiers", () => {
  const alert = {
    last_message: "Disk FULL on db-1",
    rule: "disk",
    project: "web",
    source: "",
    reported_by: [{ source: "api-server" }],
    identifiers: { mount: "/var" },
  };
  for (const [needle, want] of [
    ["", true],
    ["disk full", true],
    ["api-ser", true],
    ["/var", true],
    ["mount", true],
    ["web", true],
    ["nothing", false],
  ]) {
    assert.equal(feed.textMatches(needle, alert), want, needle);
  }
});

test("what holds a rule's notifications: a live mute first, else a covering window", () => {
  const now = 10_000;
  const win = (over) => ({
    id: "mw_1",
    name: "upgrade",
    created_at: 100,
    updated_at: 100,
    scope: { project: false, checks: [], sources: [], rules: [] },
    current: { start: 9000, end: 12_000 },
    next_occurrences: [],
    ...over,
  });
  const rules = [
    { name: "disk", match: { sources: ["db-1"] } },
    { name: "silence", trigger: { type: "source_silent", sources: ["cron"] } },
    { name: "events", trigger: { type: "event", sources: ["cron"] } },
  ];
  const cases = [
    { name: "nothing", p: { mutes: [], windows: [], rules }, rule: "disk", want: null },
    { name: "a live mute", p: { mutes: [{ rule: "disk", until: 20_000, created_at: 500 }], windows: [], rules }, rule: "disk", want: ["mute", 20_000] },
    { name: "an ended mute", p: { mutes: [{ rule: "disk", until: now, created_at: 500 }], windows: [], rules }, rule: "disk", want: null },
    { name: "a project-wide window", p: { mutes: [], windows: [win({ scope: { project: true, checks: [], sources: [], rules: [] } })], rules }, rule: "other", want: ["maintenance", 12_000] },
    { name: "a window naming the rule", p: { mutes: [], windows: [win({ scope: { project: false, checks: [], sources: [], rules: ["disk"] } })], rules }, rule: "disk", want: ["maintenance", 12_000] },
    { name: "a window naming a matched source", p: { mutes: [], windows: [win({ scope: { project: false, checks: [], sources: ["db-1"], rules: [] } })], rules }, rule: "disk", want: ["maintenance", 12_000] },
    { name: "a window naming a watched source", p: { mutes: [], windows: [win({ scope: { project: false, checks: [], sources: ["cron"], rules: [] } })], rules }, rule: "silence", want: ["maintenance", 12_000] },
    { name: "an event trigger's sources do not count", p: { mutes: [], windows: [win({ scope: { project: false, checks: [], sources: ["cron"], rules: [] } })], rules }, rule: "events", want: null },
    { name: "a window not running now", p: { mutes: [], windows: [win({ scope: { project: true, checks: [], sources: [], rules: [] }, current: null, next_occurrences: [{ start: 11_000, end: 12_000 }] })], rules }, rule: "disk", want: null },
    { name: "a later occurrence running by now", p: { mutes: [], windows: [win({ scope: { project: true, checks: [], sources: [], rules: [] }, current: null, next_occurrences: [{ start: 9_500, end: 13_000 }] })], rules }, rule: "disk", want: ["maintenance", 13_000] },
    { name: "the mute wins over a window", p: { mutes: [{ rule: "disk", until: 11_000, created_at: 500 }], windows: [win({ scope: { project: true, checks: [], sources: [], rules: [] } })], rules }, rule: "disk", want: ["mute", 11_000] },
  ];
  for (const c of cases) {
    const h = holds.holdOf(c.p, c.rule, now);
    assert.deepEqual(h === null ? null : [h.kind, h.until], c.want, c.name);
  }

  const mute = { kind: "mute", until: 20_000, since: 500 };
  assert.equal(holds.heldSinceOpening(mute, 500), true, "a mute set at the opening held it");
  assert.equal(holds.heldSinceOpening(mute, 499), false, "an alert opened before the mute was announced");
  const mw = { kind: "maintenance", window: "w", until: 12_000, since: 9000, createdAt: 100 };
  assert.equal(holds.heldSinceOpening(mw, 9500), true);
  assert.equal(holds.heldSinceOpening(mw, 8999), false, "opened before the occurrence began");
  assert.equal(holds.heldSinceOpening({ ...mw, createdAt: 9600 }, 9500), false, "opened before the window was planned");
  assert.equal(holds.sameHold(mute, { ...mute }), true);
  assert.equal(holds.sameHold(mute, { ...mute, until: 1 }), false);
  assert.equal(holds.sameHold(mw, { ...mw, window: "other" }), false);
  assert.equal(holds.sameHold(null, null), true);
});

test("field errors read in the form's words, and the daemon's sentence where the form has none", () => {
  const words = {
    sentences: {
      ends_at: { gtfield: "Must be after the start." },
      "layers[].shift_minutes": { "*": "A shift lasts at most 3650 days." },
      until: { range: "Choose an end within 90 days." },
    },
    names: { starts_at: "the start", url: "the URL", renotify_minutes: "the re-notify interval" },
  };
  const answer = (fields) => api.errorFromAnswer(400, { error: "validation failed", fields }, null);
  const cases = [
    { f: { field: "ends_at", rule: "gtfield", message: "ends_at fails a comparison against another field" }, want: "Must be after the start." },
    { f: { field: "until", rule: "range", message: "store: mute must end in the future and within 90 days" }, want: "Choose an end within 90 days." },
    { f: { field: "ends_at", rule: "invalid", message: "must be after starts_at" }, want: "Must be after the start" },
    { f: { field: "url", rule: "required", message: "url is required" }, want: "The URL is required" },
    { f: { field: "renotify_minutes", rule: "gte", message: "renotify_minutes must be >= 0" }, want: "The re-notify interval must be at least 0" },
    { f: { field: "name", rule: "max", message: "name must be at most 200" }, want: "Name must be at most 200" },
    { f: { field: "escalations[1].after_minutes", rule: "x", message: "escalations[1].after_minutes must be <= 525600" }, want: "Must be at most 525600" },
    { f: { field: "starts_at_local", rule: "required", message: "starts_at_local is required" }, want: "Starts_at_local is required" },
  ];
  for (const c of cases) {
    const got = wording.wordFields(answer([c.f]), words);
    assert.deepEqual(got, { [c.f.field]: c.want }, c.f.message);
  }
  // Errors made by the portal from a list of sentences carry no rule: "*".
  const sentences = new api.ApiError("invalid", 422, "Check the marked fields.", { "layers[2].shift_minutes": "shift_minutes must be between 1 and 5256000." });
  assert.deepEqual(wording.wordFields(sentences, words), { "layers[2].shift_minutes": "A shift lasts at most 3650 days." });
  assert.deepEqual(wording.wordFields(null, words), {});
});

test("a typed zone becomes the zone it stands for", () => {
  const names = ["UTC", "Europe/Berlin", "America/New_York", "America/Indiana/Knox", "US/Knox"];
  const cases = [
    ["Europe/Berlin", "Europe/Berlin"],
    ["europe/berlin", "Europe/Berlin"],
    ["berlin", "Europe/Berlin"],
    ["New York", "America/New_York"],
    ["utc", "UTC"],
    ["knox", null],
    ["Berl", null],
    ["", null],
  ];
  for (const [typed, want] of cases) assert.equal(oncall.zoneFor(typed, names), want, typed);
});

// The check form's kinds and the log page's query terms, compiled on their own.
execFileSync(
  process.execPath,
  [
    join(web, "node_modules", "typescript", "bin", "tsc"),
    ...["src/check_kinds.ts", "src/log_query.ts"].map((f) => join(web, f)),
    "--outDir", out, "--target", "ES2022", "--module", "ESNext", "--moduleResolution", "bundler",
    "--lib", "ES2022,DOM", "--strict", "--skipLibCheck",
  ],
  { stdio: "inherit" },
);
const kinds = await import(pathToFileURL(join(out, "check_kinds.js")).href);
const logq = await import(pathToFileURL(join(out, "log_query.js")).href);

test("the check form knows the twenty kinds, each with its required parameters", () => {
  assert.equal(kinds.checkKinds.length, 20);
  assert.equal(new Set(kinds.checkKinds.map((k) => k.name)).size, 20);
  const required = (name) => kinds.findKind(name).params.filter((p) => p.required).map((p) => p.name);
  assert.deepEqual(required("httpcheck"), ["url"]);
  assert.deepEqual(required("portscan"), ["host", "ports", "baseline"]);
  assert.deepEqual(required("synthetic"), ["steps"]);
  assert.deepEqual(
    kinds.checkKinds.filter((k) => k.localOnly).map((k) => k.name),
    ["logwatch", "sshcheck"],
  );
  assert.equal(kinds.findKind("nosuchkind"), undefined);
});

test("a parameter's text becomes the value sent, and back", () => {
  const cases = [
    { type: "string", text: "  https://x/ ", value: "  https://x/ " },
    { type: "string", text: "   ", value: undefined },
    { type: "duration", text: "1m30s", value: "1m30s" },
    { type: "int", text: " 42 ", value: 42 },
    { type: "int", text: "4.2", problem: true },
    { type: "bool", text: "false", value: false },
    { type: "bool", text: "yes", problem: true },
    { type: "int_list", text: "200, 204\n301", value: [200, 204, 301] },
    { type: "int_list", text: "200 two", problem: true },
    { type: "string_list", text: "a.example\n\n b.example ", value: ["a.example", "b.example"] },
    { type: "string_map", text: "Accept: text/html\nX-Key: a:b", value: { Accept: "text/html", "X-Key": "a:b" } },
    { type: "string_map", text: "no colon here", problem: true },
    { type: "object_list", text: '[{"url":"https://x/"}]', value: [{ url: "https://x/" }] },
    { type: "object_list", text: '{"url":1}', problem: true },
  ];
  for (const c of cases) {
    const got = kinds.paramValue(c.type, c.text);
    const what = `${c.type} ${JSON.stringify(c.text)}`;
    if (c.problem) {
      assert.equal(typeof got.problem, "string", what);
      continue;
    }
    assert.equal(got.problem, undefined, what);
    assert.deepEqual(got.value, c.value, what);
    if (c.value !== undefined && c.type !== "string") {
      assert.deepEqual(kinds.paramValue(c.type, kinds.paramText(c.type, c.value)).value, c.value, `${what} round trip`);
    }
  }
});

test("facet values become query terms the daemon reads", () => {
  const values = [
    ["prod", "prod"],
    ["eu west", '"eu west"'],
    ['say "hi"', '"say \\"hi\\""'],
    ["a\\b", '"a\\\\b"'],
    ["", '""'],
    ["a:b", "a:b"],
  ];
  for (const [v, want] of values) assert.equal(logq.queryValue(v), want, v);
  assert.equal(logq.addTerm("", "env:prod"), "env:prod");
  assert.equal(logq.addTerm("timeout ", "env:prod"), "timeout env:prod");
  assert.equal(logq.addTerm("timeout env:prod", "env:prod"), "timeout env:prod");
  assert.deepEqual([100, 250, 300, 404, 500, 900].map(logq.levelWord), ["debug", "info", "warn", "error", "critical", "critical"]);
  // Offsets count UTF-8 bytes; the caret goes under the character.
  assert.equal(logq.charAtByte('timeout "x', 8), 8);
  assert.equal(logq.charAtByte('é "x', 3), 2);
  assert.equal(logq.charAtByte("ab", 99), 2);
});

test("join codes are drawn as QR codes that read back to them", () => {
  const repeat = (n) => Array.from({ length: n }, (_, i) => "abcdefghijklmnopqrstuvwxyz0123456789_-"[(i * 7) % 38]).join("");
  const join =
    "vnj_eyJ1IjoiaHR0cHM6Ly9ib3guZXhhbXBsZS5jb20iLCJ0IjoiMDBmZjAwZmYwMGZmMDBmZiIsImMiOiIwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYiLCJzIjp0cnVlLCJ2IjoxfQ";
  // Byte mode at level M in the smallest version that holds the text: one
  // byte past a version's capacity takes the next.
  const cases = [
    { what: "empty", text: "", version: 1 },
    { what: "short", text: "vnj_x", version: 1 },
    { what: "digits stay bytes", text: "01234567", version: 1 },
    { what: "UTF-8", text: "pä ✓ 🔑", version: 1 },
    { what: "UTF-8: 5 characters, 15 bytes", text: "✓✓✓✓✓", version: 2 },
    { what: "version 1's 14 bytes", text: repeat(14), version: 1 },
    { what: "15 bytes", text: repeat(15), version: 2 },
    { what: "a join code", text: join, version: 9 },
    { what: "version 10's 213 bytes", text: repeat(213), version: 10 },
  ];
  for (const c of cases) {
    const drawn = joinQr.drawJoinQr(c.text);
    assert.equal(drawn.side, 17 + 4 * c.version + 2 * joinQr.QR_QUIET_ZONE, c.what);
    const got = readQrSvg(`0 0 ${drawn.side} ${drawn.side}`, drawn.path);
    assert.deepEqual([got.text, got.version], [c.text, c.version], c.what);
  }
  // Version 40-M holds 2331 bytes; past that there is no QR code to draw.
  assert.equal(joinQr.drawJoinQr("x".repeat(2331)).side, 177 + 8);
  assert.equal(joinQr.drawJoinQr("x".repeat(2332)), null);
  assert.equal(joinQr.drawJoinQr("✓".repeat(778)), null, "bytes count, not characters");
});
