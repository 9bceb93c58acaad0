// Checks in the browser: the form made from a kind's parameters refuses a
// missing URL beside its field and keeps what was typed; an httpcheck is
// created on a source; a fake agent (speaking HTTP as the agent does)
// takes its assignment and reports it down: the check's page shows the
// source down and the alert open; an up report recovers it and the
// history counts both runs; the environment value never comes back.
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
    const urlField = form.locator(".field.invalid").filter({ has: page.getByLabel("url", { exact: true }) });
    await urlField.locator(".field-error").waitFor();
    check((await form.getByLabel("Check name").inputValue()) === "home", "the name survives the refusal");
    // Every parameter of the kind has its input.
    for (const param of ["method", "headers", "expect_status", "follow_redirects", "oauth_scopes"]) {
      await form.getByLabel(`${param} (optional)`, { exact: true }).waitFor();
    }
  });

  await step("create the httpcheck: its page opens with the source not yet reporting", async () => {
    await form.getByLabel("url", { exact: true }).fill("http://93.184.216.34/");
    await form.getByLabel("auth (optional)", { exact: true }).fill("bearer");
    await form.getByLabel("Alert when down from (sources)").fill("1");
    await form.getByRole("button", { name: "Create check" }).click();
    await heading("home").waitFor();
    await page.locator("tr[data-source=edge]").getByText("unknown").waitFor();
    await page.getByText("No open alert.").waitFor();
    check(!(await page.content()).includes(ENV_VALUE), "the environment value is never shown");
    await page.getByText("TOKEN", { exact: true }).waitFor();
  });

  let asg = "";
  await step("the agent reports it down: the source is down and the alert opens", async () => {
    const list = await agent.assignments();
    check(list.length === 1 && list[0].addon === "httpcheck", `one httpcheck assignment: ${JSON.stringify(list)}`);
    asg = list[0].id;
    await agent.report(asg, { message: "GET http://93.184.216.34/ failed: connection refused", level: 400, tags: ["status:down"], keys: { run: "1" } });
    await page.getByRole("button", { name: "Refresh" }).click();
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
    await agent.report(asg, { message: "ok", tags: ["status:up"], keys: { run: "2", total_ms: 12 } });
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator("tr[data-source=edge]").getByText("up", { exact: true }).waitFor();
    await page.getByText("No open alert.").waitFor();
    await until("two runs in the history", async () => (await page.locator("[data-testid=runs]").textContent()) === "2");
    await page.getByRole("button", { name: "7d" }).click();
    await until("the 7-day history", async () => (await page.locator("[data-testid=runs]").textContent()) === "2" && (await page.locator(".hbar.down").count()) >= 1);
    await shot("check-recovered");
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
