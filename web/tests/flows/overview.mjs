// The overview as people live with it: a project deleted elsewhere takes
// its alerts off every open overview, acknowledging moves the keyboard's
// focus to what changed, an alert held by a mute or a maintenance window
// says that nothing was sent, the overview on a phone shows each alert as a
// block with its action on screen, and relative times move on by
// themselves on a page left open (the page's clock is driven by the test).
//
//   node flows/overview.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

// The operator puts the team on a plan without a request rate: the flow's
// own calls and the page's reads would otherwise outrun the free plan's,
// and a refused acknowledgement is not what the flow is about.
const OPERATOR_TOKEN = "vno_overview-flow-operator-token-0000";
const t = await startPortal({ name: "overview", extraArgs: ["--operator-token", OPERATOR_TOKEN] });
const { origin, page, step, heading } = t;
const tokens = {};
let tid = "";

async function ingest(project, event) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${tokens[project]}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

const call = async (method, path, body, want) => {
  const res = await t.api(method, path, body, tid);
  check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body;
};

// The stored alert whose message is `message`, as the API answers it.
async function alertOf(message) {
  const pulled = await call("GET", "/v1/pull", undefined, 200);
  const a = pulled.alerts.find((x) => x.last_message === message);
  check(a !== undefined, `an alert "${message}" is stored`);
  return a;
}

const rows = () => page.locator("tbody tr[data-alert]");
const rowOf = (text) => rows().filter({ hasText: text });

// The focused element, described: its classes, text and the alert row or
// form it sits in.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el === null || el === document.body) return { tag: "body" };
    return {
      tag: el.tagName.toLowerCase(),
      cls: el.className,
      text: el.textContent.trim(),
      row: el.closest("tr")?.getAttribute("data-alert") ?? null,
      form: el.closest("form")?.getAttribute("aria-label") ?? null,
    };
  });

