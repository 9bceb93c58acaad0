// The members page and account deletion against the real daemon: an owner
// invites three accounts who join through their links; a viewer sees the
// members but no controls to change them (nor to change notifications);
// the owner makes a member Admin (asked for the password, refused without
// it and with a wrong one), who then may manage the others but not the
// owner, and back to Member without a password, limits the
// member to projects and lifts the limit (an empty list refused beside the
// list), removes the member and reads the report of what was switched off
// and kept, and removes the viewer, who held nothing. The owner's own
// deletion is shown blocked as the team's last owner; a third account
// deletes itself, is told which team went with it, and its session ends.
//
//   node members.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "members" });
const { origin, page, step, shot, heading, nav } = t;

const OWNER = { email: "olga@crew.test", password: "owner-pass-1" };
const MEMBER = { email: "max@crew.test", password: "member-pass-1" };
const VIEWER = { email: "vic@crew.test", password: "viewer-pass-1" };
const LEAVER = { email: "dee@crew.test", password: "leaver-pass-1" };
const MARKUP = `<img src=x onerror="window.__pwned=1"><b>Max</b>`;

const signOut = t.signOut;
const signIn = (who) => t.signIn(who.email, who.password);
const join = (who, token) => t.join(token, who);

const memberRow = (text) => page.locator("tr[data-member]").filter({ has: page.getByRole("rowheader", { name: text }) });

