// Projects, sources and heartbeats in the browser: a project is created
// (a duplicate and an empty name are refused beside the field), a long
// name wraps; a source whose name is markup is created and shown as text,
// its ingest token is shown once and copied to the clipboard, the shown
// command's request sent from here makes "last seen" move; the token is
// rotated (the old one dies); the agent panel says what an agent is and
// how it connects; a heartbeat URL is minted and pinged and the
// heartbeats page shows the source under its silence rule; deleting the
// source is refused with the rule that names it, then done; the project is
// deleted after typing its name; a viewer sees none of the changing
// buttons.
//
//   node flows/sources.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "sources" });
const { origin, page, step, shot, heading, nav } = t;

const LONG = "customer-facing-payments-platform-eu-west-production-cluster-2026";
const MARKUP = "<img src=x onerror=window.__pwned=1>";
const JOB = "jobs/nightly backup";

// The parts of a shown curl command: the URL, the headers and the body.
function parseCurl(text) {
  const oneLine = text.replace(/\\\n\s*/g, " ");
  const url = oneLine.match(/(https?:\/\/\S+)/)?.[1];
  const headers = {};
  for (const m of oneLine.matchAll(/-H "([^:]+): ([^"]+)"/g)) headers[m[1]] = m[2];
  const body = oneLine.match(/-d '([^']*)'/)?.[1];
  return { url, headers, body };
}

const api = t.api;

async function send(curl) {
  const res = await fetch(curl.url, { method: "POST", headers: curl.headers, body: curl.body });
  return res.status;
}

