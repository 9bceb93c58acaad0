// The picture of the portal in the README (docs/portal.png): a team with a
// day's worth of alerts in two projects, one of them acknowledged, seen on
// the alerts overview at a laptop's size.
// Run as a flow it checks that the overview shows them; with --picture it
// also writes the picture there:
//
//   node web/tests/flows/portal_picture.mjs --daemon build/src/cmd/vigilnest/vigilnest \
//     --out build/browser --picture docs/portal.png
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "portal_picture", viewport: { width: 1280, height: 800 } });
const { origin, page, step, heading } = t;
const picture = t.args.get("picture");
const tokens = {};
let tid = "";

const call = (method, path, body, want) => t.call(method, path, body, want, tid);

async function ingest(project, event) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${tokens[project]}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

// What the sources report, oldest first; a message sent twice bumps its
// alert's count.
const EVENTS = [
  ["shop", "payment provider answered 503 for 14 requests"],
  ["api", "disk /var/lib/postgresql is 91% full on db-2"],
  ["shop", "checkout latency above 2s <b>p99</b>"],
  ["api", "queue orders-eu backlog over 5,000 messages"],
  ["api", "certificate for api.example.com expires in 6 days"],
  ["api", "disk /var/lib/postgresql is 91% full on db-2"],
];

const rows = () => page.locator("tbody tr[data-alert]");

try {
  await step("a team with two projects, their sources and rules", async () => {
    tid = await t.signUpWithTeam({ email: "dana@example.com", password: "dana-pass-1", team: "Acme Ops" });
    for (const [project, source] of [["shop", "checkout"], ["api", "gateway"]]) {
      await call("POST", "/v1/projects", { name: project }, 201);
      tokens[project] = (await call("POST", `/v1/projects/${project}/sources`, { name: source }, 201)).token;
      await call("POST", `/v1/projects/${project}/rules`, { name: "errors", match: { min_level: 500 } }, 201);
    }
  });

  await step("the overview shows the day's alerts live", async () => {
    await t.open(tid, "overview");
    await heading("Overview").waitFor();
    await page.locator("[data-feed=live]").waitFor();
    for (const [project, message] of EVENTS) await ingest(project, { message, level: 500 });
    await until("five open alerts", async () => (await rows().count()) === 5);
  });

  await step("one alert acknowledged", async () => {
    const acked = rows().filter({ hasText: "checkout latency" });
    await acked.getByRole("button", { name: /^Acknowledge/ }).click();
    await acked.getByText("acknowledged").waitFor();
    await page.locator(".tally-item.firing", { hasText: "4" }).waitFor();
  });

  await step("the picture", async () => {
    // As a reader sees it: no focus ring or hover left by the clicks.
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.mouse.move(1279, 799);
    await t.shot("overview");
    if (picture !== undefined) await page.screenshot({ path: picture });
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
