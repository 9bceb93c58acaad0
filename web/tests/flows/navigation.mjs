// The navigation as a keyboard or screen reader user meets it: each group
// heading appears once; after following a link (or going back) focus is on
// the new page's heading, not on the link left behind; a filter kept in the
// address does not move focus. The plan page says who can change a plan.
//
//   node flows/navigation.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "navigation" });
const { page, step, heading, nav } = t;

// The focused element's tag and text, as the page sees it.
const focused = async () => await page.evaluate(() => ({ tag: document.activeElement?.tagName ?? "", text: document.activeElement?.textContent ?? "" }));

try {
  await step("a team with a project", async () => {
    const tid = await t.signUpWithTeam({ email: "nav@example.com", password: "nav-pass-123", team: "Nav Co" });
    const res = await t.api("POST", "/v1/projects", { name: "web" }, tid);
    check(res.status === 201, `project: ${res.status}`);
  });

  await step("each group heading appears once", async () => {
    await heading("Overview").waitFor();
    const groups = await nav.locator(".nav-group").allTextContents();
    check(new Set(groups).size === groups.length, `group headings: ${groups.join(", ")}`);
    for (const g of ["Alerting", "Sources", "Notifications", "Team"]) check(groups.includes(g), `the ${g} group: ${groups.join(", ")}`);
  });

  await step("following a link puts focus on the new page's heading", async () => {
    for (const [link, title] of [
      ["Checks", "Checks"],
      ["Runbook actions", "Runbook actions"],
      ["Logs", "Logs"],
    ]) {
      await nav.getByRole("link", { name: link, exact: true }).click();
      await heading(title).waitFor();
      await until(`focus on the ${title} heading`, async () => {
        const f = await focused();
        return f.tag === "H1" && f.text === title;
      });
    }
  });

  await step("a filter kept in the address leaves focus where it is", async () => {
    await page.getByLabel("Range").focus();
    await page.getByLabel("Range").selectOption("24h");
    await until("the range in the address", async () => new URL(page.url()).searchParams.get("range") === "24h");
    await page.getByText("0 lines match").waitFor();
    const f = await page.evaluate(() => ({ tag: document.activeElement?.tagName ?? "", name: document.activeElement?.getAttribute("name") ?? "" }));
    check(f.tag === "SELECT" && f.name === "range", `focus stays on the range: ${JSON.stringify(f)}`);
  });

  await step("going back puts focus on that page's heading", async () => {
    await page.goBack();
    await heading("Runbook actions").waitFor();
    await until("focus on the heading after going back", async () => {
      const f = await focused();
      return f.tag === "H1" && f.text === "Runbook actions";
    });
  });

  await step("the plan page says who can change the plan, and how", async () => {
    await nav.getByRole("link", { name: "Plan", exact: true }).click();
    await heading("Plan and usage").waitFor();
    const who = page.getByRole("region", { name: "Who can change the plan" });
    await who.getByText("Only the operator of this server", { exact: false }).waitFor();
    check((await who.textContent()).includes("--operator-token"), "names the operator token");
    check((await who.locator("pre").getAttribute("tabindex")) === "0", "the example takes focus to scroll");
    await page.getByRole("row", { name: /Shortest check interval\s+300s/ }).waitFor();
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