try {
  await step("a team with two projects, each with a source and a rule", async () => {
    tid = await t.signUpWithTeam({ email: "wall@example.com", password: "wall-pass-1", team: "Wall" });
    const plan = await fetch(`${origin}/v1/tenants/${tid}/plan`, {
      method: "POST",
      headers: { Authorization: `Bearer ${OPERATOR_TOKEN}`, "Content-Type": "application/json" },
      body: JSON.stringify({ plan: "enterprise" }),
    });
    check(plan.status === 200, `plan change answered ${plan.status}: ${await plan.text()}`);
    for (const project of ["web", "scratch"]) {
      await call("POST", "/v1/projects", { name: project }, 201);
      tokens[project] = (await call("POST", `/v1/projects/${project}/sources`, { name: "api" }, 201)).token;
      await call("POST", `/v1/projects/${project}/rules`, { name: "errors", match: { min_level: 400 }, renotify_minutes: 1 }, 201);
    }
  });

  await step("a deleted project's alerts leave the open overview without a reload", async () => {
    await t.open(tid, "overview");
    await heading("Overview").waitFor();
    await page.locator("[data-feed=live]").waitFor();
    await ingest("web", { message: "disk full on db-1", level: 500 });
    await ingest("scratch", { message: "scratch job crashed", level: 500 });
    await rowOf("scratch job crashed").waitFor();
    await rowOf("disk full on db-1").waitFor();
    // Deleted from elsewhere (another tab, a script): the overview learns
    // of it from the feed's next answer, here brought by an event of the
    // other project.
    await call("DELETE", "/v1/projects/scratch", undefined, 200);
    await ingest("web", { message: "disk full on db-1", level: 500 });
    await until("the deleted project's alert gone", async () => (await rowOf("scratch job crashed").count()) === 0);
    check((await rowOf("disk full on db-1").count()) === 1, "the other project's alert stays");
    await page.locator(".tally-item.firing", { hasText: "1" }).waitFor();
    check((await page.title()).startsWith("(1 firing) "), `the tab's title counts what fires: ${await page.title()}`);
  });

  await step("acknowledging from the keyboard leaves the focus on the state it changed to", async () => {
    const row = rowOf("disk full on db-1");
    const id = await row.getAttribute("data-alert");
    await row.getByRole("button", { name: /^Acknowledge/ }).focus();
    await page.keyboard.press("Enter");
    await row.getByText("acknowledged").waitFor();
    const got = await until("the focus on the row's state", async () => {
      const f = await focused();
      return f.row === id && f.cls === "row-state" ? f : null;
    });
    check(got.text === "acknowledged", `the focused state reads: ${got.text}`);
  });

  await step("on an alert's page the focus moves from Acknowledge to Resolve", async () => {
    await ingest("web", { message: "queue backlog growing", level: 500 });
    await rowOf("queue backlog growing").getByRole("link").click();
    await page.getByRole("heading", { level: 1, name: "queue backlog growing" }).waitFor();
    await page.getByRole("button", { name: /^Acknowledge/ }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".alert-detail .overview-head").getByText("acknowledged").waitFor();
    await until("the focus on Resolve", async () => {
      const f = await focused();
      return f.form === "Resolve alert" && f.text === "Resolve";
    });
    // Cause and fix are kept on incidents, which the daemon serves.
    check((await page.getByLabel("Cause (optional)").count()) === 1, "the cause is asked");
  });

  await step("an alert opened while its rule is muted says nothing was sent", async () => {
    await call("PUT", "/v1/projects/web/rules/errors/mute", { minutes: 60 }, 200);
    await ingest("web", { message: "cache stampede on api", level: 500 });
    const a = await alertOf("cache stampede on api");
    await page.goto(`${origin}/teams/${tid}/alerts/${a.id}`);
    const facts = page.getByRole("region", { name: "Details" });
    await facts.locator("dd[data-hold=mute]").getByText(/the rule is muted until/).waitFor();
    const text = async (term) => (await facts.locator(`dt:text-is("${term}") + dd`).textContent()) ?? "";
    check((await text("Last notified")).startsWith("nothing sent"), `last notified: ${await text("Last notified")}`);
    check((await text("Next escalation")) === "none while held", `next escalation: ${await text("Next escalation")}`);
    await t.shot("alert-held");
    await t.open(tid, "overview");
    await rowOf("cache stampede on api").locator(".badge.hold", { hasText: "muted" }).waitFor();
    await t.shot("overview-held");
  });

  await step("an alert opened in a maintenance window says so too", async () => {
    await call("DELETE", "/v1/projects/web/rules/errors/mute", undefined, 200);
    const local = (ms) => new Date(ms).toISOString().slice(0, 16);
    const now = Date.now();
    await call(
      "POST",
      "/v1/projects/web/maintenance-windows",
      { name: "db upgrade", timezone: "UTC", starts_at: local(now - 3600000), ends_at: local(now + 7200000), scope: { project: true } },
      201,
    );
    await ingest("web", { message: "replica lag high", level: 500 });
    const a = await alertOf("replica lag high");
    await page.goto(`${origin}/teams/${tid}/alerts/${a.id}`);
    const facts = page.getByRole("region", { name: "Details" });
    await facts.locator("dd[data-hold=maintenance]").getByText(/maintenance window “db upgrade” holds the rule until/).waitFor();
    const notified = (await facts.locator('dt:text-is("Last notified") + dd').textContent()) ?? "";
    check(notified.startsWith("nothing sent"), `last notified: ${notified}`);
  });

  await step("on a phone each alert is a block with its action on screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await ingest("web", { message: "payment gateway timeout contacting upstream-processor-eu-west-1 after thirty seconds", level: 500 });
    await t.open(tid, "overview");
    const row = rowOf("payment gateway timeout");
    const ack = row.getByRole("button", { name: /^Acknowledge/ });
    await ack.waitFor();
    const box = await ack.boundingBox();
    check(box !== null && box.x >= 0 && box.x + box.width <= 390, `Acknowledge on screen: ${JSON.stringify(box)}`);
    const wide = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      tables: [...document.querySelectorAll(".table-wrap")].map((w) => w.scrollWidth - w.clientWidth),
    }));
    check(wide.page <= 390 && wide.tables.every((d) => d <= 0), `nothing scrolls sideways: ${JSON.stringify(wide)}`);
    // Each word of the message stays on one line.
    const split = await row.locator(".alert-text a").evaluate((a) => {
      const text = a.firstChild;
      const out = [];
      const re = /\S+/g;
      for (let m = re.exec(text.data); m !== null; m = re.exec(text.data)) {
        const r = document.createRange();
        r.setStart(text, m.index);
        r.setEnd(text, m.index + m[0].length);
        const tops = new Set([...r.getClientRects()].map((c) => Math.round(c.top)));
        if (tops.size > 1) out.push(m[0]);
      }
      return out;
    });
    check(split.length === 0, `words broken across lines: ${split.join(", ")}`);
    await t.shot("overview-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    await t.shot("overview-desktop");
  });

  await step("relative times move on by themselves, without drawing the rows again", async () => {
    // The page's clock from here on is the test's: it starts at the real
    // time and is then moved to fixed distances from the alert's last event.
    await page.clock.install({ time: new Date() });
    await t.open(tid, "overview");
    await ingest("web", { message: "payment gateway timeout contacting upstream-processor-eu-west-1 after thirty seconds", level: 500 });
    const row = rowOf("payment gateway timeout");
    await until("the bumped alert's count", async () => ((await row.textContent()) ?? "").includes("2 events"));
    // The window of the step before holds every alert of the project; the
    // daemon marks the alerts it opened before on a pass of its own, whose
    // changes redraw their rows: the rows are watched once it has.
    const held = rows().filter({ has: page.locator(".badge.hold", { hasText: "in maintenance" }) });
    await until("every alert held by the window", async () => (await held.count()) === (await rows().count()));
    const a = await alertOf("payment gateway timeout contacting upstream-processor-eu-west-1 after thirty seconds");
    await page.evaluate(() => {
      window.__redrawn = [];
      const table = document.querySelector(".alerts-table");
      new MutationObserver((changes) => {
        for (const c of changes) {
          const at = c.target.nodeType === Node.TEXT_NODE ? c.target.parentElement : c.target;
          if (at?.closest("time") === null) window.__redrawn.push(at.outerHTML.slice(0, 80));
        }
      }).observe(table, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // 50 s after the last event, or a whole number of minutes more should
    // the machine have lagged: the words are then "k min ago" exactly.
    const pageNow = await page.evaluate(() => Date.now());
    const k = Math.max(0, Math.ceil((pageNow + 2000 - (a.last_seen + 50) * 1000) / 60000));
    await page.clock.pauseAt(new Date((a.last_seen + 50 + 60 * k) * 1000));
    const lastEvent = row.locator(".alert-when > time");
    await until(`"${k + 1} min ago"`, async () => (await lastEvent.textContent()) === `${k + 1} min ago`);
    await page.clock.runFor(3 * 60000);
    await until(`"${k + 4} min ago"`, async () => (await lastEvent.textContent()) === `${k + 4} min ago`);
    const redrawn = await page.evaluate(() => window.__redrawn);
    check(redrawn.length === 0, `only the times changed: ${redrawn.join(" | ")}`);
    await page.clock.resume();
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
