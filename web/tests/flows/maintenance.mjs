// Maintenance windows in the browser: the owner plans a weekly window and
// sees its occurrences in the preview as they type and in the list, meets a
// refusal with the error beside its field, edits the window, and deletes it
// after confirming; a viewer sees the window but nothing to change it with.
//
//   node maintenance.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal, until } from "../harness.mjs";

const OWNER = "mia@example.com";
const VIEWER = "vic@example.com";
const PASSWORD = "maint-pass-1";
const NAME = "DB <b>upgrade</b> & <script>window.__pwned=1</script>";
const ZONE = "Europe/Berlin";

const t = await startPortal({ name: "maintenance" });
const { origin, page, step, shot, heading } = t;

const signOut = t.signOut;
const signIn = (email) => t.signIn(email, PASSWORD);

// Weekday and clock of an instant in Berlin.
const berlin = new Intl.DateTimeFormat("en-GB", { timeZone: ZONE, weekday: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const readIn = (s) => berlin.format(new Date(s * 1000));

// Tomorrow at 02:00 on the wall clock, as typed.
const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
const FIRST = `${tomorrow}T02:00`;

// The starts an occurrence list shows, in order.
const startsIn = async (locator) =>
  (await locator.locator("time[data-start]").evaluateAll((ts) => ts.map((x) => Number(x.dataset.start))));

try {
  let tid = "";
  let wid = "";

  await step("owner signs up with a project and invites a viewer", async () => {
    tid = await t.signUpWithTeam({ email: OWNER, password: PASSWORD, team: "Change Board" });
    const p = await t.api("POST", "/v1/projects", { name: "web" }, tid);
    check(p.status === 201, `project: ${p.status}`);
    await t.joinByInvite(tid, { email: VIEWER, password: PASSWORD, role: "viewer" });
    await signOut();
    await signIn(OWNER);
  });

  const form = page.getByRole("form", { name: "Maintenance window" });
  const preview = page.getByRole("region", { name: "Preview" });
  // Submits the form once the preview has answered for what it holds (its
  // answer reflows the page, and a click meanwhile could land beside the
  // button), and returns when the daemon has answered the save, so what
  // follows reads that answer and not the one before it.
  const submit = async (name) => {
    await page.locator('section[aria-label="Preview"][aria-busy="false"]').waitFor();
    const saved = page.waitForResponse(
      (r) => ["POST", "PUT"].includes(r.request().method()) && r.url().includes("/maintenance-windows") && !r.url().includes("/preview"),
    );
    await page.getByRole("form", { name: "Maintenance window" }).getByRole("button", { name }).click();
    await saved;
  };

  await step("a weekly window's occurrences show in the preview as it is typed", async () => {
    await t.open(tid, "maintenance");
    await heading("Maintenance").waitFor();
    await page.getByText("No maintenance planned in web").waitFor();
    await page.getByRole("link", { name: "Plan maintenance" }).click();
    await form.waitFor();
    await form.getByLabel("Name").fill(NAME);
    await form.getByLabel("Time zone").fill(ZONE);
    await form.getByLabel("Repeating").check();
    await form.getByLabel("First start").fill(FIRST);
    await form.getByLabel("Each lasts").fill("2");
    await form.getByLabel("Unit").selectOption("hours");
    await form.getByLabel("Repeats").selectOption("weekly");
    await form.getByLabel("Sat").check();
    const body = {
      name: "x",
      timezone: ZONE,
      starts_at: FIRST,
      duration_minutes: 120,
      rrule: "FREQ=WEEKLY;BYDAY=SA",
      scope: { project: true },
    };
    const want = await t.api("POST", "/v1/projects/web/maintenance-windows/preview?count=5", body, tid);
    check(want.status === 200 && want.body.occurrences.length > 0, `API preview: ${JSON.stringify(want.body)}`);
    const wantStarts = want.body.occurrences.map((o) => o.start);
    await until("the preview of the typed window", async () => JSON.stringify(await startsIn(preview)) === JSON.stringify(wantStarts));
    for (const s of wantStarts) check(readIn(s) === "Sat 02:00", `occurrence at ${readIn(s)}`);
    await shot("maintenance-editor");
  });

  let skipped = "";
  let skippedStart = 0;
  await step("skipping an occurrence from the preview", async () => {
    const second = preview.getByRole("listitem").nth(1);
    skippedStart = Number(await second.locator("time").getAttribute("data-start"));
    await second.getByRole("button", { name: "Skip" }).click();
    skipped = await form.getByLabel("Skip these occurrences").inputValue();
    const local = new Intl.DateTimeFormat("sv-SE", { timeZone: ZONE, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
    check(skipped === local.format(new Date(skippedStart * 1000)).replace(" ", "T"), `skipped ${skipped}`);
    await until("the preview without it", async () => {
      const starts = await startsIn(preview);
      return starts.length > 0 && !starts.includes(skippedStart);
    });
  });

  await step("a refused field shows its error beside it and keeps the input", async () => {
    await form.getByLabel("Each lasts").fill("0");
    await submit("Plan window");
    const field = form.locator(".field.invalid").filter({ has: page.getByLabel("Each lasts") });
    await field.getByText("is required for a recurring window").waitFor();
    check((await form.getByLabel("Name").inputValue()) === NAME, "the name survives");
    check((await form.getByLabel("First start").inputValue()) === FIRST, "the start survives");
    await shot("maintenance-field-error");
    await form.getByLabel("Each lasts").fill("2");
    await until("the preview back", async () => (await startsIn(preview)).length > 0);
  });

  await step("the planned window lists its next occurrences", async () => {
    await submit("Plan window");
    await page.getByRole("region", { name: "Windows" }).waitFor();
    const listed = await t.api("GET", "/v1/projects/web/maintenance-windows", undefined, tid);
    const made = listed.body.windows.find((w) => w.name === NAME);
    check(made !== undefined && made.rrule === "FREQ=WEEKLY;BYDAY=SA" && made.timezone === ZONE && made.starts_at === FIRST, `stored as typed: ${JSON.stringify(listed.body)}`);
    check(JSON.stringify(made.exdates) === JSON.stringify([skipped]), `skipped: ${JSON.stringify(made.exdates)}`);
    wid = made.id;
    const occ = await t.api("GET", `/v1/projects/web/maintenance-windows/${wid}/occurrences?count=3`, undefined, tid);
    const row = page.locator(`tr[data-window="${wid}"]`);
    await row.getByRole("link", { name: NAME }).waitFor();
    check((await page.locator("b, script:not([src])").count()) === 0, "markup in the name stays text");
    check(!(await page.evaluate(() => window.__pwned === 1)), "no script ran");
    await until("the row's occurrences", async () => JSON.stringify(await startsIn(row)) === JSON.stringify(occ.body.occurrences.map((o) => o.start)));
    await row.getByText("scheduled").waitFor();
    await shot("maintenance-list");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("maintenance-list-dark");
    await page.emulateMedia({ colorScheme: "light" });
    t.clean();
  });

  await step("edit the window's length", async () => {
    await page.locator(`tr[data-window="${wid}"]`).getByRole("link", { name: "Edit" }).click();
    const edit = page.getByRole("form", { name: "Maintenance window" });
    await edit.waitFor();
    check((await edit.getByLabel("Repeats").inputValue()) === "weekly", "the rule reads back as weekly");
    check(await edit.getByLabel("Sat").isChecked(), "Saturday stays chosen");
    await edit.getByLabel("Each lasts").fill("3");
    await submit("Save window");
    await page.getByText("Window saved.").waitFor();
    const got = await t.api("GET", `/v1/projects/web/maintenance-windows/${wid}`, undefined, tid);
    check(got.body.duration_minutes === 180, `duration after the edit: ${got.body.duration_minutes}`);
    const next = page.getByRole("list", { name: "Next occurrences" });
    await until("three-hour occurrences", async () => {
      const first = (await startsIn(next))[0];
      return first === got.body.next_occurrences[0]?.start || first === got.body.current?.start;
    });
    await shot("maintenance-window");
    await signOut();
  });

  await step("a viewer sees the window and nothing to change it", async () => {
    await signIn(VIEWER);
    await t.open(tid, "maintenance");
    const row = page.locator(`tr[data-window="${wid}"]`);
    await row.getByRole("link", { name: NAME }).waitFor();
    // The row's occurrences arrive after it and widen its cells: a click
    // before them could land where the link was.
    await row.locator("time[data-start]").first().waitFor();
    check((await page.getByRole("link", { name: "Plan maintenance" }).count()) === 0, "no planning for a viewer");
    check((await row.getByRole("link", { name: "Edit" }).count()) === 0, "no edit link for a viewer");
    await row.getByRole("link", { name: "Open" }).click();
    await page.getByRole("list", { name: "Next occurrences" }).waitFor();
    check((await page.getByRole("form", { name: "Maintenance window" }).count()) === 0, "no editor for a viewer");
    check((await page.getByRole("button", { name: "Delete window…" }).count()) === 0, "no delete for a viewer");
    await shot("maintenance-viewer");
    await signOut();
  });

  await step("delete the window after confirming", async () => {
    await signIn(OWNER);
    await page.goto(`${origin}/teams/${tid}/maintenance/${wid}?project=web`);
    // The window's occurrences and the editor's preview come in after the
    // page and push the delete button down; clicking before they are in
    // could hit the place it left.
    await page.getByRole("list", { name: "Next occurrences" }).waitFor();
    await preview.locator("time[data-start]").first().waitFor();
    await page.getByRole("button", { name: "Delete window…" }).click();
    await page.getByText("Delete DB").waitFor();
    let stored = await t.api("GET", "/v1/projects/web/maintenance-windows", undefined, tid);
    check(stored.body.windows.some((w) => w.id === wid), "nothing deleted before confirming");
    await page.getByRole("button", { name: "Delete it" }).click();
    await page.getByText("No maintenance planned in web").waitFor();
    stored = await t.api("GET", "/v1/projects/web/maintenance-windows", undefined, tid);
    check(!stored.body.windows.some((w) => w.id === wid), "the window is gone");
    t.clean();
  });

  await step("a one-off window: its end and its scope are checked beside their fields", async () => {
    await page.getByRole("link", { name: "Plan maintenance" }).click();
    await form.getByLabel("Name").fill("Switch swap");
    await form.getByLabel("Time zone").fill("UTC");
    await form.getByLabel("Once").check();
    await form.getByLabel("Starts").fill(`${tomorrow}T22:00`);
    await form.getByLabel("Ends").fill(`${tomorrow}T21:00`);
    const endMarked = () => form.locator(".field.invalid").filter({ has: page.getByLabel("Ends") });
    // The preview marks the end it was given...
    await endMarked().getByText("Must be after the start").waitFor();
    // ...and its answer no longer counts once the end is corrected, before
    // the preview of the new end is in.
    await form.getByLabel("Ends").fill(`${tomorrow}T23:30`);
    check((await endMarked().count()) === 0, "the corrected end is not marked by the old preview");
    await form.getByLabel("Ends").fill(`${tomorrow}T21:00`);
    await form.getByLabel("Only some checks, sources or rules").check();
    await form.getByLabel("Rules", { exact: true }).fill("no-such-rule");
    await submit("Plan window");
    await endMarked().getByText("Must be after the start").waitFor();
    await form.getByLabel("Ends").fill(`${tomorrow}T23:30`);
    await submit("Plan window");
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Rules", { exact: true }) }).getByText('no-such-rule: No rule named "no-such-rule" in this project').waitFor();
    check((await endMarked().count()) === 0, "the fixed end is no longer marked");
    await shot("maintenance-scope-error");
    await form.getByLabel("The whole project").check();
    await submit("Plan window");
    await page.getByRole("region", { name: "Windows" }).getByRole("link", { name: "Switch swap" }).waitFor();
    const listed = await t.api("GET", "/v1/projects/web/maintenance-windows", undefined, tid);
    const made = listed.body.windows.find((w) => w.name === "Switch swap");
    check(made !== undefined && made.ends_at === `${tomorrow}T23:30` && made.scope.project === true && made.rrule === undefined, `one-off: ${JSON.stringify(made)}`);
    const row = page.locator(`tr[data-window="${made.id}"]`);
    await row.getByText(`${tomorrow} 22:00 to ${tomorrow} 23:30 (UTC)`).waitFor();
    check(JSON.stringify(await startsIn(row)) === JSON.stringify([Date.parse(`${tomorrow}T22:00:00Z`) / 1000]), "its one occurrence");
  });
} catch {
  t.failed = true;
}
await t.finish();
