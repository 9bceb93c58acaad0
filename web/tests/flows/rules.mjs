// The rules page in headless Chromium against the real daemon: a rule with
// a two-level escalation ladder is refused for its second level's minutes
// and the message stands beside that input only; fixed, it is listed, its
// markup-laden name and tag shown as text; an edit refused by the API keeps
// what was typed; a source-silence rule previews its next cron runs in its
// zone and has a refused zone named beside the zone input; muting for a
// while, a refused mute end, unmuting, deleting after a confirmation; and a
// viewer sees the rules without any button that changes them.
//
//   node flows/rules.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const OWNER = "rita@example.com";
const VIEWER = "vic@example.com";
const PASSWORD = "rules-pass-1";
const HOSTILE = '<b id="bold">Disk</b><script>window.__pwned = 1</script> <img src=x onerror="window.__pwned = 2"> full';
const TAG = "<i>db</i>";
const ORDER_MESSAGE = "Must strictly increase across levels and be positive";

const t = await startPortal({ name: "rules" });
const { origin, page, step, shot, heading } = t;

// The wall-clock reading of an instant in a zone, as "YYYY-MM-DD HH:MM".
function wallIn(zone, iso) {
  const parts = new Intl.DateTimeFormat("en-CA", {
    timeZone: zone, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
  }).formatToParts(new Date(iso));
  const get = (type) => parts.find((p) => p.type === type).value;
  return `${get("year")}-${get("month")}-${get("day")} ${get("hour")}:${get("minute")}`;
}

