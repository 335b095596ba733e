// The state card and the title: Connecting… while a tunnel that is on may still come up, then
// "Disconnected at HH:MM" once one that was up went down, until it is up again; Copy where the
// clipboard can't be written; the title with the state and a mark for unsaved edits.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, badge, assertAccessible, overGet } from "./harness.mjs";

const current = fixture();
const ADDRESS = "2001:db8::42";

// Lays the tunnel's connection over the real answers of "get": up while `link.up` is true.
async function tunnelLink(page, link) {
  await overGet(page, (data) => {
    if (link.up) Object.assign(data, { tunnel_connected: true, tunnel_ip: ADDRESS });
  });
}

test("a tunnel that connects after 13 s is Connecting… until then, never red", async () => {
  const { page, host } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  const link = { up: false };
  await tunnelLink(page, link);
  await page.clock.install();
  await open(page, host.url);
  for (let second = 0; second < 13; second += 3) {
    assert.equal(await badge(page).textContent(), "Connecting…", `after ${second} s`);
    assert.equal(await badge(page).getAttribute("class"), "badge connecting");
    await page.clock.fastForward(3000);
  }
  assert.equal(await page.locator("#connect-help").textContent(), "");
  link.up = true;
  await page.clock.fastForward(3000);
  await badge(page).filter({ hasText: /^Connected$/ }).waitFor();
});

test('a tunnel that was up and went down says "Disconnected at HH:MM" until it is up again', async () => {
  const { page, host } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  const link = { up: true };
  await tunnelLink(page, link);
  await open(page, host.url);
  assert.equal(await badge(page).textContent(), "Connected");
  assert.equal(await page.title(), "IPv6 tunnel: Connected");
  link.up = false;
  await badge(page).filter({ hasText: "Disconnected" }).waitFor({ timeout: 5000 });
  const text = await badge(page).textContent();
  assert.match(text, /^Disconnected at \d\d:\d\d$/);
  assert.equal(await badge(page).getAttribute("class"), "badge disconnected");
  assert.match(await page.locator("#connect-help").textContent(), /^The tunnel was up and went down at \d\d:\d\d\. Check /);
  assert.equal(await page.title(), `IPv6 tunnel: ${text}`);
  await assertAccessible(page, "with a tunnel that went down");
  // Still so at the next read, with the same time.
  await page.waitForTimeout(3500);
  assert.equal(await badge(page).textContent(), text);
  link.up = true;
  await badge(page).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator("#connect-help").textContent(), "");
});

test("without the clipboard API, Copy selects the address and says to press Ctrl+C", async () => {
  const { page, host } = current;
  await page.addInitScript(() => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined }));
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await tunnelLink(page, { up: true });
  await open(page, host.url);
  const copy = page.getByRole("button", { name: "Copy IPv6 address", exact: true });
  await copy.click();
  const note = page.locator("#copy-note");
  await note.filter({ hasText: "Ctrl+C" }).waitFor();
  assert.equal(await note.textContent(), "The address is selected: press Ctrl+C to copy it.");
  assert.equal(await page.evaluate(() => getSelection().toString()), ADDRESS);
  assert.equal(await copy.isVisible(), true);
  await assertAccessible(page, "after Copy without a clipboard");
});

test("the title shows the tunnel's state, and a mark while edits are unsaved", async () => {
  const { page, host } = current;
  await open(page, host.url);
  assert.equal(await page.title(), "IPv6 tunnel: Tunnel off");
  await page.getByLabel("Tunnel on").check();
  assert.equal(await page.title(), "* IPv6 tunnel: Tunnel off");
  await page.getByRole("button", { name: "Discard" }).click();
  assert.equal(await page.title(), "IPv6 tunnel: Tunnel off");
});
