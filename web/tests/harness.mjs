// What every browser test of the portal shares: the real daemon on a free
// loopback port with its own data directory, Debian's headless Chromium on
// a fresh profile, steps that save a screenshot when they fail, polling
// with a deadline, a webhook receiver on loopback, and a few moves
// (signing up and in, joining a team by invite, calling the API with the
// page's own session).
//
//   const t = await startPortal({ name: "walk", extraArgs: ["--tick-interval", "1s"] });
//   try { await t.step("...", async () => { ... }); } catch { t.failed = true; }
//   await t.finish();   // stops everything, prints the daemon log on failure, exits 1 then
//
// The command line gives --daemon <vigilnest binary> and --out <dir>; any
// other --key value pair is in t.args.
import { spawn } from "node:child_process";
import { closeSync, mkdtempSync, mkdirSync, openSync, rmSync, statSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

// Generous: waits end as soon as the awaited thing appears.
export const DEADLINE_MS = 30000;

// The zone of the browser, of the daemon and of this process, the same on
// every machine: one without daylight saving (so a time typed a few days
// ahead never falls into a skipped or repeated hour) and away from UTC by a
// half hour (so a page that mixes up its zone and UTC shows it).
export const ZONE = "Asia/Kolkata";
process.env.TZ = ZONE;

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "frame-ancestors 'none'; base-uri 'none'; form-action 'self'; require-trusted-types-for 'script'";

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

// Polls fn until it answers something truthy or the deadline passes.
export async function until(what, fn, deadline = DEADLINE_MS) {
  const end = Date.now() + deadline;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A port for a daemon to listen on. Ports the kernel hands out for
// listen(0) come from the ephemeral range, which every outgoing connection
// of the tests running beside this one draws from too, so one of them could
// take the port before the daemon binds it. This picks below that range,
// apart from the ports the C++ end-to-end tests pick (20000-31999). Flows
// run side by side would otherwise pick the same port now and then (both
// find it free before either daemon binds it, and the second flow then
// talks to the first one's daemon), so each claims its port with a file
// made exclusively, released by releasePort; a claim left by a flow that
// was killed is taken over once it is an hour old.
const PORT_CLAIMS = join(tmpdir(), "vn-browser-ports");

function claimPort(port) {
  mkdirSync(PORT_CLAIMS, { recursive: true });
  const file = join(PORT_CLAIMS, String(port));
  for (let tries = 0; tries < 2; tries++) {
    try {
      closeSync(openSync(file, "wx"));
      return true;
    } catch (err) {
      if (err.code !== "EEXIST") throw err;
      let stale = false;
      try {
        stale = Date.now() - statSync(file).mtimeMs > 3600 * 1000;
      } catch {
        stale = true;
      }
      if (!stale) return false;
      rmSync(file, { force: true });
    }
  }
  return false;
}

export function releasePort(port) {
  rmSync(join(PORT_CLAIMS, String(port)), { force: true });
}

export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 32000 + Math.floor(Math.random() * 768);
    if (!claimPort(port)) continue;
    const free = await new Promise((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (free) return port;
    releasePort(port);
  }
  throw new Error("no free port in 32000-32767");
}

// An HTTP receiver on loopback that keeps every request ({ method, path,
// headers, body }) in `received` and answers each with `status(path)`
// (200 unless told); `url` is its address.
export async function startReceiver({ status = () => 200 } = {}) {
  const received = [];
  const server = createHttpServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      received.push({ method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") });
      res.statusCode = status(req.url);
      res.end("ok");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, received, close: () => server.close() };
}

// The narrowest screen the portal is made for: a phone held upright.
export const PHONE_WIDTH = 390;

// Whatever a step leaves on screen must fit a phone's width without the
// page scrolling sideways (a wide table scrolls inside its own box). Each
// step's page is measured at PHONE_WIDTH and the viewport put back; a page
// that is too wide fails the step, naming the elements that stick out, and
// leaves its picture at that width in overflow-<step>.png.
async function fitsPhone(t, stepName) {
  const page = t.page;
  if (page === null || page.isClosed() || !/^https?:/.test(page.url())) return;
  const size = page.viewportSize();
  let found = null;
  await page.setViewportSize({ width: PHONE_WIDTH, height: size.height });
  try {
    for (let attempt = 0; ; attempt++) {
      try {
        found = await page.evaluate(measureOverflow);
        break;
      } catch (err) {
        // A step may end as a click starts a page load: measure the page it
        // brings instead.
        if (attempt >= 3 || !/context was destroyed|navigat/i.test(String(err))) throw err;
        await page.waitForLoadState("domcontentloaded");
      }
    }
    if (found !== null) {
      const shot = join(t.outDir, `overflow-${stepName.replace(/[^a-z0-9]+/gi, "-")}.png`);
      await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
      throw new Error(
        `at ${PHONE_WIDTH} px ${page.url()} is ${found.width} px wide; sticking out: ${found.culprits.join(" | ")}\nscreenshot: ${shot}`,
      );
    }
  } finally {
    await page.setViewportSize(size);
  }
}

// Runs in the page: null when nothing makes the page wider than the
// viewport, else the page's width and the innermost elements that pass
// the right edge outside any box that scrolls or clips them.
function measureOverflow() {
  const root = document.documentElement;
  const edge = root.clientWidth;
  if (root.scrollWidth <= edge) return null;
  const clipped = (el) => {
    for (let a = el.parentElement; a !== null && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== "visible") return true;
    }
    return false;
  };
  const sticking = [...document.body.querySelectorAll("*")].filter((el) => el.getBoundingClientRect().right > edge + 0.5 && !clipped(el));
  const innermost = sticking.filter((el) => !sticking.some((o) => o !== el && el.contains(o)));
  const culprits = innermost.slice(0, 6).map((el) => {
    const cls = typeof el.className === "string" && el.className !== "" ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 60);
    return `${el.tagName.toLowerCase()}${cls} (right ${Math.round(el.getBoundingClientRect().right)} px) "${text}"`;
  });
  return { width: root.scrollWidth, culprits };
}

function parseArgs() {
  const args = new Map();
  for (let i = 2; i + 1 < process.argv.length; i += 2) args.set(process.argv[i].replace(/^--/, ""), process.argv[i + 1]);
  return args;
}

// Starts the daemon and the browser. `name` names the test in its output
// and its screenshot directory; `extraArgs` go to the daemon.
export async function startPortal({ name, extraArgs = [], viewport = { width: 1280, height: 800 } }) {
  const args = parseArgs();
  const daemonPath = args.get("daemon");
  if (daemonPath === undefined) {
    console.error(`usage: ${name}.mjs --daemon <path> --out <dir>`);
    process.exit(2);
  }
  const outDir = join(args.get("out") ?? join(tmpdir(), "vigilnest-browser"), name);
  mkdirSync(outDir, { recursive: true });
  const dataDir = mkdtempSync(join(tmpdir(), `vn-${name}-data-`));
  const profileDir = mkdtempSync(join(tmpdir(), `vn-${name}-chromium-`));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;

  const t = {
    args,
    origin,
    outDir,
    log: "",
    failed: false,
    browser: null,
    page: null,
    // Console complaints about the security policy and uncaught errors.
    problems: [],
    // Requests the page made to any other origin.
    foreign: [],
  };
  const daemon = spawn(
    daemonPath,
    ["--listen", `127.0.0.1:${port}`, "--data-dir", dataDir, "--portal-origin", origin, "--dev-insecure-cookies", ...extraArgs],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  daemon.stdout.on("data", (d) => (t.log += d));
  daemon.stderr.on("data", (d) => (t.log += d));
  const exited = new Promise((resolve) => daemon.once("exit", (code, signal) => resolve({ code, signal })));

  t.step = async (stepName, fn) => {
    process.stdout.write(`${name}: ${stepName}\n`);
    try {
      await fn();
      await fitsPhone(t, stepName);
    } catch (err) {
      t.failed = true;
      const shot = join(outDir, `failed-${stepName.replace(/[^a-z0-9]+/gi, "-")}.png`);
      if (t.page !== null) await t.page.screenshot({ path: shot, fullPage: true }).catch(() => {});
      console.error(`FAILED at step "${stepName}": ${err.stack ?? err}\nscreenshot: ${shot}`);
      throw err;
    }
  };

  // A picture of the page for people to look at; it asserts nothing.
  t.shot = async (shotName) => {
    mkdirSync(join(outDir, "pages"), { recursive: true });
    await t.page.screenshot({ path: join(outDir, "pages", `${shotName}.png`), fullPage: true });
  };

  t.finish = async () => {
    if (t.browser !== null) await t.browser.close().catch(() => {});
    if (daemon.exitCode === null) daemon.kill("SIGTERM");
    const { code, signal } = await exited;
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(profileDir, { recursive: true, force: true });
    releasePort(port);
    if (!t.failed && code !== 0 && signal === null) {
      console.error(`daemon exited with ${code}`);
      t.failed = true;
    }
    if (t.failed) {
      console.error(`daemon log:\n${t.log}`);
      process.exit(1);
    }
    console.log(`${name}: all steps passed`);
  };

  try {
    await t.step("daemon answers", async () => {
      await until("the daemon's /healthz", async () => {
        if (daemon.exitCode !== null) throw new Error(`daemon exited early:\n${t.log}`);
        return await fetch(`${origin}/healthz`).then(
          (r) => r.ok,
          () => false,
        );
      });
    });
    t.browser = await chromium.launchPersistentContext(profileDir, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport,
      timezoneId: ZONE,
    });
    t.page = t.browser.pages()[0] ?? (await t.browser.newPage());
  } catch (err) {
    t.failed = true;
    await t.finish();
  }
  const page = t.page;
  page.on("console", (m) => {
    const text = m.text();
    if (/Content Security Policy|Trusted Type|TrustedHTML|TrustedScript/i.test(text)) t.problems.push(text);
  });
  page.on("pageerror", (e) => t.problems.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    if (!r.url().startsWith(origin + "/")) t.foreign.push(r.url());
  });
  t.heading = (text) => page.getByRole("heading", { level: 1, name: text, exact: true });
  t.nav = page.getByRole("navigation", { name: "Main" });

  // Asserts that the page broke no policy, threw nothing and asked no other origin.
  t.clean = () => {
    check(t.problems.length === 0, `browser reported: ${t.problems.join(" | ")}`);
    check(t.foreign.length === 0, `requests to other origins: ${t.foreign.join(", ")}`);
  };

  // Calls the API from inside the page with its session cookie, the
  // anti-forgery header and, when given, the team header. Answers
  // { status, body }. A 429 (the team's request rate, refused before
  // anything changed) is asked again after the wait it names.
  t.api = async (method, path, body, tenant) => {
    for (;;) {
      const res = await apiOnce(method, path, body, tenant);
      if (res.status !== 429) return res;
      await new Promise((r) => setTimeout(r, 1000 * Math.max(1, Number(res.retryAfter) || 1)));
    }
  };
  const apiOnce = async (method, path, body, tenant) =>
    await page.evaluate(
      async ({ method, path, body, tenant }) => {
        const xsrf = document.cookie.split(";").map((c) => c.trim()).find((c) => c.startsWith("vn_xsrf="));
        const headers = { Accept: "application/json", "X-XSRF-Token": xsrf ? xsrf.slice("vn_xsrf=".length) : "" };
        if (body !== undefined) headers["Content-Type"] = "application/json";
        if (tenant !== undefined) headers["X-Vigilnest-Tenant"] = tenant;
        const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
        const text = await res.text();
        let parsed = null;
        try {
          parsed = text === "" ? null : JSON.parse(text);
        } catch {
          parsed = text;
        }
        return { status: res.status, body: parsed, retryAfter: res.headers.get("Retry-After") };
      },
      { method, path, body, tenant },
    );

  // Calls the API as t.api does and checks the answer's status; answers
  // the body.
  t.call = async (method, path, body, want, tenant) => {
    const res = await t.api(method, path, body, tenant);
    check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body;
  };

  // Presses a button of `scope` that sends a write and answers the
  // daemon's response. A write the team's request rate refuses (429) is
  // pressed again once the form is free, as a person would.
  t.press = async (scope, name) => {
    const button = scope.getByRole("button", { name, exact: true });
    for (let attempt = 0; attempt < 100; attempt++) {
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.request().method() !== "GET" && new URL(r.url()).pathname.startsWith("/v1/")),
        button.click(),
      ]);
      if (res.status() !== 429) return res;
      await until("the refused form free again", async () => await button.isEnabled());
    }
    throw new Error(`${name}: still refused by the request rate`);
  };

  // Signs up a new account through the portal's form and creates its first
  // team; answers the team's ID. The page ends on the team's landing page.
  t.signUpWithTeam = async ({ email, password, team }) => {
    await page.goto(`${origin}/signup`);
    await t.heading("Create your account").waitFor();
    await page.getByLabel("E-mail").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await t.heading("Create your first team").waitFor();
    await page.getByLabel("Team name").fill(team);
    await page.getByRole("button", { name: "Create team" }).click();
    const tid = await until("the team's address", async () => page.url().match(/\/teams\/([^/]+)\//)?.[1]);
    return decodeURIComponent(tid);
  };

  t.signOut = async () => {
    await page.getByRole("button", { name: "Sign out" }).click();
    await t.heading("Sign in").waitFor();
  };

  // Signs in through the form; the page ends inside the portal's frame.
  t.signIn = async (email, password) => {
    await page.goto(`${origin}/signin`);
    await t.heading("Sign in").waitFor();
    await page.getByLabel("E-mail").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await t.nav.waitFor();
  };

  // Invites `email` to the team with `role` as the signed-in account, signs
  // out, and joins through the invite's link as a new account; the page
  // ends on the team's overview as that account. Answers its account ID.
  t.joinByInvite = async (tid, { email, password, role }) => {
    const inv = await t.api("POST", `/v1/tenants/${tid}/invites`, { email, role });
    check(inv.status === 201 || inv.status === 200, `invite: ${inv.status} ${JSON.stringify(inv.body)}`);
    await t.signOut();
    return await t.join(inv.body.token, { email, password });
  };

  // Follows an invite link signed out, creates the account and joins; the
  // page ends on the team's overview. Answers the new account's ID.
  t.join = async (token, { email, password }) => {
    await page.goto(`${origin}/invite/${token}`);
    await t.heading("You are invited to a team").waitFor();
    await page.getByRole("link", { name: "Create an account" }).click();
    await t.heading("Create your account").waitFor();
    await page.getByLabel("E-mail").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await t.heading("Join a team").waitFor();
    await page.getByRole("button", { name: "Join the team" }).click();
    await t.heading("Overview").waitFor();
    return (await t.api("GET", "/v1/web/session")).body.account.id;
  };

  // Opens a team page by its area ("rules", "oncall", ...).
  t.open = async (tid, area) => {
    await page.goto(`${origin}/teams/${encodeURIComponent(tid)}/${area}`);
  };
  return t;
}
