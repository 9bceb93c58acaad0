// How the portal's incident list behaves with many incidents, in headless
// Chromium against the real daemon: the list's answers are replaced by N
// synthetic incidents served page by page as the API pages them (the
// daemon's own list is what the incident benchmarks measure). Measures the
// first screen after following the Incidents link, paging to the last
// incident with "Load more", and the list read again (one incident
// changed) while every page is shown, with the long tasks (over 50 ms,
// the browser's own measure of jank) seen during each.
//
//   node bench/portal_incidents.mjs --daemon <vigilnest binary> [--incidents 1000] [--rounds 5]
import { startPortal } from "../web/tests/harness.mjs";
import { watchLongTasks, takeLongTasks } from "./portal_lib.mjs";

const t = await startPortal({ name: "bench-incidents" });
const n = Number(t.args.get("incidents") ?? 1000);
const rounds = Number(t.args.get("rounds") ?? 5);
const { page } = t;
const now = Math.floor(Date.now() / 1000);

function incident(number, version) {
  const resolved = number % 3 === 0;
  return {
    id: number.toString(16).padStart(32, "0"),
    project: `project-${number % 7}`,
    title: `Checkout latency above 2 s on host-${number}.example.internal (v${version})`,
    public_uuid: `00000000-0000-4000-8000-${number.toString(16).padStart(12, "0")}`,
    password_protected: false,
    created_at: now - number * 60,
    updated_at: now - number * 30,
    number,
    reference: `INC-${number}`,
    state: resolved ? "resolved" : number % 5 === 0 ? "triage" : "open",
    ...(resolved ? { close_reason: "resolved", resolved_at: now - number * 10 } : {}),
    severity: ["sev1", "sev2", "sev3"][number % 3],
    opened_by_ai: false,
    started_at: now - number * 60,
    group_alerts: true,
    projects: [`project-${number % 7}`],
  };
}

let version = 0;
// Answers GET /v1/incidents as the daemon pages it: highest number first,
// numbers below `before`, at most `limit`, `next` when more remain.
async function serve(route) {
  const url = new URL(route.request().url());
  const limit = Number(url.searchParams.get("limit") ?? 50);
  const before = Number(url.searchParams.get("before") ?? n + 1);
  const top = Math.min(before - 1, n);
  const items = [];
  for (let k = top; k >= 1 && items.length < limit; k--) items.push(incident(k, k === n ? version : 0));
  const body = { incidents: items };
  if (items.length === limit && items[items.length - 1].number > 1) body.next = String(items[items.length - 1].number);
  await route.fulfill({ json: body });
}

const results = [];
try {
  const tid = await t.signUpWithTeam({ email: "bench@example.com", password: "bench-pass-1", team: "Bench" });
  await page.route(/\/v1\/incidents\?/, serve);
  await t.browser.clock.install();
  for (let r = 0; r < rounds; r++) {
    version = 0;
    await t.open(tid, "plan");
    await t.heading("Plan and usage").waitFor();
    await watchLongTasks(page);
    const t0 = await page.evaluate(() => performance.now());
    await t.nav.getByRole("link", { name: "Incidents" }).click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr[data-incident]").length > 0, null, { polling: "raf" });
    const drawn = await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res(performance.now()))));
    const longFirst = await takeLongTasks(page);
    const p0 = await page.evaluate(() => performance.now());
    const more = page.getByRole("button", { name: "Load more" });
    while ((await page.locator("tbody tr[data-incident]").count()) < n) {
      const had = await page.locator("tbody tr[data-incident]").count();
      await more.click();
      await page.waitForFunction((h) => document.querySelectorAll("tbody tr[data-incident]").length > h, had, { polling: "raf" });
    }
    const paged = (await page.evaluate(() => performance.now())) - p0;
    await new Promise((res) => setTimeout(res, 200));
    const longPaging = await takeLongTasks(page);
    // The list reads its first page again on its quarter-minute tick; one
    // incident changed meanwhile.
    version = 1;
    // The page's own clock jumps with the fast-forward, so this is timed
    // from here, on the real clock.
    const u0 = Date.now();
    await t.browser.clock.fastForward("00:16");
    await page.waitForFunction((w) => document.querySelector(`tr[data-incident="${w}"]`)?.textContent.includes("(v1)"), n, { polling: "raf" });
    const updated = Date.now() - u0;
    await new Promise((res) => setTimeout(res, 200));
    const longUpdate = await takeLongTasks(page);
    const inDom = await page.locator("tbody tr[data-incident]").count();
    results.push({ first: drawn - t0, longFirst, paged, longPaging, updated, longUpdate, inDom });
  }
} catch (e) {
  console.error(e);
  t.failed = true;
}
const fmt = (ms) => `${ms.toFixed(0)} ms`;
for (const [i, r] of results.entries()) {
  console.log(
    `round ${i + 1}: first screen in ${fmt(r.first)} (long tasks: ${r.longFirst.map(fmt).join(", ") || "none"}); ` +
      `paged to all ${r.inDom} in ${fmt(r.paged)} (long tasks: ${r.longPaging.map(fmt).join(", ") || "none"}); ` +
      `re-read with ${r.inDom} shown in ${fmt(r.updated)} (long tasks: ${r.longUpdate.map(fmt).join(", ") || "none"})`,
  );
}
if (results.length > 0) {
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const worst = Math.max(0, ...results.flatMap((r) => [...r.longFirst, ...r.longPaging, ...r.longUpdate]));
  console.log(`median: first screen ${fmt(med(results.map((r) => r.first)))}, re-read ${fmt(med(results.map((r) => r.updated)))}; longest task ${fmt(worst)}`);
}
await t.finish();
