// Box pairing in the browser: the relay starts unconfigured with every
// project listed; an owner sets it (a malformed secret is refused beside
// its field, the secret is not shown again) and each project then delivers
// through it; a seat code is shown once with its join code, as text and as
// a QR code that reads back to that text.
//
//   node flows/pairing.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal } from "../harness.mjs";
import { readQrSvg } from "../qr_read.mjs";

const t = await startPortal({ name: "pairing" });
const { page, step, shot, heading, nav } = t;
const SECRET = "0123456789abcdef0123456789abcdef";

try {
  let tid = "";
  await step("a team with two projects meets an unconfigured relay", async () => {
    tid = await t.signUpWithTeam({ email: "pair@example.com", password: "pair-pass-1", team: "Pair Co" });
    for (const name of ["web", "jobs"]) {
      const res = await t.api("POST", "/v1/projects", { name }, tid);
      check(res.status === 201, `project ${name}: ${res.status}`);
    }
    await nav.getByRole("link", { name: "Box pairing" }).click();
    await heading("Box pairing").waitFor();
    await page.getByText("not configured").waitFor();
    await page.locator("tbody tr").filter({ hasText: "jobs" }).getByText("no relay").waitFor();
  });

  const form = page.getByRole("form", { name: "Relay settings" });
  await step("a malformed secret is refused beside its field", async () => {
    await form.getByLabel("Relay URL").fill("https://relay.example.com/t/abc");
    await form.getByLabel("Relay secret").fill("not-hex");
    await form.getByRole("button", { name: "Save relay" }).click();
    await form.locator(".field.invalid").filter({ has: page.getByLabel("Relay secret") }).locator(".field-error").waitFor();
    check((await form.getByLabel("Relay URL").inputValue()) === "https://relay.example.com/t/abc", "the URL survives the refusal");
  });

  await step("the relay is set and every project delivers through it", async () => {
    await form.getByLabel("Relay secret").fill(SECRET);
    await form.getByLabel("Hosted team ID (optional)").fill("00ff00ff00ff00ff");
    await form.getByLabel("This box's public URL (optional)").fill("https://box.example.com");
    await form.getByRole("button", { name: "Save relay" }).click();
    await page.getByText("relaying").waitFor();
    await page.locator("tbody tr").filter({ hasText: "jobs" }).getByText("yes").waitFor();
    check((await form.getByLabel("Relay secret").inputValue()) === "", "the secret is not kept in the form");
    check(!(await page.content()).includes(SECRET), "the secret is not on the page");
  });

  await step("a seat code is shown once with its join code", async () => {
    const seat = page.getByRole("form", { name: "Create seat code" });
    await seat.getByLabel("Role").selectOption("member");
    await seat.getByRole("button", { name: "Create seat code" }).click();
    await page.getByText("You will not see this again").waitFor();
    const code = await page.locator(".shown-once code[data-secret]").textContent();
    check(/^[0-9a-f]{48}$/.test(code ?? ""), `a seat code: ${code}`);
    const join = await page.locator(".join-code pre").textContent();
    check(/^vnj_[A-Za-z0-9_-]+$/.test(join ?? ""), `a join code: ${join}`);
    const qr = page.getByRole("img", { name: "QR code of the join code" });
    await qr.waitFor();
    const [viewBox, d, ground, ink] = await Promise.all([
      qr.getAttribute("viewBox"),
      qr.locator("path").getAttribute("d"),
      qr.locator("rect").getAttribute("fill"),
      qr.locator("path").getAttribute("fill"),
    ]);
    check(ground === "#ffffff" && ink === "#000000", `black on white, whatever the theme: ${ink} on ${ground}`);
    check(readQrSvg(viewBox, d).text === join, "the QR code reads back to the join code");
    await shot("pairing-seat-code");
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("form", { name: "Create seat code" }).waitFor();
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
