// A save whose answer is lost on the way back: the read after it, or the next one, tells whether
// the host applied it, and the page says "saved" or "not saved", never "changed elsewhere" for
// what it sent itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, storedRecord, assertAccessible } from "./harness.mjs";

const current = fixture();
const ACCOUNT = { tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_isp: "isp-a" };
const SAVED = "The settings were saved. The appliance's answer was lost on the way; the settings read since show what was sent.";

const CASES = [
  { what: "the host applied it, and the read after it shows so", applied: true, readsLost: 0 },
  { what: "the host applied it, and the read after it is lost too", applied: true, readsLost: 1 },
  { what: "the host never got it", applied: false, readsLost: 0 },
];

for (const { what, applied, readsLost } of CASES) {
  test(`a save whose answer is lost: ${what}`, async () => {
    const { page, host, root } = current;
    page.allowedErrors.push(/Failed to load resource/);
    await api(host.url, "set", ACCOUNT);
    await open(page, host.url);
    let sent = false;
    let lost = 0;
    await page.route("**/webapi", async (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === "set") {
        sent = true;
        if (applied) await route.fetch(); // the host applies it; its answer never comes back
        return route.abort("connectionreset");
      }
      if (sent && lost < readsLost) {
        lost++;
        return route.abort("connectionreset");
      }
      return route.fallback();
    });
    await page.getByLabel("Provider").fill("isp-new");
    await page.getByRole("button", { name: "Save" }).click();
    const status = page.locator("#status-message");
    const error = page.locator("#error-message");
    if (readsLost) {
      await error.filter({ hasText: "the next read tells" }).waitFor();
      assert.equal(await page.getByLabel("Provider").inputValue(), "isp-new", "the form keeps the edit meanwhile");
      await assertAccessible(page, "while the outcome of the save is not known");
    }
    if (applied) {
      await status.filter({ hasText: SAVED }).waitFor({ timeout: 8000 });
      assert.equal(await error.textContent(), "");
      assert.equal(await page.locator("#save-reason").textContent(), "Nothing changed.");
      assert.equal(storedRecord(root).isp, "isp-new");
    } else {
      await error.filter({ hasText: "they were not saved" }).waitFor();
      assert.equal(await error.textContent(),
        "The connection to the appliance was lost. Check that it is running, then try again. " +
        "The settings read since are not those sent, so they were not saved. The form keeps your changes.");
      assert.equal(await page.getByLabel("Provider").inputValue(), "isp-new");
      assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
    }
    // Neither now nor at a later read is the page's own save called a change made elsewhere.
    await page.waitForTimeout(3500);
    assert.doesNotMatch(await status.textContent(), /Changed elsewhere/);
    await assertAccessible(page, `after a save whose answer was lost (${what})`);
  });
}
