// The status banner script on another site, in the browser: a page of a
// made-up site includes a status page's embed.js; fed a feed whose incident
// titles hold markup and whose links name a javascript: address, the script
// draws one bar in a closed shadow root before its own script element, with
// every feed text as text, only http(s) links, and nothing run.
//
//   node flows/status_embed.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const t = await startPortal({ name: "status_embed" });
const { origin, page, step } = t;

const HOSTILE = '<img src="/x" onerror="window.__pwned = 1">';
const SITE = "http://embed-host.test/";

// Every node of the document, closed shadow roots included, as the
// browser's own inspector sees them.
async function allNodes() {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
  const out = [];
  const walk = (n, inShadow) => {
    out.push({ ...n, inShadow });
    for (const c of n.children ?? []) walk(c, inShadow);
    for (const s of n.shadowRoots ?? []) walk(s, true);
  };
  walk(root, false);
  return out;
}

try {
  await step("a team with a public status page", async () => {
    const tid = await t.signUpWithTeam({ email: "owner@example.com", password: "owner-pass-1", team: "Embed Co" });
    const created = await t.api("POST", "/v1/status-pages", { slug: "acme", title: "Acme" }, tid);
    check(created.status === 201, `page created: ${JSON.stringify(created.body)}`);
    const js = await page.request.get(`${origin}/status/acme/embed.js`);
    check(js.status() === 200, `embed.js answers ${js.status()}`);
  });

  await step("the banner inserts the feed as text in a closed shadow root", async () => {
    await page.route(SITE, (route) =>
      route.fulfill({
        contentType: "text/html",
        body: `<!doctype html><html><body><p>before</p><script async src="${origin}/status/acme/embed.js"></script><p>after</p></body></html>`,
      }),
    );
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
            { title: HOSTILE, url: "/status/acme/incidents/u1", stage: "identified", stage_label: "Identified", impact: "major", started_at: "2026-01-01T00:00:00Z" },
            { title: "Second", url: "javascript:window.__pwned = 2", stage: "x", stage_label: "", impact: "", started_at: "2026-01-01T00:00:00Z" },
          ],
          updated_at: "2026-01-01T00:00:00Z",
        }),
      }),
    );
    await page.goto(SITE);
    await until("the banner", async () => (await page.locator("[data-vigilnest-status]").count()) === 1);
    const placed = await page.evaluate(() => {
      const host = document.querySelector("[data-vigilnest-status]");
      return { closed: host.shadowRoot === null, next: host.nextElementSibling?.tagName ?? "" };
    });
    check(placed.closed, "the shadow root is closed");
    check(placed.next === "SCRIPT", `the bar stands before its script (${placed.next})`);

    const nodes = await allNodes();
    const shadow = nodes.filter((n) => n.inShadow);
    check(shadow.length > 0, "the shadow root's nodes are seen");
    check(!nodes.some((n) => n.nodeName === "IMG"), "no element came from a feed text");
    const texts = shadow.filter((n) => n.nodeType === 3).map((n) => n.nodeValue);
    check(texts.includes(HOSTILE), `the hostile title is text: ${JSON.stringify(texts)}`);
    check(texts.includes("Second"), "the second title is shown");
    check(texts.includes(" · Identified"), `the stage label follows: ${JSON.stringify(texts)}`);
    const links = shadow.filter((n) => n.nodeName === "A");
    check(links.length === 1, `only the http link is a link (${links.length})`);
    const href = links[0].attributes[links[0].attributes.indexOf("href") + 1];
    check(href === `${origin}/status/acme/incidents/u1`, `the link resolves against the feed (${href})`);
    const bar = shadow.find((n) => n.nodeName === "DIV" && (n.attributes ?? []).includes("role"));
    check(bar !== undefined, "the bar has a role");
    check(await page.evaluate(() => window.__pwned === undefined), "nothing from the feed ran");
  });
} catch {
  t.failed = true;
}
await t.finish();
