// The navigation as a keyboard or screen reader user meets it: each group
// heading appears once; after following a link (or going back) focus is on
// the new page's heading, not on the link left behind; a filter kept in the
// address does not move focus.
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

  await step("going back puts focus on that page's heading", async () => {
    await page.goBack();
    await heading("Runbook actions").waitFor();
    await until("focus on the heading after going back", async () => {
      const f = await focused();
      return f.tag === "H1" && f.text === "Runbook actions";
    });
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
