// Runbook actions in the browser: an action is created with a header whose
// value is never shown again; it reads when it fires in words; a test
// request reaches a loopback target and its answer and reply body are
// shown, its log row linking no alert; a rule that names the action fires
// it when an event opens an alert, and the execution log names that alert;
// a run by hand against the alert is sent and logged; the action is
// deleted after a confirmation, once no rule names it.
//
//   node flows/actions.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, startReceiver, until } from "../harness.mjs";

const receiver = await startReceiver();
const t = await startPortal({ name: "actions", extraArgs: ["--unsafe-loopback-actions", "--tick-interval", "1s"] });
const { origin, page, step, shot, heading, nav } = t;
const HEADER_VALUE = "Bearer runbook-token-never-shown";

try {
  let tid = "";
  let token = "";
  const call = async (method, path, body, want) => {
    const res = await t.api(method, path, body, tid);
    check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body;
  };
  await step("a team with a project and a source", async () => {
    tid = await t.signUpWithTeam({ email: "runbook@example.com", password: "runbook-pass-1", team: "Runbook Co" });
    await call("POST", "/v1/projects", { name: "web" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api" }, 201)).token;
  });

  await step("create an action; its header value is not shown again", async () => {
    await nav.getByRole("link", { name: "Runbook actions" }).click();
    await heading("Runbook actions").waitFor();
    await page.getByText("No runbook actions yet.").waitFor();
    const form = page.getByRole("form", { name: "Create action" });
    await form.getByLabel("Action name").fill("restart");
    await form.getByLabel("URL").fill("not a url");
    await form.getByRole("button", { name: "Create action" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("URL") }).locator(".field-error").waitFor();
    await form.getByLabel("URL").fill(`${receiver.url}/restart`);
    await form.getByLabel("Headers (write-only)").fill(`Authorization: ${HEADER_VALUE}`);
    await form.getByLabel("Body (write-only)").fill('{"service":"api"}');
    await form.getByRole("button", { name: "Create action" }).click();
    await page.getByRole("button", { name: "restart" }).waitFor();
    check(!(await page.content()).includes("runbook-token-never-shown"), "the header value is not on the page");
    check((await form.getByLabel("Headers (write-only)").inputValue()) === "", "the form no longer holds the header value");
    check((await form.getByLabel("Body (write-only)").inputValue()) === "", "nor the body");
    await page.getByRole("cell", { name: "When an alert opens" }).waitFor();
  });

  await step("a test request reaches the target and its answer shows", async () => {
    await page.getByRole("button", { name: "Test" }).click();
    await page.getByText("Test succeeded: status 200").waitFor();
    // The reply's body, as the target answered it.
    check((await page.getByRole("status").filter({ hasText: "Test succeeded" }).locator("pre").textContent()) === "ok", "the reply body is shown");
    await until("the target's request", async () => receiver.received.some((r) => r.path === "/restart"));
    const got = receiver.received.find((r) => r.path === "/restart");
    check(got.headers.authorization === HEADER_VALUE && got.body === '{"service":"api"}', `the request as set: ${JSON.stringify(got)}`);
    await page.locator("tr[data-trigger=test]").waitFor();
    check((await page.locator("tr[data-trigger=test] a").count()) === 0, "a test row links no alert");
  });

  await step("a rule naming the action fires it when an alert opens", async () => {
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 }, actions: ["restart"] }, 201);
    const res = await fetch(`${origin}/v1/ingest`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ message: "api is failing", level: 500 }),
    });
    check(res.status < 300, `ingest: ${res.status}`);
    await until("the queued run", async () => receiver.received.filter((r) => r.path === "/restart").length >= 2);
    // The execution log of the open row is read again when the row reopens.
    await until("the alert's run in the log", async () => {
      await page.getByRole("button", { name: "restart" }).click();
      await page.getByRole("button", { name: "restart" }).click();
      return (await page.locator("tr[data-trigger=alert]").count()) > 0;
    });
    await page.locator("tr[data-trigger=alert]").getByRole("link", { name: "api is failing" }).waitFor();
    await shot("actions-executions");
  });

  await step("a run by hand against the alert is sent and logged", async () => {
    const sent = receiver.received.filter((r) => r.path === "/restart").length;
    const run = page.getByRole("form", { name: "Run restart against an alert" });
    await run.getByLabel("Run against the alert").locator("option", { hasText: "api is failing" }).waitFor({ state: "attached" });
    await run.getByRole("button", { name: "Run now" }).click();
    await page.getByText("Run succeeded: status 200").waitFor();
    await until("the run's request", async () => receiver.received.filter((r) => r.path === "/restart").length > sent);
    await page.locator("tr[data-trigger=manual]").getByRole("link", { name: "api is failing" }).waitFor();
  });

  await step("the action is deleted after a confirmation, once no rule names it", async () => {
    await page.getByRole("button", { name: "Delete action…" }).click();
    await page.getByText("Delete restart?").waitFor();
    await page.getByRole("button", { name: "Keep it" }).click();
    await page.getByRole("button", { name: "Delete action…" }).click();
    await page.getByRole("button", { name: "Delete it" }).click();
    await page.getByRole("alert").filter({ hasText: "referenced by rules: errors" }).waitFor();
    await call("DELETE", "/v1/projects/web/rules/errors", undefined, 200);
    await page.getByRole("button", { name: "Delete it" }).click();
    await until("the action gone", async () => (await page.getByRole("button", { name: "restart" }).count()) === 0);
    check((await call("GET", "/v1/projects/web/actions", undefined, 200)).actions.length === 0, "the daemon has no action left");
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
receiver.close();
await t.finish();
