// Status pages and shared reports as a newcomer meets them: the admin page
// gives a component's uptime as a percentage and says its imperfect days in
// words; a new page's zone is the browser's and a binding offers the
// project's rules; a maintenance window is shown on a picked component;
// the public status page fits a phone with an incident's stages on it and
// asks for no icon; a password-protected share link asks for the password
// in a page and then shows the report, inside a main landmark; and a
// private page's not-found offers a signed-out member to sign in, as it
// does for a slug that does not exist.
//
//   node flows/public_pages.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until, ZONE } from "../harness.mjs";

const t = await startPortal({ name: "public_pages", extraArgs: ["--tick-interval", "1s"] });
const { origin, page, step, heading } = t;

const OWNER = { email: "owner@example.com", password: "owner-pass-1" };
let tid = "";

const call = (method, path, body, want) => t.call(method, path, body, want, tid);
const press = t.press;

// Every path the page asked this origin for, from now on.
const asked = [];
page.on("request", (r) => {
  if (r.url().startsWith(origin + "/")) asked.push(new URL(r.url()).pathname);
});

try {
  let pageId = "";
  let componentId = "";

  await step("a team with a project, a source and a rule", async () => {
    tid = await t.signUpWithTeam({ ...OWNER, team: "Acme" });
    await call("POST", "/v1/projects", { name: "web" }, 201);
    await call("POST", "/v1/projects/web/sources", { name: "api" }, 201);
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 } }, 201);
    await call("POST", "/v1/projects/web/rules", { name: "latency", match: { min_level: 300 } }, 201);
  });

  await step("a new status page starts in the browser's zone", async () => {
    await t.nav.getByRole("link", { name: "Status pages" }).click();
    await heading("Status pages").waitFor();
    const form = page.getByRole("form", { name: "Status page settings" });
    // The browser may spell its zone another way (Asia/Calcutta).
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    check([ZONE, "Asia/Calcutta"].includes(zone), `the browser runs in ${zone}`);
    const shown = await form.getByLabel("Time zone").inputValue();
    await form.getByLabel("Address (slug)").fill("acme-status");
    await form.getByLabel("Title").fill("Acme status");
    await press(form, "Create page");
    await heading("Acme status").waitFor();
    const pages = await call("GET", "/v1/status-pages", undefined, 200);
    pageId = pages.status_pages[0].id;
    check(shown === zone, `the zone field starts at ${zone}, not ${shown}`);
    check(pages.status_pages[0].timezone === zone, `the page counts days in ${pages.status_pages[0].timezone}`);
  });

  await step("a binding offers the project's rules, and uptime reads as a percentage", async () => {
    const add = page.getByRole("form", { name: "Add a component" });
    await add.getByLabel("Name").fill("API");
    await add.getByRole("button", { name: "Add a binding" }).click();
    await add.getByLabel("Project").selectOption("web");
    const rule = add.getByLabel("Rule");
    const offered = await until("the rules offered", async () => {
      const names = await rule.evaluate((input) => [...(input.list?.options ?? [])].map((o) => o.value));
      return names.length === 2 ? names : null;
    }).catch(() => []);
    await rule.fill("errors");
    await add.getByLabel("Impact when down").selectOption("major");
    await press(add, "Add component");
    const comp = page.locator("li[data-component='API']");
    await comp.waitFor();
    // A component just made has observed no time yet; its first second
    // gives it an uptime.
    const said = await until("the component's uptime", async () => {
      await page.reload();
      await comp.locator(".uptime").waitFor();
      const text = await comp.locator(".uptime > .subtle").textContent();
      return text.endsWith("no data") ? null : text;
    });
    componentId = (await call("GET", `/v1/status-pages/${pageId}`, undefined, 200)).components[0].id;
    check(said === "Uptime over 90 days: 100.00%", `uptime as a percentage: ${said}`);
    check(offered.includes("errors") && offered.includes("latency"), `the project's rules offered: ${offered.join(", ")}`);
  });

  await step("a maintenance window is shown on a picked component", async () => {
    await t.open(tid, "maintenance");
    await heading("Maintenance").waitFor();
    await page.getByRole("link", { name: "Plan maintenance" }).click();
    const form = page.getByRole("form", { name: "Maintenance window" });
    await form.getByLabel("Name").fill("DB upgrade");
    await form.getByLabel("Show this window on status pages").check();
    await form.getByRole("group", { name: "Acme status" }).getByLabel("API").check();
    await page.locator('section[aria-label="Preview"][aria-busy="false"]').waitFor();
    const res = await press(form, "Plan window");
    check(res.status() === 201, `planned: ${res.status()} ${await res.text()}`);
    const windows = await call("GET", "/v1/projects/web/maintenance-windows", undefined, 200);
    const w = windows.windows.find((x) => x.name === "DB upgrade");
    check(w !== undefined && w.status_page === true, `shown on status pages: ${JSON.stringify(w)}`);
    check(JSON.stringify(w.components) === JSON.stringify([componentId]), `on the API component: ${JSON.stringify(w.components)}`);
    await page.getByRole("link", { name: "DB upgrade" }).click();
    await page.locator("[data-status-pages]").getByText("Acme status: API").waitFor();
  });

  await step("on a phone the public page fits the screen with an incident's stages, and asks for no icon", async () => {
    const inc = await call("POST", "/v1/incidents", { title: "API errors", project: "web" }, 201);
    const n = inc.incident.number;
    await call("POST", `/v1/incidents/${n}/entries`, { content_md: "Looking into it.", visibility: "public", stage: "investigating" }, 201);
    await call("PUT", `/v1/incidents/${n}/publish`, { status_page: true, components: [{ component_id: componentId, impact: "major" }] }, 200);
    await page.setViewportSize({ width: 390, height: 844 });
    asked.length = 0;
    await until("the incident on the public page", async () => {
      await page.goto(`${origin}/status/acme-status`);
      return (await page.getByText("API errors").count()) > 0;
    });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 390, `the public page is ${width} px wide`);
    await page.goto(`${origin}/status/acme-status/history`);
    await page.getByRole("link", { name: "API errors" }).first().click();
    await page.getByText("Resolved", { exact: true }).first().waitFor();
    const incidentWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    check(incidentWidth <= 390, `the incident page is ${incidentWidth} px wide`);
    check(!asked.includes("/favicon.ico"), `no icon asked for: ${asked.join(", ")}`);
    await t.shot("status-phone");
  });

  await step("a day with downtime is said in words beside the bars, on the admin and the public page", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    // The outage the published incident began grows by the second; the
    // public page is drawn again once its cached copy expires.
    await until(
      "the day's downtime said on the public page",
      async () => {
        await page.goto(`${origin}/status/acme-status`);
        return (await page.getByText("1 day not fully up").count()) > 0;
      },
      120000,
    );
    await page.getByText("1 day not fully up").click();
    await page.locator("details.days li", { hasText: "% up" }).waitFor();
    await t.open(tid, `status-pages/${pageId}`);
    await heading("Acme status").waitFor();
    const comp = page.locator("li[data-component='API']");
    await until("the day's downtime said on the admin page", async () => {
      if ((await comp.getByText("1 day not fully up").count()) > 0) return true;
      await page.reload();
      await comp.waitFor();
      return false;
    });
    await comp.getByText("1 day not fully up").click();
    await comp.locator(".uptime-days li", { hasText: "% up" }).waitFor();
  });

  await step("the SLA tables name every column", async () => {
    await t.open(tid, "sla");
    await heading("SLA").waitFor();
    const table = page.getByRole("region", { name: "Status page components" }).locator("table");
    await table.locator("tbody tr").first().waitFor();
    const headers = await page.locator("table th").evaluateAll((ths) => ths.map((th) => th.textContent.trim()));
    check(headers.length > 0 && headers.every((h) => h !== ""), `column names: ${JSON.stringify(headers)}`);
  });

  await step("a password-protected share link asks for the password, then shows the report", async () => {
    await t.open(tid, "overview");
    await heading("Overview").waitFor();
    const created = await call("POST", "/v1/projects/web/reports", { title: "Payments delayed", view_password: "right-password" }, 201);
    await call("POST", `/v1/projects/web/reports/${created.id}/entries`, { content_md: "Card payments wait in a queue." }, 201);
    asked.length = 0;
    const first = await page.goto(`${origin}/public/reports/${created.public_uuid}`);
    check(first.status() === 401, `a protected report answers ${first.status()}`);
    await page.getByRole("heading", { level: 1, name: "This report asks for a password" }).waitFor();
    await page.getByLabel("Password").fill("wrong-password");
    await page.getByRole("button", { name: "Show the report" }).click();
    await page.getByText("That password is not right.").waitFor();
    await page.getByLabel("Password").fill("right-password");
    await page.getByRole("button", { name: "Show the report" }).click();
    await page.getByRole("main").getByRole("heading", { level: 1, name: "Payments delayed" }).waitFor();
    await page.getByText("Card payments wait in a queue.").waitFor();
    check(!asked.includes("/favicon.ico"), `no icon asked for: ${asked.join(", ")}`);
  });

  await step("a private page's not-found offers a signed-out member to sign in, as for any slug", async () => {
    await t.open(tid, "overview");
    await heading("Overview").waitFor();
    await call("POST", "/v1/status-pages", { slug: "acme-private", title: "Acme internal", visibility: "private" }, 201);
    await t.signOut();
    const unknown = await page.goto(`${origin}/status/no-such-page`);
    check(unknown.status() === 404, `an unknown slug answers ${unknown.status()}`);
    const unknownText = await page.locator("body").innerText();
    const res = await page.goto(`${origin}/status/acme-private`);
    check(res.status() === 404, `a private page answers ${res.status()} signed out`);
    const privateText = await page.locator("body").innerText();
    check(privateText === unknownText, `the same words for both: ${JSON.stringify(privateText)} / ${JSON.stringify(unknownText)}`);
    await page.getByRole("link", { name: "sign in" }).click();
    await heading("Sign in").waitFor();
    await page.getByLabel("E-mail").fill(OWNER.email);
    await page.getByLabel("Password").fill(OWNER.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await until("the private page after signing in", async () => new URL(page.url()).pathname === "/status/acme-private");
    await page.getByRole("heading", { level: 1, name: "Acme internal" }).waitFor();
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