try {
  let tid = "";
  let ingest = null;

  await step("sign up and meet the empty projects page", async () => {
    tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Sources Co" });
    await nav.getByRole("link", { name: "Projects" }).click();
    await heading("Projects").waitFor();
    await page.getByText("No projects yet.").waitFor();
    await page.getByText("then a source in it").waitFor();
  });

  await step("create projects; an empty and a taken name are refused beside the field", async () => {
    const form = page.getByRole("form", { name: "Create project" });
    await form.getByRole("button", { name: "Create project" }).click();
    await form.locator(".field.invalid .field-error").waitFor();
    await form.getByLabel("Project name").fill("web");
    await form.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("link", { name: "web", exact: true }).waitFor();
    await form.getByLabel("Project name").fill("web");
    await form.getByRole("button", { name: "Create project" }).click();
    await form.getByRole("alert").filter({ hasText: "A project with that name already exists." }).waitFor();
    check((await form.getByLabel("Project name").inputValue()) === "web", "the typed name survives the refusal");
    await form.getByLabel("Project name").fill(LONG);
    await form.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("link", { name: LONG }).waitFor();
  });

  await step("a long project name wraps instead of widening the page", async () => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
    const cell = page.getByRole("cell", { name: LONG, exact: true });
    const box = await cell.boundingBox();
    const lineHeight = await cell.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || 20);
    check(box !== null && box.height > lineHeight * 1.5, "the long name takes more than one line");
    await shot("projects");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("projects-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("rename a project", async () => {
    await page.getByRole("button", { name: `Rename ${LONG}` }).click();
    const form = page.getByRole("form", { name: `Rename project ${LONG}` });
    await form.getByLabel("New name").fill("web");
    await form.getByRole("button", { name: "Rename" }).click();
    await form.getByRole("alert").filter({ hasText: "A project with that name already exists." }).waitFor();
    await form.getByLabel("New name").fill(`${LONG}-b`);
    await form.getByRole("button", { name: "Rename" }).click();
    await page.getByRole("link", { name: `${LONG}-b` }).waitFor();
  });

  await step("create a source whose name is markup; its token is shown once and copied", async () => {
    await t.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    await page.getByRole("link", { name: "web", exact: true }).click();
    await heading("Sources").waitFor();
    check(new URL(page.url()).searchParams.get("project") === "web", `sources address: ${page.url()}`);
    await page.getByText("No sources in this project yet.").waitFor();
    const form = page.getByRole("form", { name: "Create source" });
    await form.getByLabel("Source name").fill(MARKUP);
    await form.getByRole("button", { name: "Create source" }).click();
    const secret = page.locator("[data-secret]");
    await secret.waitFor();
    const token = (await secret.textContent()) ?? "";
    check(/^vni_[0-9a-f]+_[0-9a-f]+$/.test(token), `ingest token shape: ${token}`);
    await page.getByText("You will not see this again").waitFor();
    await page.locator(".shown-once").getByRole("button", { name: "Copy", exact: true }).click();
    await page.locator(".shown-once").getByRole("button", { name: "Copied", exact: true }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied === token, "the copy button puts the token on the clipboard");
    const example = (await page.locator(".shown-once .example").textContent()) ?? "";
    await page.locator(".shown-once").getByRole("button", { name: "Copy command" }).click();
    await until("the command on the clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === example);
    ingest = parseCurl(example);
    check(ingest.url === `${origin}/v1/ingest`, `the example posts to ${ingest.url}`);
    check(ingest.headers.Authorization === `Bearer ${token}`, "the example carries the token");
    const cell = page.getByRole("cell", { name: MARKUP, exact: true });
    await cell.waitFor();
    check((await page.locator("table img").count()) === 0, "the markup in the name made no element");
    check((await page.evaluate(() => window.__pwned)) === undefined, "the markup in the name ran nothing");
    await page.getByRole("row", { name: /never/ }).waitFor();
    await shot("source-created");
    await page.getByRole("button", { name: "Done" }).click();
    await page.reload();
    await heading("Sources").waitFor();
    await page.getByRole("cell", { name: MARKUP, exact: true }).waitFor();
    check(!(await page.content()).includes(token), "the token is not shown again");
  });

  await step("the shown command sends an event and last seen moves", async () => {
    check((await send(ingest)) === 202, "the example's request is accepted");
    await page.reload();
    const row = page.getByRole("row", { name: new RegExp(MARKUP.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")) });
    await row.getByText("just now").waitFor();
  });

  await step("rotating the ingest token kills the old one", async () => {
    await page.getByRole("button", { name: `Tokens of ${MARKUP}` }).click();
    await page.getByRole("button", { name: "Rotate the ingest token" }).click();
    await page.getByText("The current ingest token stops working at once").waitFor();
    await page.getByRole("button", { name: "Rotate the ingest token now" }).click();
    const secret = page.locator("[data-secret]");
    await secret.waitFor();
    const fresh = parseCurl((await page.locator(".shown-once .example").textContent()) ?? "");
    check((await send(ingest)) === 401, "the old token is refused");
    check((await send(fresh)) === 202, "the new token is accepted");
    await page.getByRole("button", { name: "Done" }).click();
  });

  let pingUrl = "";
  await step("mint a heartbeat URL and an agent token, each shown once with its command", async () => {
    await page.getByRole("button", { name: "Mint a heartbeat token" }).click();
    await page.locator("[data-secret]").waitFor();
    const token = (await page.locator("[data-secret]").textContent()) ?? "";
    check(/^vnh_/.test(token), `heartbeat token shape: ${token}`);
    const example = (await page.locator(".shown-once .example").textContent()) ?? "";
    pingUrl = `${origin}/v1/heartbeat/${token}`;
    check(example.includes(`curl -fsS ${pingUrl}\n`), "the example pings the heartbeat URL");
    await shot("heartbeat-minted");
    await page.getByRole("button", { name: "Done" }).click();
    // Before minting: what an agent is and how it connects.
    const explained = page.locator(".agent-explained");
    for (const words of ["no agent comes with it", "/v1/agent/config", "/v1/agent/results", "docs/agents.md"]) {
      await explained.getByText(words, { exact: false }).first().waitFor();
    }
    await page.getByRole("button", { name: "Mint an agent token" }).click();
    await page.getByRole("button", { name: "Mint an agent token now" }).click();
    await page.locator("[data-secret]").waitFor();
    const agent = parseCurl((await page.locator(".shown-once .example").textContent()) ?? "");
    check(agent.url === `${origin}/v1/agent/heartbeat`, `agent example url ${agent.url}`);
    check((await send(agent)) === 202, "the agent example's request is accepted");
    await page.getByRole("button", { name: "Done" }).click();
  });

  await step("a silence rule watches the source; the heartbeats page shows it after a ping", async () => {
    const rule = await api(
      "POST",
      "/v1/projects/web/rules",
      { name: "backup-quiet", trigger: { type: "source_silent", sources: [MARKUP], silent_for_minutes: 10 } },
      tid,
    );
    check(rule.status === 201, `rule create: ${rule.status} ${JSON.stringify(rule.body)}`);
    const ping = await fetch(pingUrl);
    check(ping.status === 200, `ping answered ${ping.status}`);
    await nav.getByRole("link", { name: "Heartbeats" }).click();
    await heading("Heartbeats").waitFor();
    const row = page.getByRole("row", { name: /backup-quiet/ });
    await row.getByText("report at least every 10 min").waitFor();
    await row.getByText("up", { exact: true }).waitFor();
    await row.getByText("just now").waitFor();
    await row.getByRole("button", { name: /Ping URL/ }).click();
    await page.getByText("<heartbeat token>").first().waitFor();
    // A muted watch pauses the source.
    const mute = await api("PUT", "/v1/projects/web/rules/backup-quiet/mute", { minutes: 60 }, tid);
    check(mute.status === 200, `mute: ${mute.status} ${JSON.stringify(mute.body)}`);
    await page.reload();
    await row.getByText("paused", { exact: true }).waitFor();
    const unmute = await api("DELETE", "/v1/projects/web/rules/backup-quiet/mute", undefined, tid);
    check(unmute.status === 200, `unmute: ${unmute.status}`);
    // An open source-health alert in the feed reads down, with its message on hover.
    const feed = (url) => url.pathname === "/v1/pull";
    await page.route(feed, (r) =>
      r.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({
          alerts: [{ id: "a1", project: "web", rule: "backup-quiet", state: "firing", kind: "source_health", source: MARKUP,
            last_message: "source went quiet for 10 minutes" }],
          config_versions: { web: 1 },
          cursor: 1,
        }),
      }),
    );
    await page.reload();
    await row.getByText("down", { exact: true }).waitFor();
    check((await row.locator("[title='source went quiet for 10 minutes']").count()) === 1, "the alert's message explains down");
    await page.unroute(feed);
    await page.reload();
    await row.getByText("up", { exact: true }).waitFor();
    await row.getByRole("button", { name: /Ping URL/ }).click();
    await shot("heartbeats");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("heartbeats-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("a scheduled watch reads up before its run, late within its grace and down after it", async () => {
    const made = await api("POST", "/v1/projects/web/sources", { name: "backup" }, tid);
    check(made.status === 201, `source create: ${made.status}`);
    const rule = await api(
      "POST",
      "/v1/projects/web/rules",
      { name: "nightly", trigger: { type: "source_silent", sources: ["backup"], cron: "0 3 * * *", timezone: "UTC", grace_minutes: 30 } },
      tid,
    );
    check(rule.status === 201, `rule create: ${rule.status} ${JSON.stringify(rule.body)}`);
    const reported = Date.now();
    check(
      (await send({ url: `${origin}/v1/ingest`, headers: { Authorization: `Bearer ${made.body.token}`, "Content-Type": "application/json" },
        body: '{"message":"backup done"}' })) === 202,
      "the backup's event is accepted",
    );
    // The report counts for the 03:00 run it falls within 30 minutes of;
    // the run after that is the one expected.
    const day = 86400000;
    let next = Math.floor(reported / day) * day + 3 * 3600000;
    if (next <= reported) next += day;
    const expected = next - reported <= 30 * 60000 ? next + day : next;
    const row = page.getByRole("row", { name: /^web backup/ });
    const readAt = async (when, state, why) => {
      await page.clock.setFixedTime(new Date(when));
      await page.reload();
      await row.getByText(state, { exact: true }).waitFor();
      if (why !== undefined) check((await row.locator(`[title^="${why}"]`).count()) === 1, `${state} says why: ${why}`);
    };
    await readAt(expected - 10 * 60000, "up", "Next run expected");
    await readAt(expected + 10 * 60000, "late", "The run expected");
    await readAt(expected + 40 * 60000, "down", "Missed its run expected");
    await shot("heartbeats-cron-down");
    await page.clock.setFixedTime(new Date(Date.now()));
    await page.reload();
    await row.getByText("up", { exact: true }).waitFor();
    check((await api("DELETE", "/v1/projects/web/rules/nightly", undefined, tid)).status === 200, "rule delete");
  });

  await step("a second source with a slash in its name: a pending heartbeat reads new, its settings change", async () => {
    await nav.getByRole("link", { name: "Sources" }).click();
    await heading("Sources").waitFor();
    await until("the last chosen project in the address", async () => new URL(page.url()).searchParams.get("project") === "web");
    const form = page.getByRole("form", { name: "Create source" });
    await form.getByLabel("Source name").fill(JOB);
    await form.getByRole("button", { name: "Create source" }).click();
    await page.locator("[data-secret]").waitFor();
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: `Tokens of ${JOB}` }).click();
    await page.getByRole("button", { name: "Mint a heartbeat token" }).click();
    await page.locator("[data-secret]").waitFor();
    await page.getByRole("button", { name: "Done" }).click();
    const row = page.getByRole("row", { name: new RegExp(`^${JOB}`) });
    await row.getByText("new", { exact: true }).waitFor();
    await page.getByRole("button", { name: `Edit ${JOB}` }).click();
    const edit = page.getByRole("form", { name: `Edit source ${JOB}` });
    await edit.getByLabel("Keep its log lines").uncheck();
    await edit.getByLabel("Acknowledge that this source is monitored").check();
    await edit.getByRole("button", { name: "Save source" }).click();
    await edit.waitFor({ state: "detached" });
    await row.getByText("not kept").waitFor();
    const listed = await api("GET", "/v1/projects/web/sources", undefined, tid);
    const job = listed.body.sources.find((x) => x.name === JOB);
    check(job !== undefined && job.retain_logs === false, "the change is stored");
    check(typeof job.monitoring_ack_at === "number", "the acknowledgement is stored");
    await nav.getByRole("link", { name: "Heartbeats" }).click();
    const beat = page.getByRole("row", { name: new RegExp(`^web ${JOB}`) });
    await beat.getByText("new", { exact: true }).waitFor();
    await beat.getByText("no silence rule").waitFor();
  });

  await step("deleting the source is refused while the rule names it, then done", async () => {
    await nav.getByRole("link", { name: "Sources" }).click();
    await heading("Sources").waitFor();
    await page.getByRole("button", { name: `Delete ${MARKUP}` }).click();
    const form = page.getByRole("form", { name: `Delete source ${MARKUP}` });
    await form.getByRole("button", { name: "Delete source" }).click();
    await form.getByText("Still named by these rules:").waitFor();
    await form.getByRole("alert").filter({ hasText: "This source is still in use." }).waitFor();
    await form.getByRole("listitem").filter({ hasText: "backup-quiet" }).waitFor();
    await shot("source-delete-refused");
    const gone = await api("DELETE", "/v1/projects/web/rules/backup-quiet", undefined, tid);
    check(gone.status === 200, `rule delete: ${gone.status}`);
    await form.getByRole("button", { name: "Delete source" }).click();
    await page.getByRole("cell", { name: MARKUP, exact: true }).waitFor({ state: "detached" });
    await page.getByRole("cell", { name: JOB, exact: true }).waitFor();
  });

  await step("deleting a project asks for its name", async () => {
    await nav.getByRole("link", { name: "Projects" }).click();
    await heading("Projects").waitFor();
    await page.getByRole("button", { name: `Delete ${LONG}-b` }).click();
    const form = page.getByRole("form", { name: `Delete project ${LONG}-b` });
    await form.getByLabel("Type the project's name to confirm").fill("web");
    await form.getByRole("button", { name: "Delete project for good" }).click();
    await form.getByText("The name does not match.").waitFor();
    await page.getByRole("link", { name: `${LONG}-b` }).waitFor();
    await form.getByLabel("Type the project's name to confirm").fill(`${LONG}-b`);
    await form.getByRole("button", { name: "Delete project for good" }).click();
    await page.getByRole("link", { name: `${LONG}-b` }).waitFor({ state: "detached" });
    await page.getByRole("link", { name: "web", exact: true }).waitFor();
  });

  await step("a viewer sees the lists but no changing buttons", async () => {
    const src = await api("POST", "/v1/projects/web/sources", { name: "api" }, tid);
    check(src.status === 201, `source create: ${src.status}`);
    await t.joinByInvite(tid, { email: "viewer@example.com", password: "viewer-pass-1", role: "viewer" });
    await nav.getByRole("link", { name: "Projects" }).click();
    await page.getByRole("link", { name: "web", exact: true }).waitFor();
    check((await page.getByRole("button", { name: "Create project" }).count()) === 0, "no project creation for a viewer");
    check((await page.getByRole("button", { name: /^(Delete|Rename) / }).count()) === 0, "no rename or delete for a viewer");
    await page.getByRole("link", { name: "web", exact: true }).click();
    await heading("Sources").waitFor();
    await page.getByRole("cell", { name: "api", exact: true }).waitFor();
    check((await page.getByRole("button", { name: "Create source" }).count()) === 0, "no source creation for a viewer");
    check((await page.getByRole("button", { name: /^(Delete|Edit) api$/ }).count()) === 0, "no edit or delete for a viewer");
    check((await page.getByRole("button", { name: "Tokens of api" }).count()) === 0, "no token actions for a viewer");
    await shot("sources-viewer");
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("sources-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
