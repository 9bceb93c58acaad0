// How the portal's logs page holds up with 10,000 lines on screen, in
// headless Chromium against the real daemon: the search's answers are
// replaced by synthetic pages of 500 lines (the daemon's own search is
// what the store benchmarks measure), "Load more" is followed until 10,000
// lines are loaded, then the page is scrolled to the last line.
//
//   node bench/portal_logs.mjs --daemon <vigilnest binary> [--lines 10000] [--rounds 3]
//
// Prints, per round, the time to draw the first page, the time of each
// "Load more" (slowest and median), the time to scroll to the last line,
// the rows in the document at the end, and every long task (over 50 ms,
// the browser's own measure of jank) seen in each phase.
import { startPortal } from "../web/tests/harness.mjs";
import { watchLongTasks, takeLongTasks, scrollToEnd } from "./portal_lib.mjs";

const t = await startPortal({ name: "bench-logs" });
const total = Number(t.args.get("lines") ?? 10000);
const rounds = Number(t.args.get("rounds") ?? 3);
const PAGE = 500;
const { page } = t;
const now = Math.floor(Date.now() / 1000);

function line(i) {
  return {
    id: total - i,
    project: `project-${i % 3}`,
    message: `GET /api/v1/orders/${i} answered ${i % 17 === 0 ? 500 : 200} in ${(i * 37) % 900} ms for client 10.0.${i % 255}.${(i * 7) % 255}`,
    level: i % 17 === 0 ? 400 : 200,
    source: `api-${i % 5}`,
    template_sha256: null,
    created_at: now - Math.floor(i / 3),
    keys: { route: "/api/v1/orders", status: String(i % 17 === 0 ? 500 : 200) },
    tags: null,
    secret_warning: false,
    env: i % 2 === 0 ? "prod" : "staging",
    host: `host-${i % 9}`,
    run: "",
    trace_id: "",
  };
}

function answer(before) {
  const start = before === 0 ? 0 : total - before + 1;
  const lines = Array.from({ length: Math.min(PAGE, total - start) }, (_, k) => line(start + k));
  const last = lines[lines.length - 1];
  const more = start + lines.length < total;
  return { lines, next: more ? last.id : null, total: before === 0 ? total : null, total_capped: false, partial: false, retention: {} };
}

const results = [];
try {
  const tid = await t.signUpWithTeam({ email: "bench@example.com", password: "bench-pass-1", team: "Bench" });
  await page.route(/\/v1\/logs\?/, (route) => {
    const before = Number(new URL(route.request().url()).searchParams.get("before") ?? 0);
    return route.fulfill({ json: answer(before) });
  });
  for (let r = 0; r < rounds; r++) {
    await t.open(tid, "plan");
    await t.heading("Plan and usage").waitFor();
    await watchLongTasks(page);
    const frame = () => page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res(performance.now()))));
    const t0 = await page.evaluate(() => performance.now());
    await t.nav.getByRole("link", { name: "Logs" }).click();
    await page.waitForFunction(() => document.querySelectorAll("table[aria-label='Matching lines'] tr[data-line]").length > 0, null, { polling: "raf" });
    const first = (await frame()) - t0;
    const longFirst = await takeLongTasks(page);
    const loads = [];
    const more = page.getByRole("button", { name: "Load more" });
    for (let loaded = PAGE; loaded < total; loaded += PAGE) {
      const l0 = await page.evaluate(() => performance.now());
      await more.click();
      await page.waitForFunction(
        (want) => document.querySelectorAll("table[aria-label='Matching lines'] tbody[data-block]").length >= want,
        Math.ceil(Math.min(total, loaded + PAGE) / 50),
        { polling: "raf" },
      );
      loads.push((await frame()) - l0);
    }
    await new Promise((res) => setTimeout(res, 200));
    const longLoads = await takeLongTasks(page);
    const s0 = await page.evaluate(() => performance.now());
    await scrollToEnd(page);
    await page.waitForFunction(
      (last) => {
        const row = document.querySelector(`tr[data-line="${last}"]`);
        return row !== null && row.getBoundingClientRect().top < window.innerHeight;
      },
      1,
      { polling: "raf" },
    );
    const scrolled = (await page.evaluate(() => performance.now())) - s0;
    const inDom = await page.evaluate(() => document.querySelectorAll("tr[data-line]").length);
    await new Promise((res) => setTimeout(res, 200));
    const longScroll = await takeLongTasks(page);
    results.push({ first, longFirst, loads, longLoads, scrolled, longScroll, inDom });
  }
} catch (e) {
  console.error(e);
  t.failed = true;
}
const fmt = (ms) => `${ms.toFixed(0)} ms`;
const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const [i, r] of results.entries()) {
  console.log(
    `round ${i + 1}: first ${PAGE} lines drawn in ${fmt(r.first)} (long tasks: ${r.longFirst.map(fmt).join(", ") || "none"}); ` +
      `${r.loads.length} loads to ${total} lines, median ${fmt(med(r.loads))}, slowest ${fmt(Math.max(...r.loads))} ` +
      `(long tasks: ${r.longLoads.map(fmt).join(", ") || "none"}); scrolled to the last line in ${fmt(r.scrolled)} ` +
      `(long tasks: ${r.longScroll.map(fmt).join(", ") || "none"}; ${r.inDom} rows drawn at the end)`,
  );
}
await t.finish();
