// The overview and alert pages against the real daemon: an event posted
// with a source's token shows up live (its markup as text), the feed rides
// out a lost connection without showing an alert twice, acknowledging
// sends a signed "alert.acked" to a webhook receiver on loopback, the
// detail page resolves, the list filters by text, state and rule, and the
// API's 503, 429 and 426 are explained.
import { createHmac } from "node:crypto";
import { check, startPortal, startReceiver, until } from "../harness.mjs";

const receiver = await startReceiver();
const received = receiver.received;
const hookURL = `${receiver.url}/hook`;

const t = await startPortal({ name: "alerts", extraArgs: ["--unsafe-loopback-webhooks", "--tick-interval", "1s"] });
const { origin, page, step, heading } = t;
let tid = "";
let token = "";
let secret = "";

async function ingest(event) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

const rows = () => page.locator("tbody tr[data-alert]");
const rowOf = (text) => rows().filter({ hasText: text });
const MARKUP = `<img src=x onerror="document.title='pwned'"><script>document.title='pwned'</script> disk full`;

try {
  await step("a team with a project, a source, a rule and a webhook", async () => {
    tid = await t.signUpWithTeam({ email: "ops@example.com", password: "ops-pass-123", team: "Ops" });
    const call = async (method, path, body, want) => {
      const res = await t.api(method, path, body, tid);
      check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body;
    };
    await call("POST", "/v1/projects", { name: "web" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api" }, 201)).token;
    await call("POST", "/v1/projects/web/rules", { name: "errors", match: { min_level: 400 } }, 201);
    secret = (await call("POST", "/v1/projects/web/webhooks", { url: hookURL }, 201)).secret;
    check(/^vni_/.test(token) && /^whsec_/.test(secret), "a token and a signing secret");
  });

  await step("the overview is all clear and live", async () => {
    await t.open(tid, "overview");
    await heading("Overview").waitFor();
    await page.getByText("All clear").waitFor();
    await page.locator("[data-feed=live]").waitFor();
  });

  await step("an event's alert appears without a reload, its markup as text", async () => {
    await ingest({ message: MARKUP, level: 500 });
    await rowOf("disk full").waitFor();
    const shown = await rowOf("disk full").locator("a").textContent();
    check(shown === MARKUP, `the message is shown as typed: ${shown}`);
    check((await page.locator("tbody img, tbody script").count()) === 0, "no element made from the message");
    check((await page.title()) !== "pwned", "no script of the message ran");
    await page.getByText("1 firing").or(page.locator(".tally-item.firing", { hasText: "1" })).first().waitFor();
    await t.shot("overview-one");
  });

  await step("a lost connection resumes from its cursor without duplicates", async () => {
    // Block the feed, end the parked poll with a change, and make more
    // changes while every new poll fails.
    await page.route("**/v1/pull*", (route) => route.abort("connectionfailed"));
    await ingest({ message: "queue backlog growing", level: 500 });
    await rowOf("queue backlog growing").waitFor();
    await page.locator("[data-feed=retrying]").waitFor();
    await page.getByText("The connection to the server was lost.").waitFor();
    await ingest({ message: "payment gateway timeout", level: 500 });
    await ingest({ message: MARKUP, level: 500 });
    await page.unroute("**/v1/pull*");
    // The feed's own back-off may reconnect before the button is pressed;
    // either way it resumes from its cursor.
    const reconnect = page.getByRole("button", { name: "Reconnect now" });
    await until("the feed live again", async () => {
      if ((await page.locator("[data-feed=live]").count()) > 0) return true;
      await reconnect.click({ timeout: 1000 }).catch(() => {});
      return false;
    });
    await rowOf("payment gateway timeout").waitFor();
    await until("the bumped alert's count", async () => (await rowOf("disk full").textContent()).includes("2 events"));
    const ids = await rows().evaluateAll((rs) => rs.map((r) => r.getAttribute("data-alert")));
    check(ids.length === 3 && new Set(ids).size === 3, `each alert once: ${ids.join(", ")}`);
  });

  await step("acknowledging sends a signed alert.acked to the webhook", async () => {
    await rowOf("disk full").getByRole("button", { name: /^Acknowledge/ }).click();
    await rowOf("disk full").getByText("acknowledged").waitFor();
    const acked = await until("alert.acked at the receiver", async () =>
      received.find((r) => JSON.parse(r.body).event === "alert.acked"),
    );
    const ts = acked.headers["x-vigilnest-timestamp"];
    const want = createHmac("sha256", secret).update(`${ts}.${acked.body}`).digest("hex");
    check(acked.headers["x-vigilnest-signature"] === want, "the delivery is signed with the endpoint's secret");
    check(JSON.parse(acked.body).message === MARKUP, "the delivery names the alert's message");
  });

  await step("the detail page shows activity and reporters and resolves", async () => {
    await rowOf("disk full").getByRole("link").click();
    await page.getByRole("img", { name: /2 events in the last hour/ }).waitFor();
    await page.getByRole("cell", { name: "api", exact: true }).waitFor();
    check((await page.getByRole("heading", { level: 1 }).textContent()) === MARKUP, "the title is the message as text");
    const form = page.getByRole("form", { name: "Resolve alert" });
    // The daemon keeps incidents, where a cause and a fix are recorded.
    check((await form.getByRole("textbox").count()) === 2, "a cause and a fix are asked");
    await form.getByRole("button", { name: "Resolve" }).click();
    await page.locator(".alert-detail .overview-head").getByText("resolved").waitFor();
    await t.shot("alert-detail");
  });

  await step("the list filters by text, state and rule", async () => {
    await t.nav.getByRole("link", { name: "Alerts" }).click();
    await heading("Alerts").waitFor();
    await page.getByLabel("Filter", { exact: true }).fill("GATEWAY");
    await until("only the gateway alert", async () => (await rows().count()) === 1 && (await rowOf("payment gateway timeout").count()) === 1);
    check(new URL(page.url()).searchParams.get("q") === "GATEWAY", `the text is in the address: ${page.url()}`);
    await page.getByLabel("Filter", { exact: true }).fill("");
    await until("every alert again", async () => (await rows().count()) === 3);
    await page.getByLabel("State").selectOption("resolved");
    await until("only the resolved alert", async () => (await rows().count()) === 1);
    check(page.url().includes("state=resolved"), `the filter is in the address: ${page.url()}`);
    await page.getByLabel("State").selectOption("firing");
    await until("the two firing alerts", async () => (await rows().count()) === 2);
    await page.getByLabel("Rule").selectOption("errors");
    await until("still two", async () => (await rows().count()) === 2);
    await t.nav.getByRole("link", { name: "Overview" }).click();
    await until("the overview without the resolved alert", async () => (await rows().count()) === 2);
  });

  await step("a 503, a 429 and a 426 from the API are explained", async () => {
    const answer = (status, error, headers = {}) =>
      page.route("**/v1/pull*", (route) =>
        route.fulfill({ status, contentType: "application/json", headers, body: JSON.stringify({ error }) }),
      );
    await answer(503, "server busy; retry shortly", { "Retry-After": "1" });
    await page.reload();
    await page.getByText("The server is too busy to answer right now").waitFor();
    await page.unroute("**/v1/pull*");
    await answer(429, "too many long-polls open for this session", { "Retry-After": "2" });
    await page.reload();
    await page.getByText("Too many long-polls open for this session").waitFor();
    await page.unroute("**/v1/pull*");
    await answer(426, "client version too old; update the app");
    await page.reload();
    await page.getByText("This page is older than the server. Reload the page to update it.").waitFor();
    await page.unroute("**/v1/pull*");
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("[data-feed=live]").waitFor();
    await until("the alerts back", async () => (await rows().count()) === 2);
  });

  await step("a member limited to another project, signing in on this tab, sees none of these alerts", async () => {
    const other = await t.api("POST", "/v1/projects", { name: "other" }, tid);
    check(other.status === 201, `project: ${other.status} ${JSON.stringify(other.body)}`);
    const inv = await t.api("POST", `/v1/tenants/${tid}/invites`, {
      email: "limited@example.com",
      role: "viewer",
      projects: [{ project: "other", role: "viewer" }],
    });
    check(inv.status === 201, `invite: ${inv.status} ${JSON.stringify(inv.body)}`);
    await t.signOut();
    await t.join(inv.body.token, { email: "limited@example.com", password: "limited-pass-1" });
    await t.signOut();
    // The owner's overview fills this tab's feed; then, without a reload,
    // the limited member signs in on the same tab.
    await t.signIn("ops@example.com", "ops-pass-123");
    await until("the owner's two open alerts", async () => (await rows().count()) === 2);
    await t.signOut();
    await page.getByLabel("E-mail").fill("limited@example.com");
    await page.getByLabel("Password").fill("limited-pass-1");
    await page.getByRole("button", { name: "Sign in" }).click();
    await heading("Overview").waitFor();
    await page.getByText("All clear").waitFor();
    await page.locator("[data-feed=live]").waitFor();
    check((await rows().count()) === 0, "no alert of a project outside the member's grants");
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
receiver.close();
await t.finish();
