// Logs in the browser: lines sent by a source are found with a query; a
// run is shown by the time its number names; a query the daemon cannot
// read is pointed at where it fails, and the previous answer goes; a facet
// value narrows the query and a histogram bar narrows the range; a line
// opens in its context; the live tail shows a line sent while it is open,
// and with a name:value term it says which terms it leaves out and follows
// the rest; a saved view brings its query back; a line shows its
// environment, host, trace and keys, with room for its message on a laptop
// screen; the search lives in the address and survives a reload; the
// facets' headings follow the page's, and the histogram is one stop for
// the Tab key.
//
//   node flows/logs.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "logs", viewport: { width: 1366, height: 768 } });
const { origin, page, step, shot, heading, nav } = t;

let token = "";
async function ingest(event) {
  const res = await fetch(`${origin}/v1/ingest`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(event),
  });
  check(res.status < 300, `ingest answered ${res.status}: ${await res.text()}`);
}

// A run numbered as agents often number them, by its start in nanoseconds.
const RUN = "1772443800123456789";
const RUN_MS = 1772443800123;

const matching = () => page.getByRole("table", { name: "Matching lines" }).locator("tbody tr");
const matchCount = async () => await matching().count();

try {
  let tid = "";
  await step("a team whose source sent lines", async () => {
    tid = await t.signUpWithTeam({ email: "logs@example.com", password: "logs-pass-1", team: "Logs Co" });
    const call = async (method, path, body, want) => {
      const res = await t.api(method, path, body, tid);
      check(res.status === want, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body;
    };
    await call("POST", "/v1/projects", { name: "web" }, 201);
    token = (await call("POST", "/v1/projects/web/sources", { name: "api" }, 201)).token;
    const lines = [
      { message: "payment timeout for order 1", level: 400, env: "prod", run: RUN },
      { message: "payment timeout for order 2", level: 400, env: "staging" },
      { message: "payment timeout for order 3", level: 300, env: "prod" },
      { message: "user signed in", level: 200, env: "prod" },
      { message: "<b>cache</b> warmed", level: 200, env: "staging" },
    ];
    for (const l of lines) await ingest(l);
  });

  await step("the logs page lists the lines, markup as text", async () => {
    await nav.getByRole("link", { name: "Logs" }).click();
    await heading("Logs").waitFor();
    await until("five lines", async () => (await matchCount()) === 5);
    await page.getByText("<b>cache</b> warmed").waitFor();
    check((await page.locator("table b").count()) === 0, "no element made from a message");
  });

  await step("a query finds the timeouts", async () => {
    await page.getByLabel("Query").fill("timeout");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("3 lines match").waitFor();
    check((await matchCount()) === 3, "three lines shown");
  });

  await step("a run is shown by the time it names", async () => {
    const want = await page.evaluate((ms) => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" }).format(new Date(ms)), RUN_MS);
    const runs = page.getByRole("region", { name: "Facet run" });
    await runs.getByRole("button", { name: new RegExp(`^${want.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`) }).waitFor();
    check(!(await runs.textContent()).includes(RUN), `the run's number is not shown: ${await runs.textContent()}`);
    const line = matching().filter({ hasText: "order 1" });
    await line.locator(".line-attrs div").filter({ has: page.locator("dt", { hasText: /^run$/ }) }).locator("dd", { hasText: want }).waitFor();
  });

  await step("a query the daemon cannot read is pointed at its place; the last answer goes", async () => {
    await page.getByLabel("Query").fill('timeout "unterminated');
    await page.getByRole("button", { name: "Search" }).click();
    const problem = page.locator(".query-problem");
    await problem.getByText("not understood at character 9").waitFor();
    const caret = await problem.locator("pre").textContent();
    check(caret.split("\n")[1] === " ".repeat(8) + "^", `the caret sits under the quote: ${JSON.stringify(caret)}`);
    // The three timeouts found before answer another query.
    check((await matchCount()) === 0, `lines of the previous query are still shown: ${await matchCount()}`);
    check((await page.getByText(/lines? match/).count()) === 0, "the previous count is still shown");
  });

  await step("a facet value narrows the query", async () => {
    await page.getByLabel("Query").fill("timeout");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("3 lines match").waitFor();
    const env = page.getByRole("region", { name: "Facet env" });
    await env.getByRole("button", { name: /staging/ }).click();
    await page.getByText("1 line match").waitFor();
    check((await page.getByLabel("Query").inputValue()) === "timeout env:staging", "the term joins the query");
    await shot("logs-facet");
  });

  await step("a histogram bar narrows the range", async () => {
    const bar = page.locator(".hbucket:not([disabled])").first();
    await bar.click();
    await page.getByText("Back to the relative range").waitFor();
    check((await page.getByLabel("Range").inputValue()) === "custom", "the range is the chosen bar's");
    await page.getByText("1 line match").waitFor();
    await page.getByText("Back to the relative range").click();
  });

  await step("a line opens among the lines around it", async () => {
    await matching().first().getByRole("button", { name: /Show line/ }).click();
    const context = page.getByRole("list", { name: "Lines around the chosen one" });
    await context.locator("li[aria-current=true]").getByText("payment timeout for order 2").waitFor();
    await until("its neighbours", async () => (await context.locator("li").count()) === 5);
    await page.getByRole("button", { name: "Close" }).click();
  });

  await step("the live tail shows a line sent while it is open", async () => {
    await page.getByRole("checkbox", { name: "Live tail" }).check();
    await page.getByRole("status").filter({ hasText: "live" }).waitFor();
    await ingest({ message: "fresh timeout just arrived", level: 400, env: "staging" });
    await page.getByRole("table", { name: "Tail lines" }).getByText("fresh timeout just arrived").waitFor();
    await page.getByRole("checkbox", { name: "Live tail" }).uncheck();
  });

  await step("with a name:value term the tail says what it leaves out and follows the rest", async () => {
    await page.getByLabel("Query").fill("timeout order:7");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByRole("checkbox", { name: "Live tail" }).check();
    const tail = page.getByRole("region", { name: "Live tail" });
    await tail.getByText("The live tail cannot follow terms on a line's keys (order:7)", { exact: false }).waitFor();
    await tail.locator(".live-state").filter({ hasText: /\blive$/ }).waitFor();
    check(!(await tail.textContent()).includes("GET /v1/logs"), "no API route in the words");
    await ingest({ message: "another timeout while tailing", level: 400 });
    await page.getByRole("table", { name: "Tail lines" }).getByText("another timeout while tailing").waitFor();
    await page.getByRole("checkbox", { name: "Live tail" }).uncheck();
    await page.getByLabel("Query").fill("timeout env:staging");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("2 lines match").waitFor();
  });

  await step("a saved view keeps the query", async () => {
    const form = page.getByRole("form", { name: "Save view" });
    await form.getByLabel("View name").fill("staging timeouts");
    await form.getByRole("button", { name: "Save view" }).click();
    await page.getByRole("button", { name: "staging timeouts", exact: true }).waitFor();
    await page.getByLabel("Query").fill("");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("7 lines match").waitFor();
    await page.getByRole("button", { name: "staging timeouts", exact: true }).click();
    await page.getByText("2 lines match").waitFor();
    check((await page.getByLabel("Query").inputValue()) === "timeout env:staging", "the view's query is back in the box");
  });

  await step("a line shows its environment, host, trace and keys; the message has room", async () => {
    await ingest({ message: "checkout slow for a customer", level: 300, env: "prod", host: "web-7", trace_id: "4bf92f3577b34da6", keys: { customer: "c-42", region: "eu" } });
    await page.getByLabel("Query").fill("checkout");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("1 line match").waitFor();
    const row = matching().first();
    for (const [k, v] of [["env", "prod"], ["host", "web-7"], ["trace", "4bf92f3577b34da6"], ["customer", "c-42"], ["region", "eu"]]) {
      await row.locator(".line-attrs div").filter({ has: page.locator("dt", { hasText: new RegExp(`^${k}$`) }) }).locator("dd", { hasText: v }).waitFor();
    }
    const widths = await page.evaluate(() => {
      const cell = document.querySelector("table.logs tbody tr td.message");
      const btn = document.querySelector("table.logs tbody tr td.row-actions button");
      const td = btn?.closest("td");
      return { message: cell?.getBoundingClientRect().width ?? 0, clipped: td !== null && td !== undefined && btn !== null && btn.getBoundingClientRect().right > td.getBoundingClientRect().right + 0.5 };
    });
    check(widths.message >= 400, `the message column is ${widths.message}px wide at 1366px`);
    check(!widths.clipped, "the Context button is not clipped");
    await shot("logs-attributes");
  });

  await step("the search is kept in the address and survives a reload", async () => {
    await page.getByLabel("Query").fill("timeout env:staging");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("2 lines match").waitFor();
    await until("the query in the address", async () => new URL(page.url()).searchParams.get("q") === "timeout env:staging");
    await page.reload();
    await heading("Logs").waitFor();
    await page.getByText("2 lines match").waitFor();
    check((await page.getByLabel("Query").inputValue()) === "timeout env:staging", "the query is back in the box");
  });

  await step("the facets' headings follow the page's; the histogram is one tab stop", async () => {
    await page.getByRole("heading", { level: 2, name: "Narrow by" }).waitFor();
    check((await page.locator(".facets h3").count()) > 0, "facet headings under it");
    const stops = await page.locator(".log-histogram button[tabindex='0']").count();
    check(stops === 1, `tab stops in the histogram: ${stops}`);
    check((await page.locator(".log-histogram button:not([tabindex='-1']):not([disabled])").count()) === 1, "every other bar is out of the tab order");
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
