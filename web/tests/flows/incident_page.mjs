// One incident's page as a newcomer meets it: the edit form saves a title
// change of an incident without a severity; the timeline names the alerts
// it attached; what happened (details, timeline) comes before the forms
// that change the state; saving the publication says so, a shared
// incident's entries start public, a refusal without a field takes the
// focus; the Reports list offers a public page only where one answers; the
// alert page links its incident, shows its event's keys, host and
// environment and says nothing was sent without a channel; an incident
// opened by resolving an alert with a cause reads its time in the
// browser's zone; and on a phone the incident page fits the screen.
//
//   node flows/incident_page.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "incident_page", extraArgs: ["--tick-interval", "1s"] });
const { origin, page, step, heading } = t;

let tid = "";
let token = "";
let opsToken = "";

const call = (method, path, body, want) => t.call(method, path, body, want, tid);
const press = t.press;

async function ingest(event, as = token) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${as}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

// The firing alert whose last message is `message`.
async function alertOf(message) {
  return await until(`the alert "${message}"`, async () => {
    const res = await t.api("GET", "/v1/pull?cursor=0&wait=0", undefined, tid);
    return (res.body?.alerts ?? []).find((a) => a.last_message === message && a.state === "firing");
  });
}

const openIncident = (n) => t.open(tid, `incidents/${n}`);

