// The status banner script on another site, in the browser: a page served
// from another loopback origin includes a public status page's embed.js as
// a site would. The page's own feed answers across origins; fed incidents
// whose texts hold markup and whose links name a javascript: address, the
// script draws one bar in a closed shadow root before its own script
// element, with every feed text as text, only http(s) links, and nothing
// run.
//
//   node flows/status_embed.mjs --daemon <vigilnest binary> --out <dir>
import { createServer } from "node:http";
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "status_embed" });
const { origin, page, step } = t;

// Markup that runs as soon as it becomes an element: the image fails to
// load and its handler sets the marker.
const HOSTILE = '<img src="/x" onerror="window.__pwned = 1">';
const STAGE = '<b onmouseover="window.__pwned = 3">Identified</b>';

// The embedding site: another origin than the daemon's, on loopback.
const site = createServer((req, res) => {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.end(
    "<!doctype html><html><head><title>Elsewhere</title></head><body>" +
      `<p>before</p><script src="${origin}/status/acme/embed.js"></script><p>after</p>` +
      "</body></html>",
  );
});
await new Promise((r) => site.listen(0, "127.0.0.1", r));
const SITE = `http://127.0.0.1:${site.address().port}/`;

// Every node of the document, closed shadow roots included, as the
// browser's own inspector sees them.
async function allNodes() {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
  await cdp.detach();
  const out = [];
  const walk = (n, inShadow) => {
    out.push({ ...n, inShadow });
    for (const c of n.children ?? []) walk(c, inShadow);
    for (const s of n.shadowRoots ?? []) walk(s, true);
  };
  walk(root, false);
  return out;
}

const attr = (n, name) => {
  const a = n.attributes ?? [];
  const i = a.indexOf(name);
  return i >= 0 && i % 2 === 0 ? a[i + 1] : undefined;
};

try {
  await step("a team with a public status page and a component named in markup", async () => {
    const tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Embed Co" });
    const created = await t.api("POST", "/v1/status-pages", { slug: "acme", title: "Acme" }, tid);
    check(created.status === 201, `page created: ${JSON.stringify(created.body)}`);
    const comp = await t.api("POST", `/v1/status-pages/${created.body.id}/components`, { name: HOSTILE }, tid);
    check(comp.status === 201, `component created: ${JSON.stringify(comp.body)}`);
  });

  await step("the page's feed answers the embedding site", async () => {
    const res = await page.goto(SITE);
    check(res.status() === 200, `test page: ${res.status()}`);
    const feed = await page.evaluate(async (url) => {
      const r = await fetch(url, { credentials: "omit", mode: "cors" });
      return { status: r.status, body: await r.json() };
    }, `${origin}/status/acme/embed.json`);
    check(feed.status === 200, `feed: ${feed.status}`);
    check(feed.body.title === "Acme" && Array.isArray(feed.body.incidents), `feed: ${JSON.stringify(feed.body)}`);
    check(feed.body.incidents.length === 0, "no incident is open yet");
  });

  await step("the banner inserts the feed as text in a closed shadow root", async () => {
    // The feed the daemon would answer once incidents are open, with texts
    // no honest page holds: the script must show them, never build them.
    await page.route(`${origin}/status/acme/embed.json`, (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: JSON.stringify({
          title: "Acme",
          url: "/status/acme",
          status: "major",
          status_label: "Major outage",
          incidents: [
            { title: HOSTILE, url: "/status/acme/incidents/u1", stage: "identified", stage_label: STAGE, impact: "partial", started_at: "2026-01-01T00:00:00Z" },
            { title: "Second", url: "javascript:window.__pwned = 2", stage: "x", stage_label: "", impact: "", started_at: "2026-01-01T00:00:00Z" },
          ],
          updated_at: "2026-01-01T00:00:00Z",
        }),
      }),
    );
    const res = await page.goto(SITE);
    check(res.status() === 200, `test page: ${res.status()}`);
    await until("the banner", async () => (await page.locator("[data-vigilnest-status]").count()) === 1);

    const placed = await page.evaluate(() => {
      const host = document.querySelector("[data-vigilnest-status]");
      return {
        closed: host.shadowRoot === null,
        children: host.childNodes.length,
        next: host.nextElementSibling?.tagName ?? "",
        prev: host.previousElementSibling?.textContent ?? "",
      };
    });
    check(placed.closed, "the shadow root is not reachable from the page");
    check(placed.children === 0, "the host holds nothing the page can reach");
    check(placed.next === "SCRIPT" && placed.prev === "before", `the bar stands before its script (${JSON.stringify(placed)})`);

    const nodes = await allNodes();
    const host = nodes.find((n) => n.nodeName === "DIV" && attr(n, "data-vigilnest-status") !== undefined);
    check(host?.shadowRoots?.length === 1 && host.shadowRoots[0].shadowRootType === "closed", "one closed shadow root");
    const shadow = nodes.filter((n) => n.inShadow);
    check(!nodes.some((n) => n.nodeName === "IMG" || n.nodeName === "B"), "no element came from a feed text");
    check(!nodes.some((n) => (n.attributes ?? []).some((a, i) => i % 2 === 0 && /^on/i.test(a))), "no event handler anywhere");
    const texts = shadow.filter((n) => n.nodeType === 3).map((n) => n.nodeValue);
    check(texts.includes(HOSTILE), `the hostile title is text: ${JSON.stringify(texts)}`);
    check(texts.includes(` · ${STAGE}`), `the stage label is text: ${JSON.stringify(texts)}`);
    check(texts.includes("Second"), "the second title is shown");
    const links = shadow.filter((n) => n.nodeName === "A");
    check(links.length === 1, `only the http link is a link (${links.length})`);
    check(attr(links[0], "href") === `${origin}/status/acme/incidents/u1`, `the link resolves against the feed (${attr(links[0], "href")})`);
    check(attr(links[0], "rel") === "noopener noreferrer" && attr(links[0], "target") === "_blank", "the link opens apart");
    const bar = shadow.find((n) => n.nodeName === "DIV" && attr(n, "role") === "status");
    check(bar !== undefined, "the bar has the status role");

    // The image the hostile title names would have been asked for, and its
    // handler run, once the page finished loading.
    await page.waitForLoadState("load");
    check(await page.evaluate(() => window.__pwned === undefined), "nothing from the feed ran");
    check(t.problems.length === 0, `browser reported: ${t.problems.join(" | ")}`);
    const asked = t.foreign.filter((u) => u !== SITE && u !== `${SITE}favicon.ico`);
    check(asked.length === 0, `requests elsewhere: ${asked.join(", ")}`);
    await t.shot("embedded-banner");
  });
} catch {
  t.failed = true;
}
site.close();
await t.finish();
