// Status pages, reports and the team-wide lists against the real daemon:
// a binding to a rule that does not exist is refused beside its field; the
// logo's refusals are explained and an accepted logo is shown; a report
// written from a project links its public page, which opens; the sources
// of every project show on one page, and a plain webhook among the
// integrations is called by its address and its kind.
//
//   node flows/status_pages.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "status_pages" });
const { page, step, heading } = t;
let tid = "";

const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);
const GIF = Buffer.from("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", "base64");

const call = async (method, path, body, want) => {
  const res = await t.api(method, path, body, tid);
  check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body;
};

const press = t.press;

try {
  await step("a team with two projects, their sources and a rule", async () => {
    tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Acme" });
    for (const name of ["web", "shop"]) {
      await call("POST", "/v1/projects", { name }, 201);
      await call("POST", `/v1/projects/${name}/sources`, { name: `${name}-api` }, 201);
    }
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 } }, 201);
    await call("POST", "/v1/projects/web/webhooks", { url: "https://hooks.example.com/acme" }, 201);
    await call("POST", "/v1/status-pages", { slug: "acme-status", title: "Acme status" }, 201);
  });

  await step("a binding to an unknown rule is refused beside its field", async () => {
    await t.nav.getByRole("link", { name: "Status pages" }).click();
    await heading("Status pages").waitFor();
    await page.getByRole("link", { name: "Acme status" }).click();
    await heading("Acme status").waitFor();
    const add = page.getByRole("form", { name: "Add a component" });
    await add.getByLabel("Name").fill("Checkout");
    await add.getByRole("button", { name: "Add a binding" }).click();
    await add.getByLabel("Project").selectOption("web");
    await add.getByLabel("Rule").fill("no-such-rule");
    await press(add, "Add component");
    await add.locator("[data-binding='0'] .field-error", { hasText: "Unknown rule" }).waitFor();
    check((await add.getByLabel("Name").inputValue()) === "Checkout", "what was typed survives the refusal");
    await add.getByLabel("Rule").fill("errors");
    await press(add, "Add component");
    await page.locator("li[data-component='Checkout']").waitFor();
  });

  await step("the logo's refusals are explained and an accepted logo is shown", async () => {
    const form = page.getByRole("form", { name: "Upload logo" });
    await form.getByLabel("Image").setInputFiles({ name: "logo.gif", mimeType: "image/gif", buffer: GIF });
    await press(form, "Upload logo");
    await form.getByText("A logo is a PNG, JPEG or WebP image.").waitFor();
    await form.getByLabel("Image").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: PNG });
    await press(form, "Upload logo");
    await page.getByRole("img", { name: "Current logo" }).waitFor();
    await until("the logo drawn", async () => (await page.getByRole("img", { name: "Current logo" }).evaluate((img) => img.naturalWidth)) === 1);
    await t.shot("status-page-logo");
  });

  await step("a report written from a project opens its public page", async () => {
    await t.nav.getByRole("link", { name: "Reports" }).click();
    await heading("Reports").waitFor();
    await page.getByLabel("Project").selectOption("shop");
    await page.getByText("No reports in shop yet.").waitFor();
    const form = page.getByRole("form", { name: "Write a report" });
    await form.getByLabel("Title").fill("Payments delayed");
    await press(form, "Create report");
    const row = page.locator("tr[data-report]", { hasText: "Payments delayed" });
    await row.waitFor();
    const href = await row.getByRole("link", { name: "Open public page" }).getAttribute("href");
    const res = await page.goto(new URL(href, t.origin).href);
    check(res.status() === 200, `public page: ${res.status()}`);
    await page.getByRole("heading", { level: 1, name: "Payments delayed" }).waitFor();
    await page.goBack();
    await heading("Reports").waitFor();
    await row.getByRole("link", { name: /Payments delayed/ }).click();
    await page.getByRole("heading", { level: 1, name: /^INC-\d+ Payments delayed$/ }).waitFor();
  });

  await step("every project's sources on one page", async () => {
    await t.nav.getByRole("link", { name: "Team-wide lists" }).click();
    await heading("Team-wide lists").waitFor();
    const sources = page.getByRole("region", { name: "Sources" });
    await sources.getByRole("cell", { name: "web-api" }).waitFor();
    await sources.getByRole("cell", { name: "shop-api" }).waitFor();
    await page.getByRole("region", { name: "On call now" }).getByText("No on-call schedules").waitFor();
    // A plain webhook has no name: it is called by where it sends (its path
    // left out, as it may hold a credential) and its kind.
    const hook = page.getByRole("region", { name: "Integrations" }).locator("tbody tr", { hasText: "web" });
    await hook.getByRole("cell", { name: "https://hooks.example.com Signed webhook", exact: true }).waitFor();
    check(!/webhook webhook/i.test(await hook.textContent()), `the row: ${await hook.textContent()}`);
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
