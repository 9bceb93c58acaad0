// On-call in the browser: the owner builds a schedule whose one layer
// rotates the owner and a responder, sees who is on call now as the API
// says and the two weeks drawn to match, takes an override for the
// responder, and meets a refused edit with the error beside its field; the
// responder then sees only an override for themselves, and no editor.
//
//   node oncall.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const OWNER = "olive@example.com";
const RESPONDER = "rudi@example.com";
const PASSWORD = "oncall-pass-1";
// Markup in a name must come back as text.
const NAME = 'Primary <img src=x onerror="window.__pwned=1">';

const t = await startPortal({ name: "oncall" });
const { origin, page, step, shot, heading } = t;

const signOut = t.signOut;
const signIn = (email) => t.signIn(email, PASSWORD);

// The hour before now, as the rotation start typed in UTC.
const startHour = Math.floor(Date.now() / 3600000) * 3600 - 3600;
const startText = new Date(startHour * 1000).toISOString().slice(0, 16);

try {
  let tid = "";
  let owner = "";
  let responder = "";
  let sid = "";

  await step("owner signs up with a project and invites a responder", async () => {
    tid = await t.signUpWithTeam({ email: OWNER, password: PASSWORD, team: "Night Watch" });
    const me = await t.api("GET", "/v1/web/session");
    owner = me.body.account.id;
    const p = await t.api("POST", "/v1/projects", { name: "web" }, tid);
    check(p.status === 201, `project: ${p.status} ${JSON.stringify(p.body)}`);
  });

  await step("the responder joins", async () => {
    responder = await t.joinByInvite(tid, { email: RESPONDER, password: PASSWORD, role: "responder" });
    await signOut();
  });

  await step("owner creates a schedule rotating the owner and the responder", async () => {
    await signIn(OWNER);
    await t.open(tid, "oncall");
    await heading("On-call").waitFor();
    await page.getByText("No on-call schedules in web yet").waitFor();
    await page.getByRole("link", { name: "New schedule" }).click();
    const form = page.getByRole("form", { name: "Schedule" });
    await form.waitFor();
    await form.getByLabel("Name", { exact: true }).fill(NAME);
    await form.getByLabel("Time zone").fill("UTC");
    const layer = form.getByRole("group", { name: "Layer 1" });
    // The owner is in the rotation already; add the responder after them.
    await layer.getByText(`${OWNER} (you)`).waitFor();
    await layer.getByLabel("Add to layer 1").selectOption({ label: RESPONDER });
    await layer.getByRole("button", { name: "Add", exact: true }).click();
    await layer.getByRole("listitem").filter({ hasText: RESPONDER }).waitFor();
    await layer.getByLabel("Rotation starts").fill(startText);
    await layer.getByLabel("Shift length").fill("1");
    await layer.getByLabel("Unit").selectOption("days");
    await shot("oncall-editor");
    await form.getByRole("button", { name: "Create schedule" }).click();
    await page.getByRole("region", { name: "Next two weeks" }).waitFor();
    sid = decodeURIComponent(page.url().match(/\/oncall\/([^/?]+)/)?.[1] ?? "");
    check(sid !== "", `schedule address: ${page.url()}`);
    const stored = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}`, undefined, tid);
    check(stored.body.name === NAME, `stored name: ${stored.body.name}`);
    check(stored.body.layers[0].rotation_start === startHour, `rotation start ${stored.body.layers[0].rotation_start} != ${startHour}`);
    check(JSON.stringify(stored.body.layers[0].participants) === JSON.stringify([owner, responder]), "rotation order");
    check(stored.body.layers[0].shift_minutes === 1440, "a day's shift");
  });

  await step("markup in the name stays text", async () => {
    await page.getByRole("heading", { level: 2, name: NAME, exact: true }).waitFor();
    check((await page.locator("img[src=x]").count()) === 0, "no image element from the name");
    check(!(await page.evaluate(() => window.__pwned === 1)), "no script ran");
  });

  // Whose bar covers the instant, read from the picture.
  const barAt = async (at) =>
    await page.locator(".tl-bar").evaluateAll(
      (bars, at) =>
        bars
          .filter((b) => Number(b.dataset.start) <= at && at < Number(b.dataset.end))
          .map((b) => ({ who: b.closest("[data-person]").dataset.person, via: b.dataset.via })),
      at,
    );

  await step("who is on call now matches the API and the picture", async () => {
    const now = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}/current`, undefined, tid);
    check(now.body.on_call === true && now.body.account_id === owner, `API says ${JSON.stringify(now.body)}`);
    const shown = page.locator("[data-oncall-now]");
    await until("the answer on the page", async () => (await shown.getAttribute("data-oncall-now")) === owner);
    await shown.getByText(`${OWNER} (you)`).waitFor();
    await shown.getByText("through layer 1").waitFor();
    // The picture draws its rows once the schedule's people have loaded,
    // which may come after the answer above.
    const at = Math.floor(Date.now() / 1000);
    await until("the picture's bar at now", async () => (await barAt(at)).length > 0);
    const bars = await barAt(at);
    check(bars.length === 1 && bars[0].who === owner && bars[0].via === "layer 1", `bar at now: ${JSON.stringify(bars)}`);
    // The hand-over a day after the rotation started, then back again.
    const next = await barAt(startHour + 86400);
    check(next.length === 1 && next[0].who === responder, `bar after the hand-over: ${JSON.stringify(next)}`);
    const after = await barAt(startHour + 2 * 86400 + 60);
    check(after.length === 1 && after[0].who === owner, `bar two shifts on: ${JSON.stringify(after)}`);
    const ownerBar = page.locator(`[data-person="${owner}"] .tl-bar`).first();
    check((await ownerBar.getAttribute("data-end")) === String(startHour + 86400), "the owner's shift ends a day after the start");
    await shot("oncall-schedule");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("oncall-schedule-dark");
    await page.emulateMedia({ colorScheme: "light" });
    t.clean();
  });

  await step("the list of schedules says who is on call now", async () => {
    await page.getByRole("link", { name: "All schedules" }).click();
    const row = page.getByRole("row").filter({ has: page.getByRole("link", { name: NAME }) });
    await until("the list's answer", async () => (await row.locator("[data-oncall-now]").getAttribute("data-oncall-now")) === owner);
    await row.getByRole("cell", { name: "UTC", exact: true }).waitFor();
    await shot("oncall-list");
    await row.getByRole("link", { name: NAME }).click();
    await page.getByRole("region", { name: "Next two weeks" }).waitFor();
  });

  await step("an override for the responder takes over now", async () => {
    const form = page.getByRole("form", { name: "New override" });
    await form.getByLabel("Who is on call").selectOption({ label: RESPONDER });
    await form.getByRole("button", { name: "Save override" }).click();
    await page.getByText("Override saved.").waitFor();
    const row = page.getByRole("region", { name: "Overrides" }).getByRole("row").filter({ hasText: RESPONDER });
    await row.waitFor();
    const now = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}/current`, undefined, tid);
    check(now.body.account_id === responder && now.body.via === "override", `API says ${JSON.stringify(now.body)}`);
    const shown = page.locator("[data-oncall-now]");
    await until("the override on the page", async () => (await shown.getAttribute("data-oncall-now")) === responder);
    await shown.getByText("by override").waitFor();
    const during = Math.floor(Date.now() / 1000) + 60;
    await until("the override's bar in the picture", async () => (await barAt(during)).some((b) => b.via === "override"));
    const bars = await barAt(during);
    check(bars.length === 1 && bars[0].who === responder && bars[0].via === "override", `bar during the override: ${JSON.stringify(bars)}`);
    await shot("oncall-override");
  });

  await step("a refused edit shows its error beside the field and keeps the input", async () => {
    await page.getByRole("button", { name: "Edit layers and rotations" }).click();
    const form = page.getByRole("form", { name: "Schedule" });
    const layer = form.getByRole("group", { name: "Layer 1" });
    await layer.getByLabel("Shift length").fill("0");
    await form.getByRole("button", { name: "Save schedule" }).click();
    const field = layer.locator(".field.invalid").filter({ has: page.getByLabel("Shift length") });
    // The daemon's sentence names its key and minutes; the form, its own
    // label and a length in days.
    await field.getByText("A shift lasts at least 1 minute and at most 3650 days").waitFor();
    check((await layer.getByLabel("Shift length").inputValue()) === "0", "the typed length survives");
    check((await form.getByLabel("Name", { exact: true }).inputValue()) === NAME, "the name survives");
    await shot("oncall-field-error");
  });

  await step("a second layer covers business hours on weekdays", async () => {
    const form = page.getByRole("form", { name: "Schedule" });
    await form.getByRole("group", { name: "Layer 1" }).getByLabel("Shift length").fill("1");
    await form.getByRole("button", { name: "Add a layer" }).click();
    const upper = form.getByRole("group", { name: "Layer 2" });
    await upper.getByLabel("Layer name").fill("business hours");
    await upper.getByLabel("Add to layer 2").selectOption({ label: RESPONDER });
    await upper.getByRole("button", { name: "Add", exact: true }).click();
    await upper.getByLabel("Only during a daily window").check();
    await upper.getByLabel("Window opens").fill("09:00");
    await upper.getByLabel("Window closes").fill("17:00");
    await shot("oncall-two-layers");
    await form.getByRole("button", { name: "Save schedule" }).click();
    await page.getByRole("button", { name: "Edit layers and rotations" }).waitFor();
    const stored = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}`, undefined, tid);
    const l2 = stored.body.layers[1];
    check(l2.name === "business hours" && JSON.stringify(l2.participants) === JSON.stringify([responder]), `layer 2: ${JSON.stringify(l2)}`);
    check(JSON.stringify(l2.restriction) === JSON.stringify({ start_minute: 540, end_minute: 1020, days: [1, 2, 3, 4, 5] }), `window: ${JSON.stringify(l2.restriction)}`);
    check(stored.body.layers[0].shift_minutes === 1440, "layer 1 kept its day");
    // A weekday noon (UTC, the schedule's zone) past the upper layer's start
    // and the override: the upper layer answers; that evening the rotation.
    let noon = (Math.floor(Date.now() / 86400000) + 1) * 86400 + 12 * 3600;
    while ([0, 6].includes(new Date(noon * 1000).getUTCDay()) || noon < l2.rotation_start) noon += 86400;
    await until("the picture with two layers", async () => (await barAt(noon)).some((b) => b.via === "business hours"));
    const atNoon = await barAt(noon);
    check(atNoon.length === 1 && atNoon[0].who === responder, `noon: ${JSON.stringify(atNoon)}`);
    const evening = noon + 9 * 3600;
    const shift = Math.floor((evening - startHour) / 86400);
    const atEvening = await barAt(evening);
    check(atEvening.length === 1 && atEvening[0].via === "layer 1" && atEvening[0].who === (shift % 2 === 0 ? owner : responder), `evening: ${JSON.stringify(atEvening)}`);
    let saturday = noon;
    while (new Date(saturday * 1000).getUTCDay() !== 6) saturday += 86400;
    const atSaturday = await barAt(saturday);
    check(atSaturday.length === 1 && atSaturday[0].via === "layer 1", `saturday noon: ${JSON.stringify(atSaturday)}`);
    await shot("oncall-business-hours");
  });

  await step("owner takes a later override for themselves through the API", async () => {
    const start = Math.floor(Date.now() / 1000) + 5 * 86400;
    const res = await t.api("POST", `/v1/projects/web/oncall/schedules/${sid}/overrides`, { account_id: owner, starts_at: start, ends_at: start + 3600 }, tid);
    check(res.status === 201, `override: ${res.status}`);
    await signOut();
  });

  await step("the responder may only take an override for themselves", async () => {
    await signIn(RESPONDER);
    await t.open(tid, "oncall");
    await heading("On-call").waitFor();
    await page.getByRole("link", { name: NAME }).first().waitFor();
    check((await page.getByRole("link", { name: "New schedule" }).count()) === 0, "no new schedule for a responder");
    await page.getByRole("link", { name: NAME }).first().click();
    await page.getByRole("heading", { name: "Take an override for yourself" }).waitFor();
    const form = page.getByRole("form", { name: "New override" });
    check((await form.getByLabel("Who is on call").count()) === 0, "no choice of person");
    await form.getByText(`${RESPONDER} (you)`).waitFor();
    check((await page.getByRole("button", { name: "Edit layers and rotations" }).count()) === 0, "no editor");
    check((await page.getByRole("button", { name: "Delete schedule…" }).count()) === 0, "no delete");
    const list = page.getByRole("region", { name: "Overrides" });
    const mine = list.getByRole("row").filter({ hasText: `${RESPONDER} (you)` });
    await list.getByRole("button", { name: `Remove the override for ${RESPONDER} (you)`, exact: false }).first().waitFor();
    await list.getByRole("cell", { name: OWNER, exact: true }).first().waitFor();
    check((await list.getByRole("button", { name: `Remove the override for ${OWNER}`, exact: false }).count()) === 0, "no removing the owner's override");
    const later = Math.floor(Date.now() / 1000) + 3 * 86400;
    const local = (s) => {
      const d = new Date(s * 1000);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    };
    await form.getByLabel("From").fill(local(later));
    await form.getByLabel("Until").fill(local(later + 7200));
    await form.getByRole("button", { name: "Take it myself" }).click();
    await page.getByText("Override saved.").waitFor();
    const want = Math.floor(later / 60) * 60;
    const listed = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}/overrides`, undefined, tid);
    check(listed.body.overrides.some((o) => o.account_id === responder && o.starts_at === want && o.ends_at === want + 7200), "the override as typed");
    const shownStart = await page.evaluate((s) => new Date(s * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), want);
    await mine.filter({ hasText: shownStart }).waitFor();
    await shot("oncall-responder");
    await page.setViewportSize({ width: 390, height: 800 });
    await shot("oncall-phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    await mine.filter({ hasText: shownStart }).getByRole("button", { name: /^Remove/ }).click();
    await mine.filter({ hasText: shownStart }).waitFor({ state: "detached" });
    const left = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}/overrides`, undefined, tid);
    check(!left.body.overrides.some((o) => o.starts_at === want), "the removed override is gone");
    check(left.body.overrides.some((o) => o.account_id === owner), "the owner's override stays");
    t.clean();
    await signOut();
  });

  await step("owner deletes the schedule after confirming", async () => {
    await signIn(OWNER);
    await page.goto(`${origin}/teams/${tid}/oncall/${sid}?project=web`);
    // A rule that pages the schedule holds it until the rule lets go.
    const rule = await t.api("POST", "/v1/projects/web/rules", { name: "pager", match: { min_level: 400 }, escalations: [{ after_minutes: 5, schedules: [NAME] }] }, tid);
    check(rule.status === 201, `rule: ${rule.status} ${JSON.stringify(rule.body)}`);
    await page.getByRole("button", { name: "Delete schedule…" }).click();
    const stillThere = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}`, undefined, tid);
    check(stillThere.status === 200, "nothing deleted before confirming");
    await page.getByRole("button", { name: "Delete it" }).click();
    await page.getByRole("alert").filter({ hasText: "Rules page this schedule: pager." }).waitFor();
    const dropped = await t.api("DELETE", "/v1/projects/web/rules/pager", undefined, tid);
    check(dropped.status === 200, `rule delete: ${dropped.status}`);
    await page.getByRole("button", { name: "Delete it" }).click();
    await page.getByText("No on-call schedules in web yet").waitFor();
    const gone = await t.api("GET", `/v1/projects/web/oncall/schedules/${sid}`, undefined, tid);
    check(gone.status === 404, `after the delete: ${gone.status}`);
    t.clean();
  });
} catch {
  t.failed = true;
}
await t.finish();
