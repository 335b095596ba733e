// Changes made elsewhere (curl, another tab): a save reads "get" first, takes over what changed
// in fields the user did not touch and says so, and shows both values of a field changed here and
// elsewhere for the user to pick; a read that differs says "Changed elsewhere" and never disables
// or overwrites the field being typed in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, newPage, recordSets, assertAccessible, assertNoConsoleErrors } from "./harness.mjs";

const current = fixture();

// The page's own reading on a timer is held off, as in a hidden tab, so that only its read before
// the save can see what changed: what the page last showed is then known exactly.
async function openQuiet(page) {
  await page.addInitScript(() => {
    Object.defineProperty(document, "visibilityState", { get: () => "hidden" });
  });
  await open(page, current.host.url);
}

const ACCOUNT = { tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_isp: "isp-a", is_default_gateway: true };

test("saving reads first: what changed elsewhere in untouched fields is taken over and said", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await openQuiet(page);
  const sets = recordSets(page);
  await api(host.url, "set", { ...ACCOUNT, is_default_gateway: false, tunnel_isp: "isp-z" });
  await page.getByLabel("User name").fill("bob");
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true, "not read yet");
  await page.getByRole("button", { name: "Save" }).click();
  const status = page.locator("#status-message");
  await status.filter({ hasText: "The settings were saved." }).waitFor();
  assert.equal(await status.textContent(),
    "Taken over from elsewhere: Default IPv6 gateway, Provider. The settings were saved.");
  // The old gateway value is not put back.
  assert.deepEqual(sets, [{ tunnel_username: "bob", is_default_gateway: false }]);
  const stored = (await api(host.url, "get")).data;
  assert.deepEqual([stored.tunnel_username, stored.tunnel_isp, stored.is_default_gateway], ["bob", "isp-z", false]);
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-z");
  // Save is disabled now, so the focus is on the result, where the save put it: no move is said.
  assert.equal(await page.evaluate(() => document.activeElement.id), "status-message");
  assert.equal(await page.locator("#focus-note").textContent(), "");
  await assertAccessible(page, "after a save that took values over");
});

test("a field changed here and in another tab: both are shown, and the user picks", async () => {
  const { page, host, browser } = current;
  await api(host.url, "set", ACCOUNT);
  const other = await newPage(browser);
  try {
    await openQuiet(page);
    await openQuiet(other);
    await other.getByLabel("Provider").fill("isp-other");
    await other.getByRole("button", { name: "Save" }).click();
    await other.getByText("The settings were saved.").waitFor();

    const sets = recordSets(page);
    await page.getByLabel("Provider").fill("isp-mine");
    await page.getByRole("button", { name: "Save" }).click();
    const panel = page.getByRole("group", { name: "Changed here and elsewhere" });
    await panel.waitFor();
    assert.deepEqual(sets, [], "nothing is sent while a conflict is open");
    assert.match(await page.locator("#status-message").textContent(), /Changed here and elsewhere: Provider\./);
    assert.equal(await page.locator("#save-reason").textContent(), "Pick a value for each field changed elsewhere.");
    await assertAccessible(page, "with a conflict shown");

    const theirs = page.getByRole("button", { name: "Changed elsewhere: isp-other" });
    await theirs.click();
    assert.equal(await page.getByLabel("Provider").inputValue(), "isp-other");
    assert.equal(await page.locator("#tunnel_isp-changed").textContent(), "", "no longer the user's change");
    assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
    assert.equal(await page.locator("#save-reason").textContent(), "Nothing changed.");
    // Both values stay, the choice is marked, and the focus stays where the user chose.
    assert.equal(await panel.isVisible(), true);
    assert.equal(await theirs.getAttribute("aria-pressed"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "conflict-tunnel_isp-theirs");
    assert.deepEqual(sets, []);
    assertNoConsoleErrors(other);
  } finally {
    await other.context().close();
  }
});

test('a read that differs clears "saved", names the fields, and leaves the field being typed in alone', async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  await page.getByLabel("Provider").fill("isp-b");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();

  // The user types a user name, and the tunnel is turned off elsewhere meanwhile.
  await page.getByLabel("User name").fill("carol");
  await api(host.url, "set", { tunnel_enable: false });
  const status = page.locator("#status-message");
  await status.filter({ hasText: "Changed elsewhere at" }).waitFor({ timeout: 10000 });
  assert.match(await status.textContent(), /^Changed elsewhere at \d\d:\d\d:\d\d: Tunnel on\.$/);
  assert.equal(await page.getByText("The settings were saved.").count(), 0);
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), false);
  const name = page.getByLabel("User name");
  assert.equal(await name.isEnabled(), true, "the field being typed in stays usable");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tunnel_username");
  await page.keyboard.type("-2");
  assert.equal(await name.inputValue(), "carol-2");
  // A field without edits is disabled while the tunnel is off.
  assert.equal(await page.getByLabel("Provider").isDisabled(), true);
  await assertAccessible(page, "after a change elsewhere");

  // A field that has the focus but no edit is not overwritten either, until it loses the focus.
  await api(host.url, "set", { ...ACCOUNT, tunnel_isp: "isp-b" });
  await page.waitForFunction(() => document.getElementById("tunnel_enable").checked, null, { timeout: 10000 });
  await page.getByLabel("Provider").focus();
  await api(host.url, "set", { ...ACCOUNT, tunnel_isp: "isp-d" });
  await status.filter({ hasText: "Provider" }).waitFor({ timeout: 10000 });
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-b");
  await page.getByLabel("Authentication").focus();
  await page.waitForFunction(() => document.getElementById("tunnel_isp").value === "isp-d");
});

test("a save whose tunnel was turned off elsewhere while it waited says that the account was not stored", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await openQuiet(page);
  // The tunnel goes off elsewhere after the page's read and before its "set" runs.
  await page.route("**/webapi", async (route) => {
    if (JSON.parse(route.request().postData()).method === "set") await api(host.url, "set", { tunnel_enable: false });
    await route.fallback();
  });
  await page.getByLabel("User name").fill("erin");
  await page.getByRole("button", { name: "Save" }).click();
  const status = page.locator("#status-message");
  await status.filter({ hasText: "Not stored" }).waitFor();
  assert.equal(await status.textContent(),
    "Not stored: the tunnel was turned off elsewhere meanwhile, and the account is stored only while it is on.");
  assert.equal(await page.getByText("The settings were saved.").count(), 0);
  assert.equal(await page.getByLabel("User name").inputValue(), "erin", "the edit stays");
  assert.equal(await page.locator("#tunnel_username-changed").textContent(), "changed");
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), false);
  assert.equal((await api(host.url, "get")).data.tunnel_username, "alice");
});