try {
  let alert = null;

  await step("a team with a project, a source that keeps logs and a rule", async () => {
    tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Acme" });
    await call("POST", "/v1/projects", { name: "web" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api", retain_logs: true }, 201)).token;
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 } }, 201);
    // Another project, whose alerts no incident of web groups.
    await call("POST", "/v1/projects", { name: "ops" }, 201);
    opsToken = (await call("POST", "/v1/projects/ops/sources", { name: "worker" }, 201)).token;
    await call("POST", "/v1/projects/ops/rules", { name: "stalls", match: { min_level: 400 } }, 201);
    await ingest({ message: "db-1 disk full", level: 500, host: "db-1", env: "prod", keys: { region: "eu-west", shard: "7" } });
    alert = await alertOf("db-1 disk full");
    await call("POST", "/v1/incidents", { title: "Disk trouble", project: "web", alert_id: alert.id }, 201);
  });

  await step("the edit form saves a title change of an incident without a severity", async () => {
    await openIncident(1);
    await heading("INC-1 Disk trouble").waitFor();
    await page.getByText("Edit title, severity, lead and grouping").click();
    const form = page.getByRole("form", { name: "Edit incident" });
    await form.getByLabel("Title").fill("Disk full on db-1");
    const res = await press(form, "Save");
    const sent = JSON.parse(res.request().postData() ?? "{}");
    check(res.status() === 200, `the edit answered ${res.status()}: ${await res.text()}`);
    check(JSON.stringify(sent) === JSON.stringify({ title: "Disk full on db-1" }), `only the title was sent: ${JSON.stringify(sent)}`);
    await heading("INC-1 Disk full on db-1").waitFor();
    const after = await call("GET", "/v1/incidents/1", undefined, 200);
    check(after.incident.severity === undefined, "the severity stays unset");
  });

  await step("the timeline names the attached alert, and what happened comes before the forms", async () => {
    const attached = page.locator("li[data-kind=alert_attached] .tl-event");
    await attached.waitFor();
    const text = await attached.textContent();
    check(text.includes("attached alert “db-1 disk full” (errors)"), `the alert by name: ${text}`);
    check(!text.includes(alert.id), `no raw ID: ${text}`);
    const order = await page.evaluate(() =>
      [...document.querySelectorAll("section[aria-label]")].map((s) => s.getAttribute("aria-label")),
    );
    const at = (name) => order.indexOf(name);
    check(at("Details") >= 0 && at("Timeline") > at("Details") && at("Resolve") > at("Timeline"), `sections in order: ${order.join(", ")}`);
  });

  await step("a refusal that names no field takes the focus", async () => {
    const form = page.getByRole("form", { name: "Publish incident" });
    await form.getByLabel("Share by link").check();
    const res = await press(form, "Save publication");
    check(res.status() === 409, `sharing without a public entry: ${res.status()}`);
    await form.getByText("Write a public update first").waitFor();
    await until("the refusal focused", async () =>
      await page.evaluate(() => document.activeElement?.closest(".form-refusal") !== null && document.activeElement?.closest(".form-refusal") !== undefined),
    );
  });

  await step("saving the publication says so, and a shared incident's entries start public", async () => {
    await call("POST", "/v1/incidents/1/entries", { content_md: "We are on it.", visibility: "public" }, 201);
    await page.reload();
    await heading("INC-1 Disk full on db-1").waitFor();
    const form = page.getByRole("form", { name: "Publish incident" });
    await form.getByLabel("Share by link").check();
    const res = await press(form, "Save publication");
    check(res.status() === 200, `publish answered ${res.status()}`);
    await form.getByText("Publication saved.").waitFor();
    await page.locator("[data-share-link]").waitFor();
    await page.reload();
    await heading("INC-1 Disk full on db-1").waitFor();
    const entry = page.getByRole("form", { name: "Write an entry" });
    check((await entry.getByLabel("Visibility").inputValue()) === "public", "a new entry of a shared incident starts public");
  });

  await step("a new report says it is shared and not that it must be written first", async () => {
    const created = await call("POST", "/v1/projects/web/reports", { title: "Payments delayed" }, 201);
    const list = await call("GET", "/v1/projects/web/reports", undefined, 200);
    const number = list.reports.find((r) => r.id === created.id).number;
    await openIncident(number);
    await heading(`INC-${number} Payments delayed`).waitFor();
    await page.locator("[data-share-link]").waitFor();
    check((await page.getByText("Write a public entry first").count()) === 0, "no 'write a public entry first' beside the share link");
    await page.getByText("The share link's page shows only the title until a public entry is written.").waitFor();
  });

  await step("the Reports list offers a public page only where one answers", async () => {
    await call("POST", "/v1/incidents", { title: "Never shared", project: "web" }, 201);
    await t.open(tid, "reports?project=web");
    await heading("Reports").waitFor();
    const row = (title) => page.locator("tr[data-report]", { hasText: title });
    await row("Never shared").waitFor();
    check((await row("Never shared").getByRole("link", { name: "Open public page" }).count()) === 0, "no public page for an unshared incident");
    await row("Never shared").getByText("not shared").waitFor();
    for (const title of ["Payments delayed", "Disk full on db-1"]) {
      const href = await row(title).getByRole("link", { name: "Open public page" }).getAttribute("href");
      const res = await fetch(new URL(href, origin));
      check(res.status === 200, `${title}: the public page answers ${res.status}`);
    }
  });

  await step("the alert page links its incident, shows its event and says nothing was sent", async () => {
    await t.open(tid, `alerts/${alert.id}`);
    await heading("db-1 disk full").waitFor();
    await page.getByRole("link", { name: "INC-1 Disk full on db-1" }).waitFor();
    const event = page.locator("[data-latest-event]");
    await event.waitFor();
    for (const text of ["db-1", "prod", "region", "eu-west", "shard"]) await event.getByText(text, { exact: true }).waitFor();
    await page.locator("[data-last-notified]").getByText("web has no enabled webhook or integration").waitFor();
    await page.getByRole("link", { name: "INC-1 Disk full on db-1" }).click();
    await heading("INC-1 Disk full on db-1").waitFor();
  });

  await step("an incident opened by resolving with a cause reads its time in the browser's zone", async () => {
    await ingest({ message: "cache cold", level: 500 }, opsToken);
    const cold = await alertOf("cache cold");
    await t.open(tid, `alerts/${cold.id}`);
    await heading("cache cold").waitFor();
    const form = page.getByRole("form", { name: "Resolve alert" });
    await form.getByLabel("Cause (optional)").fill("A deploy emptied the cache.");
    await press(form, "Resolve");
    const link = page.getByRole("link", { name: /^INC-\d+ stalls alert \(opened / });
    await link.waitFor();
    const shown = await link.textContent();
    const local = await page.evaluate(
      (s) => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" }).format(new Date(s * 1000)),
      cold.first_seen,
    );
    check(!/\d{2}:\d{2}:\d{2}Z/.test(shown), `no UTC time in the title: ${shown}`);
    check(shown.includes(local), `the opening time as the browser reads it (${local}): ${shown}`);
  });

  await step("on a phone the incident page fits the screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await openIncident(1);
    await heading("INC-1 Disk full on db-1").waitFor();
    const row = page.locator("tr[data-alert]");
    await row.waitFor();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 390, `the page is ${width} px wide`);
    for (const part of [row.locator(".inc-alert-opened"), row.getByRole("button", { name: "Detach" })]) {
      const box = await part.boundingBox();
      check(box !== null && box.x >= 0 && box.x + box.width <= 390, `on screen: ${JSON.stringify(box)}`);
    }
    const title = await row.locator(".inc-alert-title").evaluate((td) => td.getBoundingClientRect().width);
    check(title >= 250, `the alert's title has the row's width (${title} px)`);
    await t.shot("incident-phone");
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
