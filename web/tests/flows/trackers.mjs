// Issue trackers in the browser, as far as a box without a reachable
// GitHub goes: the empty list teaches the next step; a GitHub repository
// that is not "owner/name" is refused beside its field, as is a base URL
// that is not https, in words; a repository the
// daemon cannot read is refused beside the token, with what was typed kept
// and the token never echoed.
//
//   node flows/trackers.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal } from "../harness.mjs";

const t = await startPortal({ name: "trackers" });
const { page, step, heading, nav } = t;
const TOKEN = "ghp_flow_token_never_echoed";

try {
  await step("an owner meets the empty tracker list", async () => {
    await t.signUpWithTeam({ email: "issues@example.com", password: "issues-pass-1", team: "Issues Co" });
    await nav.getByRole("link", { name: "Issue trackers" }).click();
    await heading("Issue trackers").waitFor();
    await page.getByText("No issue trackers yet.").waitFor();
  });

  const form = page.getByRole("form", { name: "Add tracker" });
  await step("a GitHub repository must be owner/name", async () => {
    await form.getByLabel("Repository", { exact: true }).fill("justone");
    await form.getByLabel("Access token").fill(TOKEN);
    await form.getByRole("button", { name: "Add tracker" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Repository", { exact: true }) }).locator(".field-error").waitFor();
  });

  await step("a base URL that is not https is refused beside it, in words", async () => {
    await form.getByLabel("Repository", { exact: true }).fill("team/api");
    await form.getByLabel("API base URL (optional)").fill("http://git.example.com");
    await form.getByRole("button", { name: "Add tracker" }).click();
    const base = form.locator(".field.invalid").filter({ has: page.getByLabel("API base URL (optional)") });
    await base.locator(".field-error").getByText("The API base URL is an https URL", { exact: false }).waitFor();
    check(!(await form.textContent()).includes("Base_url"), "no API field name in the words");
  });

  await step("a repository the daemon cannot read is refused beside the token", async () => {
    await form.getByLabel("Repository", { exact: true }).fill("team/api");
    await form.getByLabel("API base URL (optional)").fill("https://127.0.0.1:9");
    await form.getByRole("button", { name: "Add tracker" }).click();
    const tokenField = form.locator(".field.invalid").filter({ has: page.getByLabel("Access token") });
    await tokenField.locator(".field-error").getByText("Could not read the repository", { exact: false }).waitFor();
    check((await form.getByLabel("Repository", { exact: true }).inputValue()) === "team/api", "the repository survives the refusal");
    check(!(await page.locator("body").innerText()).includes(TOKEN), "the token is not shown");
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
