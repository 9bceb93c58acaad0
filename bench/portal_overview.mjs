// How fast the portal's overview draws a team with many open alerts, in
// headless Chromium against the real daemon: the feed's first answer is
// replaced by N synthetic alerts (the daemon's own pull is what the ingest
// benchmarks measure), then a live update changes 20 of them.
//
//   node bench/portal_overview.mjs --daemon <vigilnest binary> [--alerts 1000] [--rounds 5]
//
// Prints, per round, the time from following the Overview link to the
// first screen of rows drawn, the time to draw a live update, the time to
// scroll a screen at a time to the last alert, and the long tasks (over
// 50 ms, the browser's own measure of jank) seen during each.
import { startPortal } from "../web/tests/harness.mjs";
import { watchLongTasks, takeLongTasks, scrollToEnd } from "./portal_lib.mjs";

const t = await startPortal({ name: "bench-overview" });
const n = Number(t.args.get("alerts") ?? 1000);
const rounds = Number(t.args.get("rounds") ?? 5);
const { page } = t;
const now = Math.floor(Date.now() / 1000);

function alert(i, seq, state) {
  return {
    id: i.toString(16).padStart(32, "0"),
    project: `project-${i % 7}`,
    rule: `rule-${i % 13}`,
    state,
    level: 500,
    count: 1 + (i % 40),
    escalation_level: 0,
    investigate: false,
    template: "disk {} is {}% full on {}",
    last_message: `disk /var/lib/db${i} is ${50 + (i % 50)}% full on host-${i}.example.internal`,
    first_seen: now - 3600 - i,
    last_seen: now - (i % 600),
    updated_seq: seq,
    kind: "event",
    reported_by: [{ source: "api", count: 1 + (i % 40), first_seen: now - 3600, last_seen: now - (i % 600) }],
    recent_counts: Array.from({ length: 12 }, (_, k) => (i * 7 + k * 3) % 9),
    last_notified_at: now - 60,
    next_escalation_at: 0,
  };
}

// Every answer lists the projects the alerts belong to, as the daemon's do:
// the feed drops the alerts of a project its answer no longer lists.
const projects = Object.fromEntries(Array.from({ length: 7 }, (_, i) => [`project-${i}`, 1]));
const first = { alerts: Array.from({ length: n }, (_, i) => alert(i, i + 1, i % 4 === 0 ? "acked" : "firing")), config_versions: projects, cursor: n };
const update = { alerts: Array.from({ length: 20 }, (_, i) => alert(i * 3, n + 1 + i, "acked")), config_versions: projects, cursor: n + 20 };

const results = [];
try {
  const tid = await t.signUpWithTeam({ email: "bench@example.com", password: "bench-pass-1", team: "Bench" });
  for (let r = 0; r < rounds; r++) {
    let polls = 0;
    let release = () => {};
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/v1/pull*", async (route) => {
      const k = polls++;
      if (k === 0) return route.fulfill({ json: first });
      if (k === 1) {
        await held;
        return route.fulfill({ json: update });
      }
      // Later polls park until the page goes away.
      await new Promise(() => {});
    });
    await t.open(tid, "plan");
    await t.heading("Plan and usage").waitFor();
    await watchLongTasks(page);
    const t0 = await page.evaluate(() => performance.now());
    await t.nav.getByRole("link", { name: "Overview" }).click();
    await page.waitForFunction((want) => document.querySelectorAll("tbody tr[data-alert]").length >= want, Math.min(n, 20), {
      polling: "raf",
    });
    const drawn = await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res(performance.now()))));
    const longFirst = await takeLongTasks(page);
    const u0 = await page.evaluate(() => performance.now());
    release();
    const want = first.alerts.filter((a) => a.state === "acked").length + update.alerts.filter((a, i) => first.alerts[i * 3].state === "firing").length;
    await page.waitForFunction((w) => document.querySelector(".tally-item.acked strong")?.textContent === String(w), want, { polling: "raf" });
    const updated = await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res(performance.now()))));
    await new Promise((res) => setTimeout(res, 200));
    const longUpdate = await takeLongTasks(page);
    // Scroll to the last alert a screen at a time, a frame apart, as a
    // person flicking through the list would.
    const s0 = await page.evaluate(() => performance.now());
    await scrollToEnd(page);
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll("tbody tr[data-alert]");
      return rows.length > 0 && rows[rows.length - 1].getBoundingClientRect().top < window.innerHeight;
    }, null, { polling: "raf" });
    const scrolled = (await page.evaluate(() => performance.now())) - s0;
    const inDom = await page.evaluate(() => document.querySelectorAll("tbody tr[data-alert]").length);
    await new Promise((res) => setTimeout(res, 200));
    const longScroll = await takeLongTasks(page);
    results.push({ first: drawn - t0, update: updated - u0, longFirst, longUpdate, scrolled, longScroll, inDom });
    await page.unroute("**/v1/pull*");
  }
} catch (e) {
  console.error(e);
  t.failed = true;
}
const fmt = (ms) => `${ms.toFixed(0)} ms`;
for (const [i, r] of results.entries()) {
  console.log(
    `round ${i + 1}: ${n} alerts drawn in ${fmt(r.first)} (long tasks: ${r.longFirst.map(fmt).join(", ") || "none"}); ` +
      `live update of 20 in ${fmt(r.update)} (long tasks: ${r.longUpdate.map(fmt).join(", ") || "none"}); ` +
      `scrolled to the last in ${fmt(r.scrolled)} (long tasks: ${r.longScroll.map(fmt).join(", ") || "none"}; ${r.inDom} rows drawn at the end)`,
  );
}
if (results.length > 0) {
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`median: first draw ${fmt(med(results.map((r) => r.first)))}, live update ${fmt(med(results.map((r) => r.update)))}`);
}
await t.finish();
