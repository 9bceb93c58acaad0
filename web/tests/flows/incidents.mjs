// The incident-response side against the real daemon, on a fixed clock:
// an alert shows up live in the form that opens an incident from it; a
// teammate's incident appears in the list without a reload; an alert held
// by another incident is explained; a responder acknowledges and writes an
// internal entry (and may not write a public one); a member writes a public
// Markdown entry, sees it as the daemon rendered it, is told that a view
// password keeps an incident off status pages, publishes with a share
// link, opens the public page (which runs nothing) and replaces the link;
// the status page component bound to the rule turns "major" after the
// acknowledgement and back after the resolve; the SLA CSV downloads with
// the daemon's bytes; a member limited to another project sees none of it;
// and the audit log shows the changes, naming the status page, the
// incident and its entries.
//
//   node flows/incidents.mjs --daemon <vigilnest binary> --out <dir>
import { readFileSync } from "node:fs";
import { check, startPortal, until } from "../harness.mjs";

// The daemon and the page both read this instant as "now" when the test
// starts, and move on from it together.
const FIXED_MS = Date.UTC(2026, 2, 2, 9, 30, 0);
const startedAt = Date.now();
const offsetSeconds = Math.round((FIXED_MS - startedAt) / 1000);

const t = await startPortal({ name: "incidents", extraArgs: ["--tick-interval", "1s", `--clock-offset=${offsetSeconds}s`] });
const { origin, page, step, heading } = t;
await t.browser.clock.install({ time: FIXED_MS + (Date.now() - startedAt) });

let tid = "";
let token = "";
const invites = {};
const OWNER = { email: "owner@example.com", password: "owner-pass-1" };

async function ingest(event) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

const call = async (method, path, body, want) => {
  const res = await t.api(method, path, body, tid);
  check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body;
};

const press = t.press;

const incidentRows = () => page.locator("tbody tr[data-incident]");
const component = () => page.locator("li[data-component='API']");

// Reads the status page afresh until its API component shows `state`: the
// daemon works the state out when the page is read.
async function componentState(state) {
  await t.open(tid, "status-pages");
  await heading("Status pages").waitFor();
  await page.getByRole("link", { name: "Acme status" }).click();
  await until(`the API component ${state}`, async () => {
    await component().waitFor();
    if ((await component().locator(".component-head .state").textContent()) === state) return true;
    await page.reload();
    return false;
  });
}

