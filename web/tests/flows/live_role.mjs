// A role changed by an owner elsewhere reaches the member's open tab: a
// viewer looking at the checks page, given no way to create one, is made a
// member through the API by the owner and, without reloading, is offered
// the form to create a check; made a viewer again, the form goes away.
// The owner then reads the audit log and the API keys with the viewer
// named by address, never by account ID.
//
//   node flows/live_role.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "live_role" });
const { origin, page, step, heading } = t;

const OWNER = { email: "owner@live.test", password: "owner-pass-1" };
const VIEWER = { email: "viewer@live.test", password: "viewer-pass-1" };

// Waits longer than a page's own waits: the tab asks for its role again
// every few seconds, and a loaded machine may stretch that.
const ROLE_DEADLINE_MS = 90000;

try {
  let tid = "";
  let ownerToken = "";
  let viewerId = "";

  await step("an owner's team with a project; a viewer joins and opens the checks page", async () => {
    tid = await t.signUpWithTeam({ ...OWNER, team: "Live Co" });
    const project = await t.api("POST", "/v1/projects", { name: "web" }, tid);
    check(project.status === 201, `project: ${project.status}`);
    const login = await fetch(`${origin}/v1/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(OWNER),
    });
    check(login.status === 200, `owner login: ${login.status}`);
    ownerToken = (await login.json()).token;
    viewerId = await t.joinByInvite(tid, { ...VIEWER, role: "viewer" });
    const key = await t.api("POST", `/v1/tenants/${tid}/keys`, {});
    check(key.status === 201 || key.status === 200, `viewer's key: ${key.status} ${JSON.stringify(key.body)}`);
    await t.open(tid, "checks?project=web");
    await heading("Checks").waitFor();
    await page.getByText("No checks in this project yet.").waitFor();
    check((await page.getByRole("region", { name: "New check" }).count()) === 0, "a viewer is offered no check form");
  });

  const setRole = async (role) => {
    const res = await fetch(`${origin}/v1/tenants/${tid}/members/${viewerId}`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${ownerToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ role }),
    });
    check(res.status === 200, `role ${role}: ${res.status} ${await res.text()}`);
  };

  await step("made a member elsewhere, the open tab offers the check form without a reload", async () => {
    await setRole("member");
    await page.getByRole("region", { name: "New check" }).waitFor({ timeout: ROLE_DEADLINE_MS });
  });

  await step("made a viewer again, the form goes away", async () => {
    await setRole("viewer");
    await until("the form gone", async () => (await page.getByRole("region", { name: "New check" }).count()) === 0, ROLE_DEADLINE_MS);
  });

  await step("the audit log and the keys name the viewer, not the account ID", async () => {
    await t.signOut();
    await t.signIn(OWNER.email, OWNER.password);
    await t.open(tid, "audit");
    await heading("Audit log").waitFor();
    const roleRows = page.locator("tr[data-action='member.role']");
    await until("two role changes", async () => (await roleRows.count()) === 2);
    await roleRows.first().locator(".audit-detail").getByText(VIEWER.email).waitFor();
    check(!(await page.locator(".audit-detail").allTextContents()).some((d) => d.includes(viewerId)), "no account ID in the details");
    await t.open(tid, "keys");
    await heading("API keys").waitFor();
    await page.locator("tbody tr").filter({ hasText: VIEWER.email }).first().waitFor();
    check(!(await page.locator("tbody").textContent()).includes(viewerId), "no account ID as an owner");
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
