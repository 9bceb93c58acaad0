// The webhooks and integrations page against the real daemon, with a small
// HTTP receiver of its own on loopback standing in for the destinations: a
// bad URL is refused beside its field; a signed webhook is created (its
// secret shown once), tested, and the delivery checked at the receiver
// against that secret; a failing webhook's test shows the failure and its
// delivery row; a test to a private address says that only loopback
// receivers can be let through, by the operator; a Slack integration whose
// name holds markup is created, tested and edited; an endpoint that keeps
// failing real alert deliveries is switched off by the daemon and the page
// says why, then it is enabled again; Discord and Telegram settings are
// checked beside their fields, and a Telegram integration sends through a
// stand-in Bot API without its token ever shown; endpoints are switched off
// and on by hand and deleted after a confirmation.
//
//   node notifications.mjs --daemon <vigilnest binary> --out <dir>
import { createHmac, timingSafeEqual } from "node:crypto";
import { check, startPortal, startReceiver, until } from "../harness.mjs";

// The destinations: /hook and /slack accept, /broken always answers 500;
// /tg stands in for the Telegram Bot API and refuses the bot "666:refused".
const receiver = await startReceiver({ status: (path) => (path === "/broken" || path.startsWith("/tg/bot666:refused/") ? 500 : 200) });
const received = receiver.received;
const sink = receiver.url;

const t = await startPortal({
  name: "notifications",
  extraArgs: [
    "--unsafe-loopback-webhooks",
    "--tick-interval", "1s",
    "--delivery-backoff-base", "1s",
    "--delivery-backoff-max", "1s",
    "--telegram-base", `${sink}/tg`,
  ],
});
const { origin, page, step, shot, heading, nav } = t;
const MARKUP = `<img src=x onerror="window.__pwned=1"><b>ops</b>`;

function signatureOk(delivery, secret) {
  const ts = delivery.headers["x-vigilnest-timestamp"];
  const sig = delivery.headers["x-vigilnest-signature"];
  if (typeof ts !== "string" || typeof sig !== "string" || !/^[0-9a-f]{64}$/.test(sig)) return false;
  const want = createHmac("sha256", secret).update(`${ts}.${delivery.body}`).digest();
  return timingSafeEqual(want, Buffer.from(sig, "hex"));
}

// The table row of the endpoint whose title is `title`.
const rowOf = (title) => page.locator("tr[data-endpoint]").filter({ has: page.getByText(title, { exact: true }) });
// The panel row opened below it.
const panelBelow = (title) => rowOf(title).locator("xpath=following-sibling::tr[1]");

