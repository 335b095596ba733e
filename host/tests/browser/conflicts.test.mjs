// Conflicts, by keyboard: arrow keys only move, a value is taken by Enter or Space on its button,
// the other button takes it back until Save, both values stay shown, and the focus stays on the
// button chosen, with two conflicts as with one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, recordSets, assertAccessible } from "./harness.mjs";

const current = fixture();
const ACCOUNT = { tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_isp: "isp.a", is_default_gateway: true };
const focused = () => current.page.evaluate(() => document.activeElement.id);

// The page's own reading on a timer is held off, so that only the read before the save sees the
// change made elsewhere.
async function twoConflicts() {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await page.addInitScript(() => Object.defineProperty(document, "visibilityState", { get: () => "hidden" }));
  await open(page, host.url);
  await page.getByLabel("User name").fill("bob.mine");
  await page.getByLabel("Provider").fill("isp.mine");
  await api(host.url, "set", { ...ACCOUNT, tunnel_username: "bob.theirs", tunnel_isp: "isp.theirs" });
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("group", { name: "Changed here and elsewhere" }).waitFor();
}

test("arrow keys only move; Enter takes a value, the other button takes it back; both stay shown", async () => {
  const { page, host } = current;
  await twoConflicts();
  const sets = recordSets(page);
  const mine = page.getByRole("button", { name: "Yours: isp.mine" });
  const theirs = page.getByRole("button", { name: "Changed elsewhere: isp.theirs" });
  await mine.focus();
  for (const key of ["ArrowDown", "ArrowUp", "ArrowDown", "ArrowRight"]) await page.keyboard.press(key);
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp.mine", "no arrow key chose");
  assert.equal(await mine.getAttribute("aria-pressed"), "false");
  assert.equal(await theirs.getAttribute("aria-pressed"), "false");
  assert.equal(await page.locator("#conflict-tunnel_isp-state").textContent(), "Not decided yet: choose one.");

  await theirs.focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp.theirs");
  assert.equal(await theirs.getAttribute("aria-pressed"), "true");
  assert.equal(await focused(), "conflict-tunnel_isp-theirs", "the focus stays on the choice");
  assert.ok(await mine.isVisible(), "the user's value is still shown");
  assert.match(await page.locator("#status-message").textContent(), /Choose "Yours" to take it back\./);
  // The other group is untouched and still usable.
  assert.equal(await page.getByRole("button", { name: "Yours: bob.mine" }).isEnabled(), true);
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  await assertAccessible(page, "with one of two conflicts decided");

  // Taken back: the typed value is there again.
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "conflict-tunnel_isp-mine");
  await page.keyboard.press("Space");
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp.mine");
  assert.equal(await mine.getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#tunnel_isp-changed").textContent(), "changed");

  await page.getByRole("button", { name: "Changed elsewhere: bob.theirs" }).click();
  assert.equal(await focused(), "conflict-tunnel_username-theirs");
  assert.deepEqual(sets, [], "nothing is sent until Save");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_isp: "isp.mine", is_default_gateway: true }]);
  const stored = (await api(host.url, "get")).data;
  assert.deepEqual([stored.tunnel_username, stored.tunnel_isp], ["bob.theirs", "isp.mine"]);
  assert.equal(await page.getByRole("group", { name: "Changed here and elsewhere" }).isVisible(), false);
  assert.notEqual(await focused(), "", "the focus is not on the page's body");
});

test("Discard with conflicts open puts back what was read and closes them", async () => {
  const { page } = current;
  await twoConflicts();
  await page.getByRole("button", { name: "Changed elsewhere: isp.theirs" }).click();
  await page.getByRole("button", { name: "Discard" }).click();
  assert.equal(await page.getByRole("group", { name: "Changed here and elsewhere" }).isVisible(), false);
  assert.equal(await page.getByLabel("User name").inputValue(), "bob.theirs");
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp.theirs");
  assert.equal(await focused(), "status-message");
});
