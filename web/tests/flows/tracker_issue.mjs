// A tracker opens an issue when an incident is accepted, in the browser
// against the daemon with the test hooks: a GitHub stand-in on loopback
// speaks TLS with a certificate from a throwaway CA that only this daemon
// trusts (VIGILNEST_TEST_TRACKER_CA). An owner adds the tracker in the
// page, accepts a suggested incident on its page, and the incident page
// shows the issue the stand-in was asked to create; the tracker is then
// deleted after a confirmation.
//
// The shipped daemon suggests no incidents yet, so the flow turns its
// incident into a suggestion in the tenant's SQLite file, as an assistant
// opening it would have left it.
//
//   node flows/tracker_issue.mjs --daemon <vigilnest-testhooks binary> --out <dir>
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, startPortal, until } from "../harness.mjs";

// The CA, the stand-in's certificate and the daemon's data live here; the
// daemon's data directory is ours so the flow can reach the tenant's file.
const scratch = mkdtempSync(join(tmpdir(), "vn-tracker_issue-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const file = (name) => join(scratch, name);
const dataDir = file("data");

const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
  "-subj", "/CN=tracker flow test CA", "-keyout", file("ca.key"), "-out", file("ca.pem"),
  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
  "-keyout", file("leaf.key"), "-out", file("leaf.csr"));
writeFileSync(file("leaf.ext"), [
  "basicConstraints=critical,CA:FALSE",
  "keyUsage=critical,digitalSignature",
  "extendedKeyUsage=serverAuth",
  "subjectAltName=IP:127.0.0.1",
].join("\n"));
openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-set_serial", "2",
  "-days", "2", "-extfile", file("leaf.ext"), "-out", file("leaf.pem"));

// The stand-in's GitHub: team/api is private and its next issue is 77.
// Every request is recorded once its body has arrived.
const received = [];
const github = createServer({ cert: readFileSync(file("leaf.pem")), key: readFileSync(file("leaf.key")) }, (req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    received.push({ method: req.method, path: req.url, auth: req.headers.authorization, body });
    const answer = (status, json) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(json));
    };
    if (req.method === "GET" && req.url === "/repos/team/api") return answer(200, { private: true });
    if (req.method === "POST" && req.url === "/repos/team/api/issues") {
      return answer(201, { number: 77, html_url: "https://github.com/team/api/issues/77" });
    }
    answer(200, {});
  });
});
await new Promise((resolve) => github.listen(0, "127.0.0.1", resolve));
const githubURL = `https://127.0.0.1:${github.address().port}`;

process.env.VIGILNEST_TEST_TRACKER_CA = file("ca.pem");
const t = await startPortal({
  name: "tracker_issue",
  // The later --data-dir wins over the harness's own.
  extraArgs: ["--unsafe-loopback-webhooks", "--tick-interval", "1s", "--data-dir", dataDir],
});
const { page, step, heading, nav } = t;
const TOKEN = "ghp_flow_token_never_echoed";
const created = () => received.filter((r) => r.method === "POST" && r.path === "/repos/team/api/issues");

let tid = "";
try {
  await step("an owner has an incident the assistant suggested", async () => {
    tid = await t.signUpWithTeam({ email: "accept@example.com", password: "accept-pass-1", team: "Accept Co" });
    const res = await t.api("POST", "/v1/incidents", { title: "Checkout errors" }, tid);
    check(res.status === 201, `open incident: ${res.status} ${JSON.stringify(res.body)}`);
    check(res.body.incident.number === 1, "the team's first incident");
    const db = join(dataDir, "tenants", tid, "vigilnest.db");
    check(existsSync(db), `the team's store at ${db}`);
    execFileSync("sqlite3", ["-cmd", ".timeout 30000", db,
      "UPDATE reports SET state = 'triage' WHERE number = 1"]);
  });

  await step("the owner adds a GitHub tracker that opens issues on accept", async () => {
    await nav.getByRole("link", { name: "Issue trackers" }).click();
    await heading("Issue trackers").waitFor();
    await page.getByText("No issue trackers yet.").waitFor();
    const form = page.getByRole("form", { name: "Add tracker" });
    await form.getByLabel("Repository", { exact: true }).fill("team/api");
    await form.getByLabel("API base URL (optional)").fill(githubURL);
    await form.getByLabel("Access token").fill(TOKEN);
    await form.getByLabel("Open issues").selectOption("on_open");
    await form.getByRole("button", { name: "Add tracker" }).click();
    await page.getByText("Add this webhook to the repository.").waitFor();
    check(created().length === 0, "no issue before the incident is accepted");
  });

  await step("accepting the incident on its page opens its issue", async () => {
    await t.open(tid, "incidents/1");
    await heading("INC-1 Checkout errors").waitFor();
    await page.locator("[data-state=triage]").waitFor();
    await page.getByText("No issue or pull request is linked yet.").waitFor();
    await page.getByRole("form", { name: "Accept incident" }).getByRole("button", { name: "Accept", exact: true }).click();
    await page.locator("[data-state=open]").waitFor();
    await until("the stand-in asked to create the issue", async () => created().length === 1);
    const issue = created()[0];
    check(issue.auth === `Bearer ${TOKEN}`, "the tracker's token goes to GitHub");
    check(JSON.parse(issue.body).title === "INC-1: Checkout errors", `the issue's title: ${issue.body}`);
    // The issue is linked once the daemon has GitHub's answer; the page
    // reads the incident afresh until it shows. A read the team's request
    // rate refuses is read again.
    const link = page.getByRole("link", { name: "team/api#77" });
    await until("the issue linked on the incident page", async () => {
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.request().method() === "GET" && new URL(r.url()).pathname === "/v1/incidents/1"),
        page.reload(),
      ]);
      if (res.status() !== 200) return false;
      await heading("INC-1 Checkout errors").waitFor();
      return await link.isVisible();
    });
    check((await link.getAttribute("href")) === "https://github.com/team/api/issues/77", "the link goes to the issue");
    check(!(await page.locator("body").innerText()).includes(TOKEN), "the token is not shown");
    await t.shot("incident-issue");
  });

  await step("the tracker is deleted after a confirmation", async () => {
    await t.nav.getByRole("link", { name: "Issue trackers" }).click();
    await heading("Issue trackers").waitFor();
    await page.getByRole("button", { name: "Delete tracker…" }).click();
    await page.getByText("Delete team/api?").waitFor();
    await page.getByRole("button", { name: "Keep it" }).click();
    await page.getByRole("button", { name: "Delete tracker…" }).click();
    await page.getByRole("button", { name: "Delete it" }).click();
    await page.getByText("No issue trackers yet.").waitFor();
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
github.close();
await t.finish();
