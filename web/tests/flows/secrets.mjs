// Secrets in the browser: a line carrying a credential makes a finding;
// blocking that value rewrites the stored line, says how much it rewrote
// with the daemon's notice, resolves the finding, and the log search then
// shows the value redacted; the blocked value itself is never shown. The
// warning alert reads as a sentence, and a finding's latest line is a link
// to that line in its context.
//
//   node flows/secrets.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "secrets" });
const { origin, page, step, shot, heading, nav } = t;

const LEAKED = "AKIAIOSFODNN7EXAMPLE";

try {
  let tid = "";
  let token = "";
  await step("a source leaks a credential into its logs", async () => {
    tid = await t.signUpWithTeam({ email: "sec@example.com", password: "secret-pass-1", team: "Sec Co" });
    const call = async (method, path, body, want) => {
      const res = await t.api(method, path, body, tid);
      check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body;
    };
    await call("POST", "/v1/projects", { name: "web" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api" }, 201)).token;
    const res = await fetch(`${origin}/v1/ingest`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ message: `deploy used key ${LEAKED} for upload`, level: 200 }),
    });
    check(res.status < 300, `ingest: ${res.status}`);
  });

  await step("the finding is listed as open", async () => {
    await nav.getByRole("link", { name: "Secrets" }).click();
    await heading("Secrets").waitFor();
    const row = page.getByRole("region", { name: "Findings" }).locator("tbody tr").filter({ hasText: "aws access key" });
    await row.getByText("open").waitFor();
    await page.getByText("No blocked values yet.").waitFor();
  });

  await step("a finding's latest line opens in its context", async () => {
    const row = page.getByRole("region", { name: "Findings" }).locator("tbody tr").filter({ hasText: "aws access key" });
    await row.getByRole("link", { name: /^Line \d+$/ }).click();
    await heading("Logs").waitFor();
    const context = page.getByRole("list", { name: "Lines around the chosen one" });
    await context.locator("li[aria-current=true]").getByText(`deploy used key ${LEAKED} for upload`).waitFor();
    await nav.getByRole("link", { name: "Secrets" }).click();
    await heading("Secrets").waitFor();
  });

  await step("block the value: the rewrite is reported and the finding resolved", async () => {
    const form = page.getByRole("form", { name: "Block a value" });
    await form.getByLabel("Value to block").fill(LEAKED);
    await form.getByRole("button", { name: "Block value" }).click();
    await page.getByText("1 stored line rewritten", { exact: false }).waitFor();
    await page.getByText("20 bytes, never shown").waitFor();
    const row = page.getByRole("region", { name: "Findings" }).locator("tbody tr").filter({ hasText: "aws access key" });
    await until("the finding resolved", async () => !(await row.getByText("open", { exact: true }).isVisible()));
    check(!(await page.content()).includes(LEAKED), "the blocked value is not on the page");
    await shot("secrets-blocked");
  });

  await step("a value the daemon refuses is refused with its reason", async () => {
    const form = page.getByRole("form", { name: "Block a value" });
    await form.getByLabel("Value to block").fill("short");
    await form.getByRole("button", { name: "Block value" }).click();
    await form.getByRole("alert").waitFor();
  });

  await step("the warning alert names the pattern in words", async () => {
    await nav.getByRole("link", { name: "Alerts" }).click();
    await heading("Alerts").waitFor();
    await page.getByText("source api sent something shaped like an AWS access key;", { exact: false }).first().waitFor();
    check(!(await page.content()).includes("shaped like a aws"), "no broken article");
  });

  await step("the log search shows the line redacted", async () => {
    await nav.getByRole("link", { name: "Logs" }).click();
    await heading("Logs").waitFor();
    await page.getByText("deploy used key [redacted] for upload").waitFor();
    check(!(await page.content()).includes(LEAKED), "the value is gone from the results");
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