try {
  let tid = "";

  await step("sign up, a project with sources", async () => {
    tid = await t.signUpWithTeam({ email: OWNER, password: PASSWORD, team: "Rules Co" });
    const project = await t.api("POST", "/v1/projects", { name: "shop" }, tid);
    check(project.status === 201 || project.status === 200, `project: ${project.status} ${JSON.stringify(project.body)}`);
    for (const name of ["api", "backup"]) {
      const s = await t.api("POST", "/v1/projects/shop/sources", { name }, tid);
      check(s.status === 201, `source ${name}: ${s.status} ${JSON.stringify(s.body)}`);
    }
    const session = await t.api("GET", "/v1/web/session");
    const schedule = await t.api("POST", "/v1/projects/shop/oncall/schedules", {
      name: "primary",
      timezone: "UTC",
      layers: [{ participants: [session.body.account.id], rotation_start: 1700000000, shift_minutes: 1440 }],
    }, tid);
    check(schedule.status === 201 || schedule.status === 200, `schedule: ${schedule.status} ${JSON.stringify(schedule.body)}`);
  });

  const form = page.getByRole("form", { name: "New rule" });
  const level = (n) => form.getByRole("group", { name: `Level ${n}`, exact: true });

  await step("the empty list teaches the next step", async () => {
    await t.open(tid, "rules?project=shop");
    await heading("Rules").waitFor();
    await page.getByText("No rules in this project yet.").waitFor();
    await shot("rules-empty");
  });

  await step("a ladder whose second level is not later is refused beside that level", async () => {
    await page.getByRole("button", { name: "New rule" }).click();
    await form.waitFor();
    await form.getByLabel("Rule name").fill(HOSTILE);
    await form.getByLabel("Lowest level").fill("400");
    await form.getByRole("button", { name: "Add source" }).click();
    await form.getByLabel("Source 1", { exact: true }).fill("api");
    await form.getByRole("button", { name: "Add tag" }).click();
    await form.getByLabel("Tag 1", { exact: true }).fill(TAG);
    await form.getByRole("button", { name: "Add level" }).click();
    await level(1).getByLabel("After minutes").fill("10");
    await level(1).getByRole("checkbox", { name: new RegExp(OWNER.replace(".", "\\.")) }).check();
    await level(1).getByRole("checkbox", { name: "primary" }).check();
    await form.getByRole("button", { name: "Add level" }).click();
    await level(2).getByLabel("After minutes").fill("10");
    await level(2).getByRole("checkbox", { name: new RegExp(OWNER.replace(".", "\\.")) }).check();
    await form.getByRole("button", { name: "Create rule" }).click();
    const second = level(2).getByLabel("After minutes");
    await until("the second level's minutes marked", async () => (await second.getAttribute("aria-invalid")) === "true");
    const describedBy = (await second.getAttribute("aria-describedby")) ?? "";
    const errorId = describedBy.split(" ").find((id) => id.endsWith("-err"));
    check(errorId !== undefined, `the input names its error: ${describedBy}`);
    check((await page.locator(`[id="${errorId}"]`).textContent()) === ORDER_MESSAGE, "the API's message beside the second level");
    await page.getByText(ORDER_MESSAGE, { exact: true }).waitFor();
    check((await level(1).locator(".field-error").count()) === 0, "nothing marked on the first level");
    check((await level(1).getByLabel("After minutes").getAttribute("aria-invalid")) === null, "the first level's minutes not marked");
    check((await form.getByLabel("Rule name").inputValue()) === HOSTILE, "the typed name survives");
    check((await level(2).getByLabel("After minutes").inputValue()) === "10", "the typed minutes survive");
    await shot("rule-refused");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("rule-refused-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("fixed, the rule is saved and listed, its markup shown as text", async () => {
    await level(2).getByLabel("After minutes").fill("30");
    await form.getByRole("button", { name: "Create rule" }).click();
    await page.getByRole("link", { name: HOSTILE, exact: true }).waitFor();
    await page.getByText(`level ≥ 400 · sources api · tags ${TAG}`, { exact: true }).waitFor();
    await page.getByText("2 escalation levels, first after 10 min").waitFor();
    check((await page.locator("#bold").count()) === 0, "no element made from the rule's name");
    check((await page.locator("table img, table i").count()) === 0, "no element made from the tag");
    check((await page.evaluate(() => window.__pwned)) === undefined, "no script from the rule ran");
    const stored = await t.api("GET", `/v1/projects/shop/rules/${encodeURIComponent(HOSTILE)}`, undefined, tid);
    check(stored.status === 200, `read back: ${stored.status}`);
    check(JSON.stringify(stored.body.escalations.map((l) => l.after_minutes)) === "[10,30]", "the ladder as typed");
    check(stored.body.escalations[1].accounts.length === 1, "the second level pages the chosen member");
    check(JSON.stringify(stored.body.escalations[0].schedules) === '["primary"]', "the first level pages the chosen schedule");
    await shot("rules-list");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("rules-list-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("an edit the API refuses keeps what was typed", async () => {
    await page.getByRole("button", { name: `Edit ${HOSTILE}` }).click();
    const edit = page.getByRole("form", { name: `Edit rule ${HOSTILE}` });
    await edit.waitFor();
    check((await edit.getByLabel("Lowest level").inputValue()) === "400", "the stored level is loaded");
    await edit.getByLabel("Message template contains").fill("disk full");
    await edit.getByLabel("Re-notify every (minutes)").fill("15");
    await edit.getByRole("button", { name: "Save rule" }).click();
    const ladder = edit.getByRole("group", { name: "Escalation ladder" });
    await ladder.getByText("mutually exclusive", { exact: false }).waitFor();
    check((await edit.getByLabel("Message template contains").inputValue()) === "disk full", "the typed text survives");
    check((await edit.getByLabel("Re-notify every (minutes)").inputValue()) === "15", "the typed minutes survive");
    await shot("rule-edit-refused");
    await edit.getByLabel("Re-notify every (minutes)").fill("");
    await edit.getByRole("button", { name: "Save rule" }).click();
    await page.getByText(`level ≥ 400 · sources api · tags ${TAG} · template contains “disk full”`, { exact: true }).waitFor();
  });

  await step("a condition's value, the investigate mark and a missing source are refused where they belong", async () => {
    await page.getByRole("button", { name: "New rule" }).click();
    await form.waitFor();
    await form.getByLabel("Rule name").fill("slow checkout");
    await form.getByLabel("Lowest level").fill("100");
    await form.getByRole("button", { name: "Add condition" }).click();
    const cond = form.getByRole("group", { name: "Condition 1" });
    await cond.getByLabel("Key").fill("latency_ms");
    await cond.getByLabel("Comparison").selectOption({ label: "is at least" });
    await cond.getByLabel("Value type").selectOption({ label: "text" });
    await cond.getByLabel("Value", { exact: true }).fill("slow");
    await form.getByLabel("Mark its alerts for investigation").check();
    await form.getByRole("button", { name: "Create rule" }).click();
    await cond.getByText("Must be numeric for a gte/lte comparison", { exact: true }).waitFor();
    check((await cond.getByLabel("Value", { exact: true }).getAttribute("aria-invalid")) === "true", "the value is marked");
    check((await cond.getByLabel("Key").getAttribute("aria-invalid")) === null, "the key is not marked");
    await form.getByRole("group", { name: "Notifications" }).getByText("Marking alerts for investigation needs a lowest level of 400 or more.", { exact: true }).waitFor();
    await cond.getByLabel("Value type").selectOption({ label: "number" });
    await cond.getByLabel("Value", { exact: true }).fill("250");
    await form.getByLabel("Lowest level").fill("400");
    await form.getByRole("button", { name: "Add source" }).click();
    await form.getByLabel("Source 1", { exact: true }).fill("nowhere");
    await form.getByRole("button", { name: "Create rule" }).click();
    await form.getByRole("alert").filter({ hasText: 'Unknown source "nowhere"' }).waitFor();
    check((await cond.locator(".field-error").count()) === 0, "the fixed value is no longer marked");
    await form.getByLabel("Source 1", { exact: true }).fill("api");
    await form.getByRole("button", { name: "Create rule" }).click();
    await page.getByText("level ≥ 400 · sources api · 1 condition", { exact: true }).waitFor();
    const stored = await t.api("GET", "/v1/projects/shop/rules/slow%20checkout", undefined, tid);
    check(JSON.stringify(stored.body.conditions) === '[{"key":"latency_ms","op":"gte","value":250}]', `stored: ${JSON.stringify(stored.body)}`);
    check(stored.body.investigate === true, "the investigate mark is kept");
  });

  const NIGHTLY = "nightly backup ran";
  await step("a source-silence rule previews its next runs and names a refused zone", async () => {
    await page.getByRole("button", { name: "New rule" }).click();
    await form.waitFor();
    await form.getByLabel("Rule name").fill(NIGHTLY);
    await form.getByLabel("A source going quiet").check();
    await form.getByRole("button", { name: "Add watched source" }).click();
    await form.getByLabel("Watched source 1", { exact: true }).fill("backup");
    await form.getByLabel("A scheduled run is missed").check();
    await form.getByLabel("Schedule (cron)").fill("0 3 * *");
    await form.getByText("Not a schedule yet: has 4 fields, want 5 (minute hour day-of-month month day-of-week).").waitFor();
    await form.getByLabel("Schedule (cron)").fill("0 3 * * *");
    await form.getByLabel("Time zone").fill("Europe/Berlin");
    await form.getByLabel("Grace minutes").fill("30");
    const runs = form.getByRole("region", { name: "Next runs" }).locator("time");
    await runs.first().waitFor();
    const stamps = await runs.evaluateAll((els) => els.map((e) => e.getAttribute("datetime")));
    check(stamps.length > 1, "more than one run shown");
    let before = Date.now();
    for (const iso of stamps) {
      const wall = wallIn("Europe/Berlin", iso);
      check(wall.endsWith(" 03:00"), `a run at 03:00 in Berlin: ${iso} reads ${wall}`);
      const at = Date.parse(iso);
      check(at > before && at - before <= 25 * 3600 * 1000, `runs a day apart in order: ${stamps.join(", ")}`);
      before = at;
    }
    await shot("rule-cron-preview");
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("rule-cron-preview-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    // A zone typed in another spelling, or by its city, becomes the zone's
    // name on leaving the field; a name that is no zone is refused beside it.
    await form.getByLabel("Time zone").fill("europe/berlin");
    await form.getByLabel("Grace minutes").focus();
    await until("the zone's own spelling", async () => (await form.getByLabel("Time zone").inputValue()) === "Europe/Berlin");
    await form.getByLabel("Time zone").fill("Mars/Olympus_Mons");
    await form.getByRole("button", { name: "Create rule" }).click();
    await form.locator(".field.invalid", { has: page.getByLabel("Time zone") }).getByText("Pick a zone from the list").waitFor();
    check((await form.getByLabel("Time zone").inputValue()) === "Mars/Olympus_Mons", "what was typed stays");
    await form.getByLabel("Time zone").fill("Berlin");
    await form.getByLabel("Grace minutes").focus();
    await until("the city's zone", async () => (await form.getByLabel("Time zone").inputValue()) === "Europe/Berlin");
    await form.getByRole("button", { name: "Create rule" }).click();
    await page.getByText("Silence of backup: a run of “0 3 * * *” (Europe/Berlin) missed by 30 min").waitFor();
  });

  await step("mute for a while, a refused end, unmute", async () => {
    await page.getByRole("button", { name: `Mute ${NIGHTLY}` }).click();
    const mute = page.getByRole("form", { name: `Mute rule ${NIGHTLY}` });
    await mute.getByLabel("Until a time").check();
    await mute.getByLabel("Mute until").fill("2020-01-01T09:00");
    await mute.getByRole("button", { name: "Mute" }).click();
    await mute.locator(".field.invalid").getByText("Choose an end in the future, at most 90 days from now.").waitFor();
    await mute.getByLabel("For a while").check();
    await mute.getByLabel("Mute for").selectOption({ label: "4 hours" });
    await mute.getByRole("button", { name: "Mute" }).click();
    const row = page.locator("tr", { has: page.getByRole("link", { name: NIGHTLY, exact: true }) });
    await row.getByText("muted, ends in 4 h").waitFor();
    const mutes = await t.api("GET", "/v1/projects/shop/mutes", undefined, tid);
    check(mutes.body.mutes.some((m) => m.rule === NIGHTLY), "the daemon holds the mute");
    await shot("rule-muted");
    await row.getByRole("button", { name: `Unmute ${NIGHTLY}` }).click();
    await row.getByText("active").waitFor();
    const after = await t.api("GET", "/v1/projects/shop/mutes", undefined, tid);
    check(!after.body.mutes.some((m) => m.rule === NIGHTLY), "the mute is gone");
  });

  await step("delete after a confirmation", async () => {
    await page.getByRole("button", { name: `Delete ${NIGHTLY}` }).click();
    const confirm = page.getByRole("form", { name: `Delete rule ${NIGHTLY}` });
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    const still = await t.api("GET", `/v1/projects/shop/rules/${encodeURIComponent(NIGHTLY)}`, undefined, tid);
    check(still.status === 200, "a cancelled delete leaves the rule");
    await page.getByRole("button", { name: `Delete ${NIGHTLY}` }).click();
    await confirm.getByRole("button", { name: "Delete for good" }).click();
    await page.getByRole("link", { name: NIGHTLY, exact: true }).waitFor({ state: "detached" });
    const gone = await t.api("GET", `/v1/projects/shop/rules/${encodeURIComponent(NIGHTLY)}`, undefined, tid);
    check(gone.status === 404, `deleted: ${gone.status}`);
  });

  await step("a viewer sees the rules and no button that changes them", async () => {
    await t.joinByInvite(tid, { email: VIEWER, password: PASSWORD, role: "viewer" });
    await t.open(tid, "rules?project=shop");
    await heading("Rules").waitFor();
    await page.getByText(HOSTILE, { exact: true }).waitFor();
    for (const name of ["New rule", `Edit ${HOSTILE}`, `Mute ${HOSTILE}`, `Delete ${HOSTILE}`]) {
      check((await page.getByRole("button", { name }).count()) === 0, `no "${name}" button for a viewer`);
    }
    check((await page.getByRole("link", { name: HOSTILE }).count()) === 0, "the name is no link to an editor");
    await page.goto(`${origin}/teams/${tid}/rules?project=shop&new=1`);
    await heading("Rules").waitFor();
    await page.getByText(HOSTILE, { exact: true }).waitFor();
    check((await page.getByRole("form", { name: "New rule" }).count()) === 0, "no rule form by address");
    await shot("rules-viewer");
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("rules-viewer-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step("no broken policy, no script error, nothing from elsewhere", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