try {
  let tid = "";
  let hookSecret = "";

  await step("sign up, a project, and the empty page", async () => {
    tid = await t.signUpWithTeam({ email: "nia@example.com", password: "notify-pass-1", team: "Notify Co" });
    const made = await t.api("POST", "/v1/projects", { name: "payments" }, tid);
    check(made.status === 201, `project: ${made.status} ${JSON.stringify(made.body)}`);
    await nav.getByRole("link", { name: "Webhooks and integrations" }).click();
    await heading("Webhooks and integrations").waitFor();
    await page.getByText("No webhooks in payments yet.").waitFor();
    await page.getByText("No chat integrations in payments yet.").waitFor();
    check((await page.getByLabel("Project").inputValue()) === "payments", "the project is chosen");
    await shot("notifications-empty");
  });

  await step("a bad webhook URL is refused beside its field", async () => {
    await page.getByRole("button", { name: "New webhook" }).click();
    const form = page.getByRole("form", { name: "Create webhook" });
    await form.getByLabel("URL").fill("not a url");
    await form.getByRole("checkbox", { name: /An alert opens/ }).check();
    await form.getByRole("button", { name: "Create webhook" }).click();
    const field = form.locator(".field.invalid").filter({ has: page.getByLabel("URL") });
    await field.locator(".field-error").filter({ hasText: "Enter an http or https address" }).waitFor();
    check((await form.getByLabel("URL").inputValue()) === "not a url", "the URL typed survives");
    check(await form.getByRole("checkbox", { name: /An alert opens/ }).isChecked(), "the events ticked survive");
  });

  await step("create a signed webhook: the secret shown once with how to check it", async () => {
    const form = page.getByRole("form", { name: "Create webhook" });
    await form.getByLabel("URL").fill(`${sink}/hook`);
    await form.getByRole("checkbox", { name: /An alert opens/ }).uncheck();
    await form.getByRole("button", { name: "Create webhook" }).click();
    await page.getByText("You will not see this again").waitFor();
    hookSecret = (await page.locator("[data-secret]").textContent()) ?? "";
    check(/^whsec_[0-9a-f]{48}$/.test(hookSecret), `secret: ${hookSecret}`);
    const example = (await page.locator(".shown-once pre").textContent()) ?? "";
    check(example.includes("X-Vigilnest-Signature") && example.includes(hookSecret), "the example says how to check a signature");
    await shot("notifications-secret");
    await page.getByRole("button", { name: "Done" }).click();
    await rowOf(`${sink}/hook`).waitFor();
    check((await page.locator("[data-secret]").count()) === 0, "the secret is gone once done");
    await page.reload();
    await rowOf(`${sink}/hook`).waitFor();
    check(!(await page.content()).includes(hookSecret), "the secret is not shown again");
  });

  await step("test the webhook: signed delivery at the receiver, result and delivery shown", async () => {
    await page.getByRole("button", { name: `Send test to ${sink}/hook` }).click();
    await page.getByText("Test delivered: the destination accepted it.").waitFor();
    const got = await until("the test at the receiver", async () => received.find((r) => r.path === "/hook"));
    check(signatureOk(got, hookSecret), "the delivery's signature checks out with the secret shown");
    check(JSON.parse(got.body).event === "alert.test", `payload: ${got.body}`);
    await page.getByRole("button", { name: `Deliveries of ${sink}/hook` }).click();
    const table = page.getByRole("table", { name: "Recent deliveries" });
    const row = table.locator("tbody tr").filter({ hasText: "alert.test" });
    await row.filter({ hasText: "delivered" }).waitFor();
    check((await row.locator("td").nth(2).textContent()) === "1", "one attempt");
  });

  await step("a failing webhook's test shows the error and a dropped delivery", async () => {
    const form = page.getByRole("form", { name: "Create webhook" });
    await page.getByRole("button", { name: "New webhook" }).click();
    await form.getByLabel("URL").fill(`${sink}/broken`);
    await form.getByRole("button", { name: "Create webhook" }).click();
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: `Send test to ${sink}/broken` }).click();
    await panelBelow(`${sink}/broken`).getByText(/Test failed: .*500/).waitFor();
    await page.getByRole("button", { name: `Deliveries of ${sink}/broken` }).click();
    const panel = page.getByRole("table", { name: "Recent deliveries" }).last();
    await panel.locator("tbody tr").filter({ hasText: "dropped" }).filter({ hasText: "500" }).waitFor();
    await shot("notifications-webhooks");
  });

  await step("a test to a private address says which receivers the operator can let through", async () => {
    const hook = "http://10.255.255.1/hook";
    const form = page.getByRole("form", { name: "Create webhook" });
    await page.getByRole("button", { name: "New webhook" }).click();
    await form.getByLabel("URL").fill(hook);
    await form.getByRole("button", { name: "Create webhook" }).click();
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: `Send test to ${hook}` }).click();
    const failed = panelBelow(hook).locator(".notice.error");
    await failed.getByText(/Test failed: .*refusing to connect: the host does not resolve, or resolves to a blocked address/).waitFor();
    await failed.getByText(/--unsafe-loopback-webhooks.*private network addresses are always refused/).waitFor();
    await page.getByRole("button", { name: `Delete ${hook}` }).click();
    await page.getByRole("group", { name: `Confirm deleting ${hook}` }).getByRole("button", { name: "Yes, delete" }).click();
    await rowOf(hook).waitFor({ state: "detached" });
  });

  await step("a bad Slack URL is refused beside its field", async () => {
    await page.getByRole("button", { name: "New integration" }).click();
    const form = page.getByRole("form", { name: "Add integration" });
    await form.getByLabel("Kind").selectOption("slack");
    await form.getByLabel("Name (optional)").fill(MARKUP);
    await form.getByLabel("Slack webhook URL").fill("ftp://hooks.example.com/x");
    await form.getByRole("button", { name: "Add integration" }).click();
    const field = form.locator(".field.invalid").filter({ has: page.getByLabel("Slack webhook URL") });
    await field.locator(".field-error").filter({ hasText: "must be an http or https URL" }).waitFor();
    check((await form.getByLabel("Name (optional)").inputValue()) === MARKUP, "the name typed survives");
  });

  await step("a Slack integration to the receiver: created, its name shown as text, tested", async () => {
    const form = page.getByRole("form", { name: "Add integration" });
    await form.getByLabel("Slack webhook URL").fill(`${sink}/slack`);
    await form.getByRole("button", { name: "Add integration" }).click();
    await page.getByText(`Slack integration “${MARKUP}” added. Send a test to check it.`).waitFor();
    check((await page.getByRole("form", { name: "Add integration" }).count()) === 0, "the form closes once added");
    await rowOf(MARKUP).waitFor();
    check((await page.locator("td img, td b").count()) === 0, "the markup in the name made no elements");
    check((await page.evaluate(() => window.__pwned)) === undefined, "no script ran");
    check(!(await page.content()).includes(`${sink}/slack`), "the Slack URL is not shown back");
    await page.getByRole("button", { name: `Send test to ${MARKUP}` }).click();
    await panelBelow(MARKUP).getByText("Test delivered: the destination accepted it.").waitFor();
    const got = await until("the Slack message at the receiver", async () => received.find((r) => r.path === "/slack"));
    check(typeof JSON.parse(got.body).text === "string", `slack body: ${got.body}`);
  });

  await step("edit the Slack integration: a refused URL, then a new name", async () => {
    await page.getByRole("button", { name: `Edit ${MARKUP}` }).click();
    const form = page.getByRole("form", { name: `Edit ${MARKUP}` });
    check((await form.getByLabel("Slack webhook URL").inputValue()) === "", "the stored URL is not filled in");
    await form.getByLabel("Slack webhook URL").fill("javascript:alert(1)");
    await form.getByRole("button", { name: "Save changes" }).click();
    await form.locator(".field.invalid .field-error").filter({ hasText: "must be an http or https URL" }).waitFor();
    await form.getByLabel("Slack webhook URL").fill("");
    await form.getByLabel("Name", { exact: true }).fill("#ops-alerts");
    await form.getByRole("checkbox", { name: /An alert is resolved/ }).check();
    await form.getByRole("checkbox", { name: /An alert escalates/ }).check();
    await form.getByRole("button", { name: "Save changes" }).click();
    await rowOf("#ops-alerts").getByText("events: alert.resolved, alert.escalated").waitFor();
    const stored = (await t.api("GET", "/v1/projects/payments/integrations", undefined, tid)).body.integrations.find((e) => e.name === "#ops-alerts");
    check(stored.event_filter === "alert.resolved,alert.escalated", `filter: ${stored.event_filter}`);
    // The empty URL kept the stored one: a test still reaches the receiver.
    const before = received.filter((r) => r.path === "/slack").length;
    await page.getByRole("button", { name: "Send test to #ops-alerts" }).click();
    await panelBelow("#ops-alerts").getByText("Test delivered: the destination accepted it.").waitFor();
    await until("a second Slack message", async () => received.filter((r) => r.path === "/slack").length > before);
  });

  await step("Discord and Telegram settings are checked beside their fields; a Telegram bot sends", async () => {
    await page.getByRole("button", { name: "New integration" }).click();
    const form = page.getByRole("form", { name: "Add integration" });
    await form.getByLabel("Kind").selectOption("discord");
    await form.getByLabel("Discord webhook URL").fill("https://example.com/api/webhooks/1/x");
    await form.getByRole("button", { name: "Add integration" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Discord webhook URL") })
      .getByText("must be a Discord webhook URL (https://discord.com/api/webhooks/...)").waitFor();
    await form.getByLabel("Kind").selectOption("telegram");
    await form.getByLabel("Bot token").fill("not a token!");
    await form.getByRole("button", { name: "Add integration" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Bot token") }).getByText("Token has an invalid format").waitFor();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Chat ID") }).getByText("The chat ID is required").waitFor();
    await shot("notifications-telegram-errors");
    await form.getByLabel("Name (optional)").fill("night bot");
    await form.getByLabel("Bot token").fill("4242:secret-bot-token");
    await form.getByLabel("Chat ID").fill("-1001234");
    await form.getByRole("button", { name: "Add integration" }).click();
    await rowOf("night bot").waitFor();
    await page.getByRole("button", { name: "Send test to night bot" }).click();
    await panelBelow("night bot").getByText("Test delivered: the destination accepted it.").waitFor();
    const got = await until("the bot's message at the stand-in", async () => received.find((r) => r.path === "/tg/bot4242:secret-bot-token/sendMessage"));
    check(JSON.parse(got.body).chat_id === "-1001234", `telegram body: ${got.body}`);
    check(!(await page.content()).includes("secret-bot-token"), "the bot token is not shown back");
    // A bot the API refuses: the error is shown, without the token.
    await page.getByRole("button", { name: "Edit night bot" }).click();
    const edit = page.getByRole("form", { name: "Edit night bot" });
    check((await edit.getByLabel("Bot token").inputValue()) === "", "the stored token is not filled in");
    await edit.getByLabel("Bot token").fill("666:refused");
    await edit.getByRole("button", { name: "Save changes" }).click();
    await edit.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Send test to night bot" }).click();
    const failed = panelBelow("night bot").getByText(/^Test failed: /);
    await failed.waitFor();
    check(!((await failed.textContent()) ?? "").includes("666:refused"), `the token stays out of the error: ${await failed.textContent()}`);
    await page.getByRole("button", { name: "Delete night bot" }).click();
    await page.getByRole("group", { name: "Confirm deleting night bot" }).getByRole("button", { name: "Yes, delete" }).click();
    await rowOf("night bot").waitFor({ state: "detached" });
  });

  await step("an endpoint that keeps failing is switched off, the page says why, and it is enabled again", async () => {
    const rule = await t.api("POST", "/v1/projects/payments/rules", { name: "boom", match: { min_level: 100, template_contains: "boom" } }, tid);
    check(rule.status === 201, `rule: ${rule.status} ${JSON.stringify(rule.body)}`);
    const source = await t.api("POST", "/v1/projects/payments/sources", { name: "api" }, tid);
    check(source.status === 201, `source: ${source.status} ${JSON.stringify(source.body)}`);
    const res = await fetch(`${origin}/v1/ingest`, {
      method: "POST",
      headers: { Authorization: `Bearer ${source.body.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ message: "boom", level: 500 }),
    });
    check(res.status === 202, `ingest: ${res.status}`);
    // The good webhook gets the real alert, signed the same way.
    const real = await until("the alert at the receiver", async () =>
      received.find((r) => r.path === "/hook" && !r.body.includes("alert.test")),
    );
    check(signatureOk(real, hookSecret), "the alert's signature checks out");
    // Ten failures in a row switch an endpoint off; the receiver counts
    // them without asking the API (whose rate limit polling would spend).
    await until(
      "ten failed alert deliveries at the receiver",
      async () => received.filter((r) => r.path === "/broken" && !r.body.includes("alert.test")).length >= 10,
      120000,
    );
    const row = rowOf(`${sink}/broken`);
    await until("the page to show it switched off", async () => {
      await page.reload();
      await row.waitFor();
      return (await row.getByText("disabled", { exact: true }).count()) > 0;
    });
    await row.getByText(/Switched off after \d+ failed deliveries in a row\. Last error: .*500/).waitFor();
    await row.getByText("disabled", { exact: true }).waitFor();
    check((await page.getByRole("button", { name: `Send test to ${sink}/broken` }).count()) === 0, "no test of a disabled endpoint");
    await shot("notifications-switched-off");
    await page.getByRole("button", { name: `Enable ${sink}/broken` }).click();
    await row.getByText("enabled", { exact: true }).waitFor();
    check((await row.getByText(/Switched off/).count()) === 0, "the reason goes once it is enabled");
  });

  await step("switch an endpoint off and on by hand", async () => {
    await page.getByRole("button", { name: "Disable #ops-alerts" }).click();
    const row = rowOf("#ops-alerts");
    await row.getByText("Switched off: nothing is sent until it is enabled again.").waitFor();
    await page.getByRole("button", { name: "Enable #ops-alerts" }).click();
    await row.getByText("enabled", { exact: true }).waitFor();
    await page.getByRole("button", { name: `Disable ${sink}/hook` }).click();
    await rowOf(`${sink}/hook`).getByText("disabled", { exact: true }).waitFor();
    const list = await t.api("GET", "/v1/projects/payments/webhooks", undefined, tid);
    check(list.body.endpoints.some((e) => e.url === `${sink}/hook` && e.enabled === false), "the server has it disabled");
    await page.getByRole("button", { name: `Enable ${sink}/hook` }).click();
    await rowOf(`${sink}/hook`).getByText("enabled", { exact: true }).waitFor();
  });

  await step("delete after confirming", async () => {
    await page.getByRole("button", { name: `Delete ${sink}/broken` }).click();
    const confirm = page.getByRole("group", { name: `Confirm deleting ${sink}/broken` });
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await rowOf(`${sink}/broken`).waitFor();
    await page.getByRole("button", { name: `Delete ${sink}/broken` }).click();
    await confirm.getByRole("button", { name: "Yes, delete" }).click();
    await rowOf(`${sink}/broken`).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Delete #ops-alerts" }).click();
    await page.getByRole("group", { name: "Confirm deleting #ops-alerts" }).getByRole("button", { name: "Yes, delete" }).click();
    await page.getByText("No chat integrations in payments yet.").waitFor();
    const list = await t.api("GET", "/v1/projects/payments/integrations", undefined, tid);
    check(list.body.integrations.length === 1 && list.body.integrations[0].url === `${sink}/hook`, "only the good webhook is left");
  });

  await step("another project is chosen by the address", async () => {
    await t.api("POST", "/v1/projects", { name: "search" }, tid);
    await page.goto(`${origin}/teams/${tid}/notifications?project=search`);
    await page.getByText("No webhooks in search yet.").waitFor();
    await page.getByLabel("Project").selectOption("payments");
    await rowOf(`${sink}/hook`).waitFor();
    check(page.url().endsWith("?project=payments"), `address: ${page.url()}`);
    await shot("notifications-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByRole("button", { name: `Deliveries of ${sink}/hook` }).click();
    await page.getByRole("table", { name: "Recent deliveries" }).waitFor();
    await shot("notifications-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("notifications-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    t.clean();
  });
} catch {
  t.failed = true;
}
receiver.close();
await t.finish();
