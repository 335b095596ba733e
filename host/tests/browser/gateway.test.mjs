// The default-gateway choice while the tunnel is off: "get" can't tell it then, so the box shows
// it as unknown, and turning the tunnel on asks for an explicit choice, or takes the value this
// browser last saw while the tunnel ran, marked as such. An unknown box is never sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, newPage, recordSets, assertAccessible, assertNoConsoleErrors } from "./harness.mjs";

const current = fixture();
const box = (page) => page.getByLabel("Default IPv6 gateway");
const unknown = (page) => page.evaluate(() => document.getElementById("is_default_gateway").indeterminate);
const note = (page) => page.locator("#is_default_gateway-note").textContent();
const reason = (page) => page.locator("#save-reason").textContent();
const saveButton = (page) => page.getByRole("button", { name: "Save" });

test("while the tunnel is off the box is unknown, and turning it on asks for a choice", async () => {
  const { page, host, root } = current;
  const sets = recordSets(page);
  await open(page, host.url);
  assert.equal(await unknown(page), true);
  // Said by the box's help text, which is there from the start, so that the first read moves nothing.
  assert.equal(await note(page), "");
  assert.match(await page.locator("#is_default_gateway-help").textContent(), /While the tunnel is off the appliance can't tell it, and the box shows it as unknown\.$/);
  await assertAccessible(page, "with the tunnel off");

  await page.getByLabel("Tunnel on").check();
  await page.getByLabel("Authentication").uncheck();
  assert.equal(await unknown(page), true, "no value seen by this browser: still unknown");
  assert.equal(await saveButton(page).isDisabled(), true);
  assert.match(await reason(page), /^Choose whether the tunnel is to be the default IPv6 gateway/);
  assert.equal(await saveButton(page).getAttribute("aria-describedby"), "save-reason save-note");
  await assertAccessible(page, "asking for the gateway choice");

  await box(page).click();
  assert.equal(await unknown(page), false);
  assert.equal(await saveButton(page).isEnabled(), true);
  await saveButton(page).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_enable: true, tunnel_auth: false, is_default_gateway: true }]);
  assert.equal(await box(page).isChecked(), true);
  assert.equal((await api(host.url, "get")).data.is_default_gateway, true);
  assert.ok(root);
});

test("a tunnel turned off elsewhere: the box becomes unknown, and is prefilled from what this browser saw", async () => {
  const { page, host, browser } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_auth: false, is_default_gateway: true });
  await open(page, host.url);
  assert.equal(await box(page).isChecked(), true);
  await api(host.url, "set", { tunnel_enable: false });
  await page.waitForFunction(() => document.getElementById("is_default_gateway").indeterminate, null, { timeout: 10000 });
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), false);

  // Turned on again here: the box shows what this browser saw while the tunnel ran, marked.
  const sets = recordSets(page);
  await page.getByLabel("Tunnel on").check();
  assert.equal(await unknown(page), false);
  assert.equal(await box(page).isChecked(), true);
  assert.match(await note(page), /^As this browser last saw it while the tunnel ran, at .+; tick or untick to change it\.$/);
  await assertAccessible(page, "with the gateway prefilled");
  // Unticking the tunnel again makes it unknown again.
  await page.getByLabel("Tunnel on").uncheck();
  assert.equal(await unknown(page), true);
  await page.getByLabel("Tunnel on").check();
  await saveButton(page).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_enable: true, is_default_gateway: true }]);

  // Another browser that never saw it run knows nothing and asks.
  await api(host.url, "set", { tunnel_enable: false });
  const other = await newPage(browser);
  try {
    await open(other, host.url);
    await other.getByLabel("Tunnel on").check();
    assert.equal(await unknown(other), true);
    assert.equal(await saveButton(other).isDisabled(), true);
    assertNoConsoleErrors(other);
  } finally {
    await other.context().close();
  }
});