try {
  await step("a team with a project, a source, a rule and invites", async () => {
    tid = await t.signUpWithTeam({ ...OWNER, team: "Acme" });
    await call("POST", "/v1/projects", { name: "web" }, 201);
    await call("POST", "/v1/projects", { name: "other" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api" }, 201)).token;
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 } }, 201);
    for (const [who, body] of Object.entries({
      responder: { email: "responder@example.com", role: "responder" },
      member: { email: "member@example.com", role: "member" },
      limited: { email: "limited@example.com", role: "viewer", projects: [{ project: "other", role: "viewer" }] },
    })) {
      invites[who] = (await call("POST", `/v1/tenants/${tid}/invites`, body, 201)).token;
    }
  });

  await step("a status page with a component bound to the rule", async () => {
    await t.nav.getByRole("link", { name: "Status pages" }).click();
    await heading("Status pages").waitFor();
    await page.getByText("No status page yet.").waitFor();
    const form = page.getByRole("form", { name: "Status page settings" });
    await form.getByLabel("Address (slug)").fill("acme-status");
    await form.getByLabel("Title").fill("Acme status");
    await press(form, "Create page");
    await heading("Acme status").waitFor();
    const add = page.getByRole("form", { name: "Add a component" });
    await add.getByLabel("Name").fill("API");
    await add.getByRole("button", { name: "Add a binding" }).click();
    await add.getByLabel("Project").selectOption("web");
    await add.getByLabel("Rule").fill("errors");
    await add.getByLabel("Impact when down").selectOption("major");
    await press(add, "Add component");
    await component().waitFor();
    await component().getByText("rule errors in web → major").waitFor();
    check((await component().locator(".component-head .state").textContent()) === "operational", "a new component is operational");
    await component().locator(".strip .day").first().waitFor();
    check((await component().locator(".strip .day").count()) >= 90, "a 90-day uptime strip");
    await page.locator("[data-public-page]").waitFor();
    check((await page.locator("pre.example").first().textContent()).includes("/status/acme-status/badge.svg"), "the badge snippet");
    await t.shot("status-page");
  });

  await step("an alert shows up live and opens an incident", async () => {
    await t.nav.getByRole("link", { name: "Incidents" }).click();
    await heading("Incidents").waitFor();
    await page.getByText("No incidents yet.").waitFor();
    const form = page.getByRole("form", { name: "Open an incident" });
    const picker = form.getByLabel("From alert");
    await ingest({ message: "db-1 disk full", level: 500 });
    await until("the alert offered", async () => (await picker.locator("option").count()) === 2);
    await picker.selectOption({ index: 1 });
    check((await form.getByLabel("Title").inputValue()) === "db-1 disk full", "the title comes from the alert");
    await form.getByLabel("Severity").selectOption("sev2");
    await press(form, "Open incident");
    await heading("INC-1 db-1 disk full").waitFor();
    await page.locator("[data-state=open]").waitFor();
    await page.locator("tr[data-alert]").getByText("db-1 disk full").waitFor();
    await page.locator("li[data-kind=opened]").waitFor();
  });

  await step("a teammate's incident appears in the list without a reload", async () => {
    await page.getByRole("link", { name: "← All incidents" }).click();
    await until("INC-1 listed", async () => (await incidentRows().count()) === 1);
    await call("POST", "/v1/incidents", { title: "Checkout slow", project: "web" }, 201);
    // The list reads again when the alerts move or on its own tick; move the
    // page's clock past the tick rather than wait for it.
    await t.browser.clock.fastForward("00:16");
    await until("INC-2 listed", async () => (await incidentRows().count()) === 2);
    check((await incidentRows().first().getAttribute("data-incident")) === "2", "newest first");
    await t.shot("incident-list");
    await page.getByLabel("State").selectOption("resolved");
    await page.getByText("No incident matches these filters.").waitFor();
    await page.getByLabel("State").selectOption("");
    await until("both again", async () => (await incidentRows().count()) === 2);
  });

  await step("an alert held by another incident is explained", async () => {
    await incidentRows().filter({ hasText: "Checkout slow" }).getByRole("link").click();
    await heading("INC-2 Checkout slow").waitFor();
    const form = page.getByRole("form", { name: "Attach an alert" });
    await until("the held alert offered", async () => (await form.getByLabel("Alert").locator("option").count()) === 2);
    await form.getByLabel("Alert").selectOption({ index: 1 });
    await press(form, "Attach");
    await form.getByText(/is on INC-1; send move to take it/).waitFor();
    await form.getByRole("button", { name: "Move it here" }).waitFor();
    check((await page.locator("tr[data-alert]").count()) === 0, "nothing attached without moving");
  });

  await step("a responder acknowledges and writes an internal entry", async () => {
    await t.signOut();
    await t.join(invites.responder, { email: "responder@example.com", password: "responder-pass-1" });
    await t.open(tid, "incidents/1");
    await heading("INC-1 db-1 disk full").waitFor();
    await press(page, "Acknowledge db-1 disk full");
    await page.locator("tr[data-alert]").getByText("acknowledged").waitFor();
    const form = page.getByRole("form", { name: "Write an entry" });
    check((await form.getByLabel("Visibility").locator("option").count()) === 1, "a responder is offered internal entries only");
    await form.getByLabel("Entry").fill("Checking **db-1** now.");
    await press(form, "Add entry");
    const entry = page.locator("article.inc-entry.internal");
    await entry.locator(".entry-body strong", { hasText: "db-1" }).waitFor();
    check((await form.getByLabel("Entry").inputValue()) === "", "the form is cleared after the entry is added");
    await entry.getByRole("button", { name: "Edit" }).click();
    const edit = entry.getByRole("form", { name: "Edit entry" });
    await edit.getByLabel("Entry").fill("Checking **db-1** and _db-2_ now.");
    await press(edit, "Save entry");
    await entry.locator(".entry-body em", { hasText: "db-2" }).waitFor();
    check((await page.getByRole("form", { name: "Publish incident" }).count()) === 0, "no publishing for a responder");
  });

  await step("the component bound to the rule turns major after the acknowledgement", async () => {
    await componentState("major");
    await t.shot("status-major");
  });

  let shareLink = "";
  await step("a member writes a public entry, sees it rendered and publishes with a share link", async () => {
    await t.signOut();
    await t.join(invites.member, { email: "member@example.com", password: "member-pass-1" });
    await t.open(tid, "incidents/1");
    await heading("INC-1 db-1 disk full").waitFor();
    const form = page.getByRole("form", { name: "Write an entry" });
    await form.getByLabel("Entry").fill("**Recovering**: failover to db-2 done.\n\n<script>window.__pwned = 1</script>\n\n[more](javascript:window.__pwned=2)");
    await form.getByLabel("Visibility").selectOption("public");
    await form.getByLabel("Stage").selectOption("monitoring");
    await press(form, "Add entry");
    const entry = page.locator("article.inc-entry.public");
    await entry.locator(".entry-body strong", { hasText: "Recovering" }).waitFor();
    check((await page.locator(".entry-body script").count()) === 0, "no script element from the entry");
    const href = await entry.getByText("more", { exact: true }).getAttribute("href");
    check(href === null || !href.startsWith("javascript"), `the javascript: link has no address: ${href}`);
    const publish = page.getByRole("form", { name: "Publish incident" });
    await publish.getByLabel("Show on status pages").check();
    await publish.getByLabel("Share by link").check();
    // A view password takes the incident off status pages: the form says so
    // while both are chosen.
    const offPages = publish.getByText("A view password keeps this incident off status pages");
    await publish.getByLabel("Ask for a view password").check();
    await publish.getByRole("textbox", { name: "View password" }).fill("view-pass-1");
    await offPages.waitFor();
    await publish.getByLabel("Show on status pages").uncheck();
    await offPages.waitFor({ state: "detached" });
    await publish.getByLabel("Show on status pages").check();
    await offPages.waitFor();
    await publish.getByLabel("Ask for a view password").uncheck();
    await offPages.waitFor({ state: "detached" });
    await press(publish, "Save publication");
    await page.locator("a[data-share-link]").waitFor();
    shareLink = await page.locator("a[data-share-link]").getAttribute("href");
    check(shareLink.startsWith(`${origin}/public/reports/`), `the share link: ${shareLink}`);
    await page.locator("li[data-kind=published]").waitFor();
    check((await page.evaluate(() => window.__pwned ?? null)) === null, "nothing the entry carried ran");
    await t.shot("incident-published");
  });

  await step("the public page shows the entry and runs no script; the link can be replaced", async () => {
    const res = await page.goto(shareLink);
    check(res.status() === 200, `public page status ${res.status()}`);
    check(res.headers()["content-security-policy"]?.startsWith("sandbox"), "the public page is sandboxed");
    await page.locator("strong", { hasText: "Recovering" }).waitFor();
    check((await page.locator("script").count()) === 0, "no script on the public page");
    await page.goBack();
    await heading("INC-1 db-1 disk full").waitFor();
    await press(page, "Replace the link");
    await until("a new link", async () => (await page.locator("a[data-share-link]").getAttribute("href")) !== shareLink);
    const old = await fetch(shareLink);
    check(old.status === 404, `the old link no longer answers: ${old.status}`);
  });

  await step("resolving the alert and the incident brings the component back", async () => {
    await t.open(tid, "incidents/1");
    await heading("INC-1 db-1 disk full").waitFor();
    await page.locator("tr[data-alert]").getByRole("link", { name: "db-1 disk full" }).click();
    const alertForm = page.getByRole("form", { name: "Resolve alert" });
    await alertForm.getByLabel("Cause (optional)").fill("a log file filled the disk");
    await press(alertForm, "Resolve");
    await page.locator(".alert-detail .overview-head").getByText("resolved").waitFor();
    await t.open(tid, "incidents/1");
    await heading("INC-1 db-1 disk full").waitFor();
    const form = page.getByRole("form", { name: "Resolve incident" });
    await form.getByLabel("Cause").fill("a log file filled the disk");
    await form.getByLabel("Fix").fill("log rotation");
    await press(form, "Resolve");
    await page.locator("[data-state=resolved]").waitFor();
    await page.getByRole("form", { name: "Reopen incident" }).waitFor();
    await componentState("operational");
  });

  await step("the SLA CSV downloads with the daemon's bytes", async () => {
    await t.nav.getByRole("link", { name: "SLA" }).click();
    await heading("SLA").waitFor();
    const block = page.getByRole("region", { name: "Response times" });
    await block.getByRole("cell", { name: "Whole team" }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), block.getByRole("button", { name: "Download CSV" }).click()]);
    const got = readFileSync(await download.path());
    const want = await page.evaluate(async (tid) => {
      const res = await fetch("/v1/sla/response-times?period=30d&format=csv", { headers: { "X-Vigilnest-Tenant": tid } });
      return await res.text();
    }, tid);
    check(got.equals(Buffer.from(want, "utf8")), `the file is the daemon's CSV:\n${got}\n---\n${want}`);
    check(want.startsWith("scope,project,alerts,acknowledged,resolved,mtta_seconds,mttr_seconds\n"), "the header row");
    check(download.suggestedFilename() === "sla-response-times-30d.csv", `file name ${download.suggestedFilename()}`);
  });

  await step("a member limited to another project sees none of it", async () => {
    await t.signOut();
    await t.join(invites.limited, { email: "limited@example.com", password: "limited-pass-1" });
    await t.nav.getByRole("link", { name: "Incidents" }).click();
    await heading("Incidents").waitFor();
    await page.getByText("No incidents yet.").waitFor();
    await t.open(tid, "incidents/1");
    await page.getByText("There is no incident with this number that you can see.").waitFor();
  });

  await step("the audit log shows the flow's changes", async () => {
    await t.signOut();
    await t.signIn(OWNER.email, OWNER.password);
    await t.open(tid, "audit");
    await heading("Audit log").waitFor();
    for (const action of ["status_page.create", "status_component.create", "incident.open", "incident.entry.create", "incident.publish", "incident.rotate_link", "incident.resolve"]) {
      await page.locator(`tbody tr[data-action="${action}"]`).first().waitFor();
    }
    // Pages, components, incidents and entries are named, with links, not
    // shown by their IDs.
    const detail = (action) => page.locator(`tbody tr[data-action="${action}"] .audit-detail`);
    await detail("status_page.create").getByRole("link", { name: "status page “Acme status”" }).waitFor();
    await detail("status_component.create").getByRole("link", { name: "component “API” of “Acme status”" }).waitFor();
    await detail("incident.open").getByRole("link", { name: "INC-1 db-1 disk full" }).first().waitFor();
    const entries = detail("incident.entry.create");
    await entries.filter({ hasText: "public entry “Recovering: failover to db-2 done." }).getByRole("link", { name: "INC-1 db-1 disk full" }).waitFor();
    // An entry is named by its text as it reads now.
    await entries.filter({ hasText: "internal entry “Checking db-1 and db-2 now.”" }).waitFor();
    await detail("incident.entry.update").filter({ hasText: "internal entry “Checking db-1 and db-2 now.”" }).waitFor();
    check(
      (await detail("incident.entry.create").first().getByRole("link").getAttribute("href")).endsWith("/incidents/1"),
      "the entry's incident links to its page",
    );
    const ids = (await page.locator(".audit-detail").allTextContents()).filter((d) => /\b[0-9a-f]{12,}\b/.test(d));
    check(ids.length === 0, `details showing IDs: ${ids.join(" | ")}`);
    await page.getByLabel("Action").selectOption("incident.publish");
    await until("only publications", async () => {
      const actions = await page.locator("tbody tr[data-action]").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-action")));
      return actions.length === 1 && actions[0] === "incident.publish";
    });
    await page.setViewportSize({ width: 390, height: 800 });
    await page.getByLabel("Action").selectOption("");
    await page.locator(`tbody tr[data-action="incident.open"]`).first().waitFor();
    await t.shot("audit-phone");
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
