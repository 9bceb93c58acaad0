// The whole alerting loop in the browser, as a new team runs it: sign up,
// create a team, a project and a source, copy the source's token, point a
// signed webhook at a receiver on loopback, write a rule, post an event
// with the page's own curl command, see the alert arrive on the overview
// without a reload, acknowledge it and receive the signed "alert.acked";
// then a rule with a wrong ladder shows its error beside the field, an
// on-call schedule shows who is on call, and a weekly maintenance window
// shows its next occurrences.
//
//   node flows/alerting.mjs --daemon <vigilnest binary> --out <dir>
import { execFile } from "node:child_process";
import { createHmac } from "node:crypto";
import { promisify } from "node:util";
import { check, startPortal, startReceiver, until } from "../harness.mjs";

const run = promisify(execFile);

const receiver = await startReceiver();
const received = receiver.received;
const hookURL = `${receiver.url}/hook`;

const t = await startPortal({ name: "alerting", extraArgs: ["--unsafe-loopback-webhooks", "--tick-interval", "1s"] });
const { origin, page, step, heading, nav } = t;
const EMAIL = "dana@example.com";
const MESSAGE = "checkout latency above 2s <b>p99</b>";
let tid = "";
let curl = "";
let secret = "";

// Runs the shown curl command with another JSON body.
async function curlWith(event) {
  const command = curl.replace(/-d '[^']*'/, `-d '${JSON.stringify(event).replace(/'/g, "'\\''")}'`);
  const { stdout } = await run("bash", ["-c", `${command} --silent --show-error --fail-with-body`]);
  return stdout;
}

try {
  await step("sign up and create a team", async () => {
    tid = await t.signUpWithTeam({ email: EMAIL, password: "dana-pass-1", team: "Dana's shop" });
    await heading("Overview").waitFor();
    await page.getByText("Nothing is watched yet.").waitFor();
  });

  await step("create a project", async () => {
    await nav.getByRole("link", { name: "Projects" }).click();
    await heading("Projects").waitFor();
    const form = page.getByRole("form", { name: "Create project" });
    await form.getByLabel("Project name").fill("shop");
    await form.getByRole("button", { name: "Create project" }).click();
    await page.getByRole("link", { name: "shop", exact: true }).waitFor();
  });

  await step("create a source and copy its token", async () => {
    await t.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    await page.getByRole("link", { name: "shop", exact: true }).click();
    await heading("Sources").waitFor();
    const form = page.getByRole("form", { name: "Create source" });
    await form.getByLabel("Source name").fill("checkout");
    await form.getByRole("button", { name: "Create source" }).click();
    const token = (await page.locator("[data-secret]").textContent()) ?? "";
    await page.locator(".shown-once").getByRole("button", { name: "Copy", exact: true }).click();
    await page.locator(".shown-once").getByRole("button", { name: "Copied", exact: true }).waitFor();
    check((await page.evaluate(() => navigator.clipboard.readText())) === token, "the token is on the clipboard");
    curl = (await page.locator(".shown-once .example").textContent()) ?? "";
    check(curl.startsWith("curl ") && curl.includes(token), `a curl command with the token: ${curl}`);
    await page.getByRole("button", { name: "Done" }).click();
  });

  await step("point a signed webhook at the receiver", async () => {
    await nav.getByRole("link", { name: "Webhooks and integrations" }).click();
    await heading("Webhooks and integrations").waitFor();
    await page.getByRole("button", { name: "New webhook" }).click();
    const form = page.getByRole("form", { name: "Create webhook" });
    await form.getByLabel("URL").fill(hookURL);
    await form.getByRole("button", { name: "Create webhook" }).click();
    await page.getByText("You will not see this again").waitFor();
    secret = (await page.locator("[data-secret]").textContent()) ?? "";
    check(/^whsec_/.test(secret), `a signing secret: ${secret}`);
    await page.getByRole("button", { name: "Done" }).click();
  });

  await step("write a rule for errors", async () => {
    await nav.getByRole("link", { name: "Rules" }).click();
    await heading("Rules").waitFor();
    await page.getByRole("button", { name: "New rule" }).click();
    const form = page.getByRole("form", { name: "New rule" });
    await form.getByLabel("Rule name").fill("errors");
    await form.getByLabel("Lowest level").fill("400");
    await form.getByRole("button", { name: "Create rule" }).click();
    await page.getByRole("link", { name: "errors", exact: true }).waitFor();
  });

  await step("the curl command's event shows up on the overview without a reload", async () => {
    await nav.getByRole("link", { name: "Overview" }).click();
    await heading("Overview").waitFor();
    await page.locator("[data-feed=live]").waitFor();
    const before = page.url();
    const answer = await curlWith({ message: MESSAGE, level: 500 });
    check(answer.includes('"alerted":true'), `the ingest answer: ${answer}`);
    const row = page.locator("tbody tr[data-alert]").filter({ hasText: "checkout latency" });
    await row.waitFor();
    check(page.url() === before, "the page was not reloaded");
    check((await row.getByRole("link").textContent()) === MESSAGE, "the message's markup is text");
  });

  await step("acknowledge it; the receiver gets the signed alert.acked", async () => {
    const row = page.locator("tbody tr[data-alert]").filter({ hasText: "checkout latency" });
    await row.getByRole("button", { name: /^Acknowledge/ }).click();
    await row.getByText("acknowledged").waitFor();
    const acked = await until("alert.acked at the receiver", async () =>
      received.find((r) => JSON.parse(r.body).event === "alert.acked"),
    );
    const ts = acked.headers["x-vigilnest-timestamp"];
    const want = createHmac("sha256", secret).update(`${ts}.${acked.body}`).digest("hex");
    check(acked.headers["x-vigilnest-signature"] === want, "signed with the webhook's secret");
  });

  await step("the alerts overview on a busy day", async () => {
    // A few more alerts: the overview as a team sees it on a busy day.
    for (const [message, level] of [
      ["disk /var/lib/postgresql is 91% full on db-2", 500],
      ["payment provider answered 503 for 14 requests", 400],
      ["queue orders-eu backlog over 5,000 messages", 400],
    ]) {
      await curlWith({ message, level });
    }
    await until("four open alerts", async () => (await page.locator("tbody tr[data-alert]").count()) === 4);
    await curlWith({ message: "disk /var/lib/postgresql is 91% full on db-2", level: 500 });
    await t.shot("overview");
  });

  await step("a rule with a wrong ladder shows the error beside its field", async () => {
    await nav.getByRole("link", { name: "Rules" }).click();
    await heading("Rules").waitFor();
    await page.getByRole("button", { name: "New rule" }).click();
    const form = page.getByRole("form", { name: "New rule" });
    const level = (n) => form.getByRole("group", { name: `Level ${n}`, exact: true });
    await form.getByLabel("Rule name").fill("page the owner");
    await form.getByLabel("Lowest level").fill("500");
    for (const n of [1, 2]) {
      await form.getByRole("button", { name: "Add level" }).click();
      await level(n).getByLabel("After minutes").fill("15");
      await level(n).getByRole("checkbox", { name: new RegExp(EMAIL.replace(".", "\\.")) }).check();
    }
    await form.getByRole("button", { name: "Create rule" }).click();
    const second = level(2).getByLabel("After minutes");
    await until("the second level's minutes marked", async () => (await second.getAttribute("aria-invalid")) === "true");
    await level(2).getByText("Must strictly increase across levels and be positive").waitFor();
    check((await level(1).locator(".field-error").count()) === 0, "the first level is not marked");
  });

  await step("an on-call schedule shows who is on call now", async () => {
    await nav.getByRole("link", { name: "On-call" }).click();
    await heading("On-call").waitFor();
    await page.getByRole("link", { name: "New schedule" }).click();
    const form = page.getByRole("form", { name: "Schedule" });
    await form.getByLabel("Name", { exact: true }).fill("primary");
    await form.getByLabel("Time zone").fill("UTC");
    await form.getByRole("group", { name: "Layer 1" }).getByText(`${EMAIL} (you)`).waitFor();
    await form.getByRole("button", { name: "Create schedule" }).click();
    await page.getByRole("region", { name: "Next two weeks" }).waitFor();
    await page.locator("[data-oncall-now]").getByText(`${EMAIL} (you)`).waitFor();
  });

  await step("a weekly maintenance window shows its next occurrences", async () => {
    await nav.getByRole("link", { name: "Maintenance" }).click();
    await heading("Maintenance").waitFor();
    await page.getByRole("link", { name: "Plan maintenance" }).click();
    const form = page.getByRole("form", { name: "Maintenance window" });
    const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
    await form.getByLabel("Name").fill("database upgrades");
    await form.getByLabel("Time zone").fill("UTC");
    await form.getByLabel("Repeating").check();
    await form.getByLabel("First start").fill(`${tomorrow}T02:00`);
    await form.getByLabel("Each lasts").fill("2");
    await form.getByLabel("Unit").selectOption("hours");
    await form.getByLabel("Repeats").selectOption("weekly");
    await form.getByRole("button", { name: "Plan window" }).click();
    const row = page.locator("tr[data-window]").filter({ hasText: "database upgrades" });
    await row.waitFor();
    const starts = await until("the next occurrences", async () => {
      const got = await row.locator("time[data-start]").evaluateAll((ts) => ts.map((x) => Number(x.dataset.start)));
      return got.length >= 2 ? got : false;
    });
    check(starts[1] - starts[0] === 7 * 86400, `a week apart: ${starts.join(", ")}`);
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
receiver.close();
await t.finish();
