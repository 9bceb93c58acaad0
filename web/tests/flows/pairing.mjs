// Box pairing in the browser: the relay starts unconfigured with every
// project listed; an owner sets it (a malformed secret is refused beside
// its field, the secret is not shown again) and each project then delivers
// through it; a seat code is shown once with its join code, as text and as
// a QR code that reads back to that text.
//
//   node flows/pairing.mjs --daemon <vigilnest binary> --out <dir>
import { check, startPortal } from "../harness.mjs";
import { readQr } from "../qr_read.mjs";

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
    // The symbol as drawn: the quiet zone around it, then one rectangle
    // per run of dark modules.
    const qr = page.getByRole("img", { name: "QR code of the join code" });
    await qr.waitFor();
    const [viewBox, d] = await Promise.all([qr.getAttribute("viewBox"), qr.locator("path").getAttribute("d")]);
    const side = Number((viewBox ?? "").split(" ")[2]);
    const size = side - 8;
    const modules = new Uint8Array(size * size);
    for (const [, x, y, w] of (d ?? "").matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
      for (let k = 0; k < Number(w); k++) modules[(Number(y) - 4) * size + Number(x) - 4 + k] = 1;
    }
    check(readQr(size, modules).text === join, "the QR code reads back to the join code");
    await shot("pairing-seat-code");
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("form", { name: "Create seat code" }).waitFor();
  });

  await step("the page broke no policy", async () => t.clean());
} catch {
  t.failed = true;
}
await t.finish();
