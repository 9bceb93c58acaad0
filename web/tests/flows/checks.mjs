// Checks in the browser: the form made from a kind's parameters refuses a
// missing URL beside its field and keeps what was typed; an httpcheck is
// created on a source; a target on a private address is refused beside
// its input with the reason; kinds this server cannot run are marked; the
// interval hint gives the plan's floor; a fake agent (speaking HTTP as the
// agent does) takes its assignment and reports it down: the check's page,
// left open, follows to the source down and the alert open; an up report
// recovers it and the history counts both runs; a run inside a maintenance
// window counts as maintenance; the environment value never comes back.
//
//   node flows/checks.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "checks" });
const { origin, page, step, shot, heading, nav } = t;

const ENV_VALUE = "s3cr3t-env-value-never-shown";

// The agent's side of the wire: its token, its user agent.
function fakeAgent(token) {
  const call = async (method, path, body) => {
    const res = await fetch(`${origin}${path}`, {
      method,
      headers: {
        Authorization: `Bearer ${token}`,
        "User-Agent": "vigilnest-addons/0.4.0",
        "Content-Type": "application/json",
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text === "" ? null : JSON.parse(text) };
  };
  return {
    assignments: async () => {
      const res = await call("GET", "/v1/agent/config");
      check(res.status === 200, `agent config: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body.assignments ?? [];
    },
    report: async (asg, result) => {
      const res = await call("POST", "/v1/agent/results", { assignment_id: asg, ...result });
      check(res.status === 202, `agent result: ${res.status} ${JSON.stringify(res.body)}`);
    },
  };
}

try {
  let tid = "";
  let agent = null;

  await step("a team with a project and a source that runs an agent", async () => {
    tid = await t.signUpWithTeam({ email: "checks@example.com", password: "checks-pass-1", team: "Checks Co" });
    const call = async (method, path, body, want) => {
      const res = await t.api(method, path, body, tid);
      check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body;
    };
    await call("POST", "/v1/projects", { name: "web" }, 201);
    await call("POST", "/v1/projects/web/sources", { name: "edge" }, 201);
    const minted = await call("POST", "/v1/projects/web/sources/edge/agent-token", undefined, 201);
    agent = fakeAgent(minted.agent_token);
  });

  await step("the checks page teaches the first check", async () => {
    await nav.getByRole("link", { name: "Checks" }).click();
    await heading("Checks").waitFor();
    await page.getByText("No checks in this project yet.").waitFor();
  });

  const form = page.getByRole("form", { name: "Create check" });

  await step("a missing URL is refused beside its field, what was typed stays", async () => {
    await form.getByLabel("Check name").fill("home");
    check((await form.getByLabel("Kind").inputValue()) === "httpcheck", "httpcheck is the first kind offered");
    await form.getByLabel("Sources", { exact: true }).fill("edge");
    await form.getByLabel("Environment (write-only)").fill(`TOKEN=${ENV_VALUE}`);
    await form.getByRole("button", { name: "Create check" }).click();
    const urlField = form.locator(".field.invalid").filter({ has: page.getByLabel("URL", { exact: true }) });
    await urlField.locator(".field-error").waitFor();
    check((await form.getByLabel("Check name").inputValue()) === "home", "the name survives the refusal");
    // Every parameter of the kind has its input, labelled in words.
    for (const label of ["Method", "Request headers", "Expected status codes", "Follow redirects", "OAuth scopes", "Slowest first byte allowed"]) {
      await form.getByLabel(`${label} (optional)`, { exact: true }).waitFor();
    }
    check((await form.getByLabel("expect_status (optional)", { exact: true }).count()) === 0, "no raw parameter names as labels");
  });

  await step("kinds this server cannot run are marked; the interval hint is the plan's floor", async () => {
    for (const kind of ["logwatch", "sshcheck"]) {
      const option = form.getByLabel("Kind").locator(`option[value=${kind}]`);
      check(await option.isDisabled(), `${kind} cannot be chosen`);
      check((await option.textContent()).includes("not available here"), `${kind} says why: ${await option.textContent()}`);
    }
    await form.getByText("300 to 86400: the free plan runs a check at most every 300 seconds.").waitFor();
  });

  await step("a target on a private address is refused beside its input, with the reason", async () => {
    await form.getByLabel("URL", { exact: true }).fill("http://10.20.30.40/health");
    await form.getByLabel("Authentication (optional)", { exact: true }).fill("bearer");
    await form.getByRole("button", { name: "Create check" }).click();
    const urlField = form.locator(".field.invalid").filter({ has: page.getByLabel("URL", { exact: true }) });
    await urlField.getByText("10.20.30.40 is a private network address.", { exact: false }).waitFor();
    check(!(await form.textContent()).includes("target refused"), "the daemon's field words are not shown");
    await form.getByLabel("Interval (seconds)").fill("60");
    await form.getByLabel("URL", { exact: true }).fill("http://93.184.216.34/");
    await form.getByRole("button", { name: "Create check" }).click();
    const interval = form.locator(".field.invalid").filter({ has: page.getByLabel("Interval (seconds)") });
    await interval.getByText("On the free plan a check runs at most every 300 seconds", { exact: false }).waitFor();
    await form.getByLabel("Interval (seconds)").fill("300");
  });

  await step("create the httpcheck: its page opens with the source not yet reporting", async () => {
    await form.getByLabel("URL", { exact: true }).fill("http://93.184.216.34/");
    await form.getByLabel("Authentication (optional)", { exact: true }).fill("bearer");
    await form.getByLabel("Alert when down from (sources)").fill("1");
    await form.getByRole("button", { name: "Create check" }).click();
    await heading("home").waitFor();
    await page.locator("tr[data-source=edge]").getByText("unknown").waitFor();
    await page.getByText("No open alert.").waitFor();
    check(!(await page.content()).includes(ENV_VALUE), "the environment value is never shown");
    await page.getByText("TOKEN", { exact: true }).waitFor();
  });

  let asg = "";
  await step("the agent reports it down: the open page follows to down and the alert", async () => {
    const list = await agent.assignments();
    check(list.length === 1 && list[0].addon === "httpcheck", `one httpcheck assignment: ${JSON.stringify(list)}`);
    asg = list[0].id;
    await page.locator(".check-state [data-feed=live]").waitFor();
    await agent.report(asg, { message: "GET http://93.184.216.34/ failed: connection refused", level: 400, tags: ["status:down"], keys: { run: "1" } });
    // No Refresh: the page follows its check.
    await page.locator("tr[data-source=edge]").getByText("down", { exact: true }).waitFor();
    await page.getByRole("link", { name: "Alert firing" }).waitFor();
    await shot("check-down");
  });

  await step("the list shows the check down with its alert", async () => {
    await page.getByRole("link", { name: "All checks of web" }).click();
    await heading("Checks").waitFor();
    const row = page.locator("tbody tr").filter({ hasText: "home" });
    await row.getByRole("link", { name: "alert firing" }).waitFor();
    await row.locator(".source-states").getByText("down").waitFor();
    await row.getByRole("link", { name: "home" }).click();
    await heading("home").waitFor();
  });

  await step("an up report recovers it; the history counts both runs", async () => {
    await page.locator(".check-state [data-feed=live]").waitFor();
    await agent.report(asg, { message: "ok", tags: ["status:up"], keys: { run: "2", total_ms: 12 } });
    await page.locator("tr[data-source=edge]").getByText("up", { exact: true }).waitFor();
    await page.getByText("No open alert.").waitFor();
    await until("two runs in the history", async () => (await page.locator("[data-testid=runs]").textContent()) === "2");
    await page.getByRole("button", { name: "7d" }).click();
    await until("the 7-day history", async () => (await page.locator("[data-testid=runs]").textContent()) === "2" && (await page.locator(".hbar.down").count()) >= 1);
    // The down bar's figures are said in words too, not only in its hover title.
    await page.locator(".history-marked summary").click();
    await until("the down period in words", async () => /1 down/.test((await page.locator(".history-marked li").first().textContent()) ?? ""));
    await shot("check-recovered");
  });

  await step("a down run inside a maintenance window counts as maintenance, not down", async () => {
    const now = new Date();
    const wall = (d) => d.toISOString().slice(0, 16);
    const win = await t.api(
      "POST",
      "/v1/projects/web/maintenance-windows",
      { name: "upgrade", timezone: "UTC", starts_at: wall(now), ends_at: wall(new Date(now.getTime() + 86400000)), scope: { project: true } },
      tid,
    );
    check(win.status === 201, `maintenance window: ${win.status} ${JSON.stringify(win.body)}`);
    await agent.report(asg, { message: "down in the upgrade", level: 400, tags: ["status:down"], keys: { run: "3" } });
    await page.getByRole("button", { name: "Refresh" }).click();
    await until("the run counted in maintenance", async () => (await page.locator("[data-testid=maintenance]").textContent().catch(() => "")).startsWith("1"));
    check((await page.locator("[data-testid=runs]").textContent()) === "3", "three runs");
    await shot("check-maintenance");
  });

  await step("editing keeps the stored environment unless retyped", async () => {
    await page.getByRole("button", { name: "Edit check" }).click();
    const edit = page.getByRole("form", { name: "Edit check home" });
    await edit.getByText("Stored: TOKEN.", { exact: false }).waitFor();
    await edit.getByLabel("Interval (seconds)").fill("600");
    await edit.getByRole("button", { name: "Save check" }).click();
    await page.getByText("Saved.").waitFor();
    const stored = await t.api("GET", "/v1/projects/web/checks/home", undefined, tid);
    check(stored.body.interval_seconds === 600, `interval saved: ${JSON.stringify(stored.body)}`);
    check(JSON.stringify(stored.body.env_keys) === '["TOKEN"]', `environment kept: ${JSON.stringify(stored.body)}`);
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
