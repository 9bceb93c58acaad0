// Tests of the portal's browser-free modules: how a failed answer becomes
// the message and field errors a page shows, which actions a role's rules
// allow, page address matching, and the sign-in redirect target.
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

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const outFlag = process.argv.indexOf("--out");
const out = outFlag > 0 ? process.argv[outFlag + 1] : join(web, "node_modules", ".unit");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "package.json"), '{"type":"module"}\n');
execFileSync(
  process.execPath,
  [
    join(web, "node_modules", "typescript", "bin", "tsc"),
    ...["src/api.ts", "src/feed.ts", "src/perms.ts", "src/url.ts", "src/cron.ts"].map((f) => join(web, f)),
    "--outDir", out, "--target", "ES2022", "--module", "ESNext", "--moduleResolution", "bundler",
    "--lib", "ES2022,DOM", "--strict", "--skipLibCheck",
  ],
  { stdio: "inherit" },
);
// The sources import each other without extensions, as the bundler wants;
// node's loader needs them.
for (const f of readdirSync(out).filter((n) => n.endsWith(".js"))) {
  const text = readFileSync(join(out, f), "utf8");
  writeFileSync(join(out, f), text.replace(/(from\s+"\.\/[\w-]+)(")/g, "$1.js$2"));
}
const api = await import(pathToFileURL(join(out, "api.js")).href);
const feed = await import(pathToFileURL(join(out, "feed.js")).href);
const { can } = await import(pathToFileURL(join(out, "perms.js")).href);
const { match, safeNext } = await import(pathToFileURL(join(out, "url.js")).href);
const cron = await import(pathToFileURL(join(out, "cron.js")).href);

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
        ],
      },
      kind: "invalid",
      message: "Check the fields marked below.",
      fields: { email: "Email must be a valid e-mail address", "projects[1].role": "Role is required" },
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
