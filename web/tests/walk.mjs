// Walks the portal in headless Chromium against the real daemon on
// loopback: sign up, create a team, read the plan, mint an API key (shown
// once), invite a second address, sign out; the second account signs up,
// redeems the invite, sees the team with the invite's role and not what
// that role forbids, and resets its password with the token from the
// daemon's log. Along the way it checks the shell's security headers, that
// no content security policy is broken, that a double click sends once,
// that an ended session mid-form keeps what was typed, and that a 429 on
// sign-in is explained.
//
//   node walk.mjs --daemon <vigilnest binary> --out <dir>
//
// A failing step leaves <out>/failed-<step>.png.
import { check, CSP, startPortal, until } from "./harness.mjs";

const PASSWORD_A = "owner-pass-1";
const PASSWORD_A2 = "owner-pass-2";
const PASSWORD_B = "viewer-pass-1";
const PASSWORD_B2 = "viewer-pass-2";
const A = "ada@example.com";
const A2 = "ada@example.org";
const B = "bob@example.com";

const t = await startPortal({ name: "walk" });
const { origin, page, step, shot, heading, nav } = t;

try {
  await step("shell headers and no inline code", async () => {
    const res = await fetch(`${origin}/signin`);
    check(res.status === 200, `shell status ${res.status}`);
    check(res.headers.get("content-security-policy") === CSP, `CSP header: ${res.headers.get("content-security-policy")}`);
    check(res.headers.get("cache-control") === "no-store, no-transform", "shell cache policy");
    const html = await res.text();
    check(!/<script(?![^>]*\bsrc=)[^>]*>/i.test(html), "no inline <script> in the shell");
    check(!/<style/i.test(html) && !/\sstyle=/i.test(html), "no inline style in the shell");
    const assets = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
    check(assets.some((a) => a.endsWith(".js")) && assets.some((a) => a.endsWith(".css")), "shell loads a script and a style sheet");
    // The bundle (the shell, its one script and one style sheet) stays
    // under its budget.
    let bytes = html.length;
    for (const a of assets) {
      const r = await fetch(`${origin}/${a}`);
      bytes += (await r.clone().arrayBuffer()).byteLength;
      check(r.status === 200, `${a} status ${r.status}`);
      check(r.headers.get("cache-control") === "public, max-age=31536000, immutable", `${a} cache policy`);
      check(r.headers.get("content-security-policy") === CSP, `${a} CSP`);
    }
    check(bytes < 1.5 * 1024 * 1024, `the bundle is ${bytes} bytes, over 1.5 MB`);
  });

  let tid = "";
  let inviteLink = "";

  await step("sign-up form keeps input and shows a field error", async () => {
    await page.goto(`${origin}/`);
    await heading("Sign in").waitFor();
    await page.getByRole("link", { name: "Create an account" }).click();
    await heading("Create your account").waitFor();
    await page.getByLabel("E-mail").fill(A);
    await page.getByLabel("Password").fill("short");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.locator(".field.invalid .field-error").first().waitFor();
    check((await page.getByLabel("E-mail").inputValue()) === A, "the e-mail typed survives the refusal");
  });

  await step("sign up", async () => {
    await page.getByLabel("Password").fill(PASSWORD_A);
    await page.getByLabel("Remember me").check();
    await page.getByRole("button", { name: "Create account" }).click();
    await heading("Create your first team").waitFor();
  });

  await step("create a team", async () => {
    await page.getByLabel("Team name").fill("Acme Ops");
    await page.getByRole("button", { name: "Create team" }).click();
    await heading("Overview").waitFor();
    tid = page.url().match(/\/teams\/([^/]+)\/overview$/)?.[1] ?? "";
    check(tid !== "", `team page address: ${page.url()}`);
  });

  await step("read the plan", async () => {
    await nav.getByRole("link", { name: "Plan" }).click();
    await heading("Plan and usage").waitFor();
    await page.locator("[data-plan]").waitFor();
    check((await page.locator("[data-plan]").getAttribute("data-plan")) === "free", "a new team is on the free plan");
    await page.getByRole("rowheader", { name: "Projects" }).first().waitFor();
    await shot("plan");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("plan-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("mint an API key, shown once, one per double click", async () => {
    let posts = 0;
    const count = (r) => {
      if (r.method() === "POST" && r.url() === `${origin}/v1/tenants/${tid}/keys`) posts++;
    };
    page.on("request", count);
    await nav.getByRole("link", { name: "API keys" }).click();
    await heading("API keys").waitFor();
    await page.getByText("No keys yet").waitFor();
    await page.getByRole("button", { name: "Mint a key" }).dblclick();
    const secret = page.locator("[data-secret]");
    await secret.waitFor();
    const token = (await secret.textContent()) ?? "";
    check(/^vnk_[0-9a-f]+_[0-9a-f]{48}$/.test(token), `key token shape: ${token}`);
    await page.getByText("You will not see this again").waitFor();
    await page.locator("tbody tr").first().waitFor();
    await shot("key-minted");
    page.off("request", count);
    check(posts === 1, `a double click minted ${posts} keys`);
    check((await page.locator("tbody tr").count()) === 1, "the list shows the one key");
    // A key reads by its owner and when it was made; its ID comes last.
    const headers = await page.locator("thead th").allTextContents();
    check(headers.slice(0, 4).join("|") === "Owner|Created|State|Key ID", `the key list's columns: ${headers.join("|")}`);
    check((await page.locator("tbody tr td").first().textContent()) === "You", "the first cell names the owner");
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: "Mint a key" }).waitFor();
    await page.reload();
    await page.locator("tbody tr").first().waitFor();
    check(!(await page.content()).includes(token), "the token is not shown again");
  });

  await step("invite a second address", async () => {
    await nav.getByRole("link", { name: "Invites" }).click();
    await heading("Invites").waitFor();
    await page.getByText("No invites are pending").waitFor();
    await page.getByLabel("E-mail address").fill(B);
    await page.getByLabel("Role in the team").selectOption("viewer");
    await page.getByRole("button", { name: "Create invite" }).click();
    const link = page.locator("[data-invite-link]");
    await link.waitFor();
    inviteLink = (await link.textContent()) ?? "";
    check(inviteLink.startsWith(`${origin}/invite/`), `invite link: ${inviteLink}`);
    await page.getByText(`Invite for ${B} to join Acme Ops as Viewer created.`).waitFor();
    await page.getByRole("button", { name: "Copy link" }).waitFor();
    await page.getByRole("cell", { name: B, exact: true }).waitFor();
    // The list says who invited.
    await page.getByRole("row", { name: new RegExp(`${B.replace(/[.+]/g, "\\$&")} Viewer ${A.replace(/[.+]/g, "\\$&")}`) }).waitFor();
    await shot("invite-created");
  });

  await step("define a custom role, use it, delete it with a replacement", async () => {
    await nav.getByRole("link", { name: "Roles" }).click();
    await heading("Roles").waitFor();
    await page.getByText("No custom roles yet").waitFor();
    const form = page.getByRole("form", { name: "Create role" });
    await form.getByLabel("Role name").fill("Triage");
    // Writing an area brings reading it; each box is named by its area
    // and level.
    await form.getByRole("checkbox", { name: "Alerts: write", exact: true }).check();
    check(await form.getByRole("checkbox", { name: "Alerts: read", exact: true }).isChecked(), "alerts:write ticks alerts:read");
    await form.getByRole("button", { name: "Create role" }).click();
    const card = page.locator("li.role", { has: page.getByRole("heading", { name: "Triage" }) });
    await card.getByText("alerts:read · alerts:write").waitFor();
    await card.getByText("Not in use").waitFor();
    await shot("roles");
    // A pending invite at the role is a use of it.
    await nav.getByRole("link", { name: "Invites" }).click();
    await heading("Invites").waitFor();
    await page.getByLabel("E-mail address").fill("cy@example.com");
    await page.getByLabel("Role in the team").selectOption({ label: "Triage" });
    await page.getByRole("button", { name: "Create invite" }).click();
    await page.getByRole("row", { name: /cy@example\.com Triage/ }).waitFor();
    await nav.getByRole("link", { name: "Roles" }).click();
    await card.getByText("1 invite").waitFor();
    await card.getByRole("button", { name: "Delete" }).click();
    await card.getByLabel("Move its holders (1 invite) to").selectOption({ label: "Viewer" });
    await card.getByRole("button", { name: "Delete Triage" }).click();
    await page.getByText("No custom roles yet").waitFor();
    await nav.getByRole("link", { name: "Invites" }).click();
    await page.getByRole("row", { name: /cy@example\.com Viewer/ }).waitFor();
  });

  await step("an ended session mid-form keeps what was typed", async () => {
    await page.getByRole("link", { name: "Account" }).first().click();
    await heading("Account").waitFor();
    await page.getByLabel("Display name").fill("Ada L.");
    await t.browser.clearCookies({ name: "vn_session" });
    await page.getByRole("button", { name: "Save name" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    check((await page.getByLabel("Display name").inputValue()) === "Ada L.", "the typed name survives");
    await dialog.getByLabel("Password").fill(PASSWORD_A);
    await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Save name" }).click();
    await page.getByText("Saved.").waitFor();
    await page.locator(".topbar .who", { hasText: "Ada L." }).waitFor();
  });

  await step("a server failure and a dropped network keep the form", async () => {
    const route = `${origin}/v1/account/profile`;
    await page.getByLabel("Display name").fill("Ada Lovelace");
    await page.route(route, (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"storage failure"}\n' }));
    await page.getByRole("button", { name: "Save name" }).click();
    await page.getByRole("alert").filter({ hasText: "The server could not do this (500: storage failure). Try again in a moment." }).waitFor();
    await page.unroute(route);
    await page.route(route, (r) => r.abort("internetdisconnected"));
    await page.getByRole("button", { name: "Save name" }).click();
    await page.getByRole("alert").filter({ hasText: "Could not reach the server." }).waitFor();
    await page.unroute(route);
    check((await page.getByLabel("Display name").inputValue()) === "Ada Lovelace", "the typed name survives");
    await page.getByRole("button", { name: "Save name" }).click();
    await page.locator(".topbar .who", { hasText: "Ada Lovelace" }).waitFor();
  });

  await step("create, rename and delete a second team", async () => {
    await page.locator(".switcher select").selectOption({ label: "+ New team…" });
    await heading("Create a team").waitFor();
    await page.getByLabel("Team name").fill("Scratch");
    await page.getByRole("button", { name: "Create team" }).click();
    await heading("Overview").waitFor();
    await nav.getByRole("link", { name: "Settings" }).click();
    await heading("Team settings").waitFor();
    const rename = page.getByRole("form", { name: "Rename team" });
    await rename.getByLabel("Team name").fill("Scratch two");
    await rename.getByRole("button", { name: "Rename team" }).click();
    await page.locator(".switcher select option:checked", { hasText: "Scratch two" }).waitFor({ state: "attached" });
    const del = page.getByRole("form", { name: "Delete team" });
    await del.getByLabel("Type the team's name").fill("Scratch two");
    await del.getByLabel("Your password").fill("wrong-password");
    await del.getByRole("button", { name: "Delete team for good" }).click();
    await del.getByRole("alert").filter({ hasText: "Invalid password." }).waitFor();
    await del.getByLabel("Your password").fill(PASSWORD_A);
    await del.getByRole("button", { name: "Delete team for good" }).click();
    await heading("Overview").waitFor();
    check(page.url() === `${origin}/teams/${tid}/overview`, `after deleting: ${page.url()}`);
    const names = await page.locator(".switcher select option").allTextContents();
    check(!names.some((n) => n.startsWith("Scratch")), `teams left: ${names.join(", ")}`);
  });

  await step("change the password and the e-mail address", async () => {
    await page.getByRole("link", { name: "Account" }).first().click();
    await heading("Account").waitFor();
    const pw = page.getByRole("form", { name: "Change password" });
    await pw.getByLabel("Current password").fill("not-my-password");
    await pw.getByLabel("New password").fill(PASSWORD_A2);
    await pw.getByRole("button", { name: "Change password" }).click();
    await pw.getByRole("alert").filter({ hasText: "Invalid email or password." }).waitFor();
    check((await pw.getByLabel("New password").inputValue()) === PASSWORD_A2, "the new password typed survives");
    await pw.getByLabel("Current password").fill(PASSWORD_A);
    await pw.getByRole("button", { name: "Change password" }).click();
    await page.getByText("Your password was changed.").waitFor();
    const em = page.getByRole("form", { name: "Change e-mail" });
    await em.getByLabel("New e-mail address").fill(A2);
    await em.getByLabel("Current password").fill(PASSWORD_A2);
    await em.getByRole("button", { name: "Change e-mail" }).click();
    await page.getByText("Your address was changed.").waitFor();
    // The browser session was given a new token on each change and goes on.
    await page.getByText(`You sign in with ${A2}.`).waitFor();
    await nav.getByRole("link", { name: "New team" }).click();
    await heading("Create a team").waitFor();
  });

  await step("sign out", async () => {
    await page.getByRole("button", { name: "Sign out" }).click();
    await heading("Sign in").waitFor();
  });

  await step("second account signs up from the invite link", async () => {
    await page.goto(inviteLink);
    await heading("You are invited to a team").waitFor();
    await page.getByRole("link", { name: "Create an account" }).click();
    await heading("Create your account").waitFor();
    await page.getByLabel("E-mail").fill(B);
    await page.getByLabel("Password").fill(PASSWORD_B);
    await page.getByRole("button", { name: "Create account" }).click();
    await heading("Join a team").waitFor();
  });

  await step("redeem the invite and see the team with its role", async () => {
    await page.getByRole("button", { name: "Join the team" }).click();
    await heading("Overview").waitFor();
    check(page.url() === `${origin}/teams/${tid}/overview`, `after joining: ${page.url()}`);
    check((await page.locator(".switcher select option:checked").textContent()) === "Acme Ops", "the switcher names the team");
    await nav.getByRole("link", { name: "Roles" }).click();
    await page.getByText("Your role in Acme Ops: Viewer.").waitFor();
    await shot("roles-viewer");
    await page.setViewportSize({ width: 390, height: 800 });
    await page.getByRole("button", { name: "Menu" }).click();
    await nav.getByRole("link", { name: "Roles" }).waitFor();
    await shot("phone-menu");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step("the viewer does not see what the role forbids", async () => {
    check((await page.getByRole("heading", { name: "New custom role" }).count()) === 0, "no role editor for a viewer");
    check((await nav.getByRole("link", { name: "Invites" }).count()) === 0, "no Invites link for a viewer");
    check((await nav.getByRole("link", { name: "Settings" }).count()) === 0, "no Settings link for a viewer");
    await nav.getByRole("link", { name: "API keys" }).waitFor();
    await page.goto(`${origin}/teams/${tid}/invites`);
    await page.getByText("does not give access to this page").waitFor();
    check((await page.getByRole("button", { name: "Create invite" }).count()) === 0, "no invite form by address");
  });

  await step("reset the password with the token from the log", async () => {
    await page.getByRole("button", { name: "Sign out" }).click();
    await heading("Sign in").waitFor();
    await page.getByRole("link", { name: "Forgot your password?" }).click();
    await heading("Reset your password").waitFor();
    await page.getByLabel("E-mail").fill(B);
    await page.getByRole("button", { name: "Request a token" }).click();
    await page.getByText("a token was issued").waitFor();
    const re = new RegExp(`password reset requested for ${B.replace(".", "\\.")} \\(account [^)]+\\): token=(vnr_[0-9a-f]+)`);
    const token = await until("the reset token in the daemon's log", async () => t.log.match(re)?.[1]);
    await page.getByRole("link", { name: "set a new password" }).click();
    await heading("Set a new password").waitFor();
    await page.getByLabel("Reset token").fill(token);
    await page.getByLabel("New password").fill(PASSWORD_B2);
    await page.getByRole("button", { name: "Set password" }).click();
    await heading("Password changed").waitFor();
  });

  await step("the new password signs in and the old one does not", async () => {
    await page.getByRole("link", { name: "Sign in with the new password" }).click();
    await heading("Sign in").waitFor();
    await page.getByLabel("E-mail").fill(B);
    await page.getByLabel("Password").fill(PASSWORD_B);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "Invalid email or password" }).waitFor();
    await page.getByLabel("Password").fill(PASSWORD_B2);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await heading("Overview").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await heading("Sign in").waitFor();
  });

  await step("a 429 on sign-in says how long to wait", async () => {
    const who = "nobody@example.com";
    await page.getByLabel("E-mail").fill(who);
    let limited = false;
    for (let i = 0; i < 40 && !limited; i++) {
      await page.getByLabel("Password").fill(`wrong-pass-${i}`);
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.url() === `${origin}/v1/web/login`),
        page.getByRole("button", { name: "Sign in", exact: true }).click(),
      ]);
      if (res.status() === 429) {
        limited = true;
        check(/^\d+$/.test(res.headers()["retry-after"] ?? ""), "a 429 carries Retry-After");
        await page.getByRole("alert").filter({ hasText: /Too many attempts\. Wait \d+ seconds? and try again\./ }).waitFor();
      } else {
        check(res.status() === 401, `a wrong password answers ${res.status()}`);
        await page.getByRole("alert").filter({ hasText: "Invalid email or password" }).waitFor();
      }
    }
    check(limited, "forty wrong passwords never hit the limit");
    check((await page.getByLabel("E-mail").inputValue()) === who, "the address survives the refusal");
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
