// The public report page in the browser: a report whose title holds markup
// and an entry whose Markdown carries a script, an event handler and a
// javascript: link are published; the page shows the title once escaped
// and the entry's formatting, runs no script (nothing the entry carried
// sets the marker it aims at), breaks no policy and asks no other origin.
//
//   node flows/public_report.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal } from "../harness.mjs";

const t = await startPortal({ name: "public_report" });
const { origin, page, step } = t;

const ENTRY =
  "**Recovered** after a failover.\n\n" +
  "<script>window.__pwned = 1</script>\n\n" +
  '<b onmouseover="window.__pwned = 2">hover</b>\n\n' +
  "[click](javascript:window.__pwned=3)\n";

try {
  let tid = "";
  let uuid = "";

  await step("publish a report with a hostile entry", async () => {
    tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Reports Co" });
    check((await t.api("POST", "/v1/projects", { name: "web" }, tid)).status === 201, "project created");
    const created = await t.api("POST", "/v1/projects/web/reports", { title: "API & DB <i>outage</i>" }, tid);
    check(created.status === 201, `report created: ${JSON.stringify(created.body)}`);
    uuid = created.body.public_uuid;
    const entry = await t.api("POST", `/v1/projects/web/reports/${created.body.id}/entries`, { content_md: ENTRY }, tid);
    check(entry.status === 201, `entry written: ${JSON.stringify(entry.body)}`);
  });

  await step("the public page shows the report and runs nothing", async () => {
    const res = await page.goto(`${origin}/public/reports/${uuid}`);
    check(res.status() === 200, `status ${res.status()}`);
    check(res.headers()["content-security-policy"]?.startsWith("sandbox;"), "sandboxing policy");
    await page.getByRole("heading", { level: 1, name: "API & DB outage", exact: true }).waitFor();
    await page.locator("strong", { hasText: "Recovered" }).waitFor();
    await page.getByText("hover").hover();
    const link = page.getByText("click", { exact: true });
    const href = await link.getAttribute("href");
    check(href === null || href === "", `the javascript: link lost its address (${href})`);
    check((await page.locator("script").count()) === 0, "no script element on the page");
    check((await page.locator("[onmouseover]").count()) === 0, "no event handler on the page");
    const pwned = await page.evaluate(() => window.__pwned ?? null);
    check(pwned === null, `entry content ran: ${pwned}`);
    t.clean();
  });
} catch {
  t.failed = true;
}
await t.finish();