try {
  let tid = "";
  const tokens = {};
  const ids = {};

  await step("the owner's team with two projects and three invites", async () => {
    tid = await t.signUpWithTeam({ ...OWNER, team: "Crew" });
    for (const name of ["web", "api"]) {
      const res = await t.api("POST", "/v1/projects", { name }, tid);
      check(res.status === 201, `project ${name}: ${res.status}`);
    }
    for (const [who, role] of [[MEMBER, "member"], [VIEWER, "viewer"], [LEAVER, "member"]]) {
      const res = await t.api("POST", `/v1/tenants/${tid}/invites`, { email: who.email, role });
      check(res.status === 201, `invite ${who.email}: ${res.status} ${JSON.stringify(res.body)}`);
      tokens[who.email] = res.body.token;
    }
    await signOut();
  });

  await step("the member joins, names itself with markup, and sets up a webhook and a source", async () => {
    await join(MEMBER, tokens[MEMBER.email]);
    const named = await t.api("PUT", "/v1/account/profile", { display_name: MARKUP });
    check(named.status === 200, `profile: ${named.status} ${JSON.stringify(named.body)}`);
    const hook = await t.api("POST", "/v1/projects/web/webhooks", { url: "https://hooks.example.com/max" }, tid);
    check(hook.status === 201, `webhook: ${hook.status} ${JSON.stringify(hook.body)}`);
    const source = await t.api("POST", "/v1/projects/api/sources", { name: "max-agent" }, tid);
    check(source.status === 201, `source: ${source.status} ${JSON.stringify(source.body)}`);
    await signOut();
  });

  await step("the third account joins and keeps a team of its own", async () => {
    await join(LEAVER, tokens[LEAVER.email]);
    const solo = await t.api("POST", "/v1/tenants", { name: "Solo" });
    check(solo.status === 201, `team: ${solo.status} ${JSON.stringify(solo.body)}`);
    await signOut();
  });

  await step("a viewer sees the members but no controls", async () => {
    await join(VIEWER, tokens[VIEWER.email]);
    await nav.getByRole("link", { name: "Members" }).click();
    await heading("Members").waitFor();
    await memberRow(OWNER.email).waitFor();
    await memberRow(MARKUP).waitFor();
    check((await page.getByRole("button", { name: /^Manage / }).count()) === 0, "no Manage button for a viewer");
    await shot("members-viewer");
    await t.open(tid, "notifications?project=web");
    await heading("Webhooks and integrations").waitFor();
    await page.locator("tr[data-endpoint]").first().waitFor();
    check((await page.getByRole("button", { name: "New webhook" }).count()) === 0, "no webhook creation for a viewer");
    check((await page.getByRole("button", { name: /^(Delete|Disable|Send test to) / }).count()) === 0, "no endpoint actions for a viewer");
    await signOut();
  });

  await step("the owner sees every member, names as text", async () => {
    await signIn(OWNER);
    await nav.getByRole("link", { name: "Members" }).click();
    await heading("Members").waitFor();
    for (const who of [OWNER, VIEWER, LEAVER]) await memberRow(who.email).waitFor();
    const max = memberRow(MARKUP);
    await max.waitFor();
    check((await page.locator("tr[data-member] img, tr[data-member] b").count()) === 0, "the markup made no elements");
    check((await page.evaluate(() => window.__pwned)) === undefined, "no script ran");
    await memberRow(OWNER.email).getByText("you").waitFor();
    const list = await t.api("GET", `/v1/tenants/${tid}/members`);
    for (const m of list.body.members) ids[m.email] = m.account_id;
    await shot("members-owner");
  });

  await step("making the member Admin asks for the password", async () => {
    await page.getByRole("button", { name: `Manage ${MARKUP}` }).click();
    // The open panel's button is named by what it now does.
    await page.getByRole("button", { name: `Close ${MARKUP}`, exact: true }).waitFor();
    const form = page.getByRole("form", { name: `Role of ${MARKUP}` });
    await form.getByLabel("Role").selectOption("admin");
    const password = form.getByLabel("Your current password");
    await password.waitFor();
    await form.getByRole("button", { name: "Change role" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Your current password") })
      .getByText("Granting the Admin role requires your current password").waitFor();
    await password.fill("not-my-password");
    await form.getByRole("button", { name: "Change role" }).click();
    await form.getByRole("alert").getByText("Invalid password.").waitFor();
    check((await form.getByLabel("Role").inputValue()) === "admin", "the chosen role survives the refusals");
    await password.fill(OWNER.password);
    await form.getByRole("button", { name: "Change role" }).click();
    await memberRow(MARKUP).getByRole("cell", { name: "Admin", exact: true }).waitFor();
    const m = (await t.api("GET", `/v1/tenants/${tid}/members`)).body.members.find((x) => x.account_id === ids[MEMBER.email]);
    check(m.role === "admin", `role: ${m.role}`);
    await shot("members-manage");
  });

  await step("the new admin may manage members but not the owner", async () => {
    await signOut();
    await signIn(MEMBER);
    await t.open(tid, "members");
    await heading("Members").waitFor();
    await memberRow(OWNER.email).waitFor();
    check((await page.getByRole("button", { name: `Manage ${OWNER.email}` }).count()) === 0, "no Manage for the owner");
    await page.getByRole("button", { name: `Manage ${VIEWER.email}` }).click();
    const roles = await page.getByRole("form", { name: `Role of ${VIEWER.email}` }).getByLabel("Role").locator("option").allTextContents();
    check(!roles.includes("Owner") && roles.includes("Admin"), `roles offered: ${roles.join(", ")}`);
    await shot("members-admin");
    await signOut();
    await signIn(OWNER);
    await t.open(tid, "members");
    await heading("Members").waitFor();
    await page.getByRole("button", { name: `Manage ${MARKUP}` }).click();
  });

  await step("back to Member needs no password", async () => {
    const form = page.getByRole("form", { name: `Role of ${MARKUP}` });
    await form.getByLabel("Role").selectOption("member");
    check((await form.getByLabel("Your current password").count()) === 0, "no password asked for Member");
    await form.getByRole("button", { name: "Change role" }).click();
    await memberRow(MARKUP).getByRole("cell", { name: "Member", exact: true }).waitFor();
  });

  await step("limit the member to projects, refuse an empty list, lift the limit", async () => {
    const form = page.getByRole("form", { name: `Projects of ${MARKUP}` });
    await form.getByLabel("Only these projects, each with its own role").check();
    await form.getByLabel("Project 1").waitFor();
    await form.getByRole("button", { name: "Remove" }).click();
    await form.getByRole("button", { name: "Save projects" }).click();
    await form.locator(".projects .field-error").getByText("List at least one project, or send null for every project").waitFor();
    await form.getByRole("button", { name: "Add a project" }).click();
    await form.getByLabel("Project 1").selectOption("web");
    await form.getByRole("button", { name: "Add a project" }).click();
    await form.getByLabel("Project 2").selectOption("api");
    await form.getByLabel("Role there").nth(1).selectOption("viewer");
    await form.getByRole("button", { name: "Save projects" }).click();
    const row = memberRow(MARKUP);
    await row.getByText("(Viewer)").waitFor();
    const m = (await t.api("GET", `/v1/tenants/${tid}/members`)).body.members.find((x) => x.account_id === ids[MEMBER.email]);
    check(JSON.stringify(m.projects.map((g) => [g.project, g.role])) === JSON.stringify([["api", "viewer"], ["web", "member"]]), `grants: ${JSON.stringify(m.projects)}`);
    await shot("members-grants");
    await form.getByLabel("Every project, as Member").check();
    await form.getByRole("button", { name: "Save projects" }).click();
    await row.getByText("All projects").waitFor();
    const after = (await t.api("GET", `/v1/tenants/${tid}/members`)).body.members.find((x) => x.account_id === ids[MEMBER.email]);
    check(after.projects === null, `lifted: ${JSON.stringify(after.projects)}`);
  });

  await step("remove the member after confirming and read the report", async () => {
    const form = page.getByRole("form", { name: `Remove ${MARKUP}` });
    await form.getByRole("button", { name: "Remove from the team" }).click();
    await form.getByText("Type it exactly as shown to confirm.").waitFor();
    await memberRow(MARKUP).waitFor();
    await form.getByLabel(`Type ${MEMBER.email} to confirm`).fill(MEMBER.email);
    await form.getByRole("button", { name: "Remove from the team" }).click();
    const report = page.getByRole("region", { name: "Removal report" });
    await report.getByRole("heading", { name: `${MARKUP} was removed` }).waitFor();
    await report.getByRole("heading", { name: "Switched off" }).waitFor();
    await report.getByText("Webhook in web: https://hooks.example.com", { exact: true }).waitFor();
    await report.getByRole("heading", { name: "Sources they created" }).waitFor();
    await report.getByText("Source in api: max-agent").waitFor();
    await memberRow(MARKUP).waitFor({ state: "detached" });
    const hooks = await t.api("GET", "/v1/projects/web/webhooks", undefined, tid);
    check(hooks.body.endpoints.every((e) => !e.enabled), "the member's webhook is switched off");
    await shot("members-report");
    await report.getByRole("button", { name: "Done" }).click();
    await report.waitFor({ state: "detached" });
  });

  await step("remove the viewer, who held nothing", async () => {
    await page.getByRole("button", { name: `Manage ${VIEWER.email}` }).click();
    const form = page.getByRole("form", { name: `Remove ${VIEWER.email}` });
    await form.getByLabel(`Type ${VIEWER.email} to confirm`).fill(VIEWER.email);
    await form.getByRole("button", { name: "Remove from the team" }).click();
    await page.getByRole("region", { name: "Removal report" }).getByText("They held nothing that needed changing").waitFor();
    await memberRow(VIEWER.email).waitFor({ state: "detached" });
  });

  await step("the owner's own deletion is blocked as the team's last owner", async () => {
    await nav.getByRole("link", { name: "Account" }).click();
    await heading("Account").waitFor();
    const section = page.getByRole("region", { name: "Delete account" });
    await section.getByRole("button", { name: "Review what deletion does" }).click();
    await section.locator('li[data-fate="blocked"]').getByText("Crew").waitFor();
    await section.getByLabel(`Type your e-mail address, ${OWNER.email}, to confirm`).fill(OWNER.email);
    await section.getByLabel("Password", { exact: true }).fill(OWNER.password);
    await section.getByRole("button", { name: "Delete my account" }).click();
    await section.getByRole("alert").getByText("Account is the last owner of a tenant.").waitFor();
    await shot("account-delete-blocked");
    const still = await t.api("GET", "/v1/web/session");
    check(still.status === 200, `the owner is still signed in: ${still.status}`);
    await signOut();
  });

  await step("the third account deletes itself and its session ends", async () => {
    await signIn(LEAVER);
    await nav.getByRole("link", { name: "Account" }).click();
    const section = page.getByRole("region", { name: "Delete account" });
    await section.getByRole("button", { name: "Review what deletion does" }).click();
    await section.locator('li[data-fate="erased"]').getByText("Solo").waitFor();
    await section.locator('li[data-fate="leaves"]').getByText("Crew").waitFor();
    await section.getByLabel(`Type your e-mail address, ${LEAVER.email}, to confirm`).fill(LEAVER.email);
    await section.getByLabel("Password", { exact: true }).fill("wrong-pass-1");
    await section.getByRole("button", { name: "Delete my account" }).click();
    await section.getByRole("alert").getByText("Invalid email or password.").waitFor();
    check((await t.api("GET", "/v1/web/session")).status === 200, "a refused deletion keeps the session");
    await section.getByLabel("Password", { exact: true }).fill(LEAVER.password);
    await section.getByRole("button", { name: "Delete my account" }).click();
    const dialog = page.getByRole("dialog", { name: "Your account was deleted" });
    await dialog.getByText("Deleted with it: Solo.").waitFor();
    await shot("account-deleted");
    check((await t.api("GET", "/v1/web/session")).status === 401, "the session has ended");
    await dialog.getByRole("button", { name: "Close" }).click();
    await heading("Sign in").waitFor();
    await page.getByLabel("E-mail").fill(LEAVER.email);
    await page.getByLabel("Password").fill(LEAVER.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("alert").waitFor();
    check((await heading("Sign in").count()) === 1, "the deleted account cannot sign in");
  });

  await step("the owner no longer lists the deleted account", async () => {
    await signIn(OWNER);
    await t.open(tid, "members");
    await heading("Members").waitFor();
    await memberRow(OWNER.email).waitFor();
    await until("the deleted account gone from the list", async () => (await memberRow(LEAVER.email).count()) === 0);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByRole("button", { name: `Manage ${OWNER.email}` }).click();
    await shot("members-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("members-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    t.clean();
  });
} catch {
  t.failed = true;
}
await t.finish();
