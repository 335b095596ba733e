// A read that hides or disables the control with the focus: the focus moves to the nearest
// sensible control or to the message that says why, never to the page's body, and the page says
// where it went.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, assertAccessible, overGet } from "./harness.mjs";

const current = fixture();
const ACCOUNT = { tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_isp: "isp-a" };

const CASES = [
  {
    what: "Copy, when the tunnel loses its address",
    async setUp(page) {
      // The tunnel is up with an address until `window.tunnelDown` is set by the test's route.
      let down = false;
      await overGet(page, (data) => {
        if (!down) Object.assign(data, { tunnel_connected: true, tunnel_ip: "2001:db8::5" });
      });
      await open(page, current.host.url);
      await page.getByRole("button", { name: "Copy IPv6 address" }).focus();
      return () => (down = true);
    },
    gone: "copy-ip",
    to: "status-badge",
  },
  {
    what: "Show, when the tunnel is turned off elsewhere",
    async setUp(page) {
      await open(page, current.host.url);
      await page.getByRole("button", { name: "Show password" }).focus();
      return () => api(current.host.url, "set", { tunnel_enable: false });
    },
    gone: "password-toggle",
    to: "tunnel_enable",
  },
  {
    what: "Discard, when the same edit is made elsewhere",
    async setUp(page) {
      await open(page, current.host.url);
      await page.getByLabel("Provider").fill("isp-b");
      await page.getByRole("button", { name: "Discard" }).focus();
      return () => api(current.host.url, "set", { ...ACCOUNT, tunnel_isp: "isp-b" });
    },
    gone: "discard",
    to: "status-message",
  },
];

for (const { what, setUp, gone, to } of CASES) {
  test(`the focus moves, and the page says so: ${what}`, async () => {
    const { page, host } = current;
    await api(host.url, "set", ACCOUNT);
    const change = await setUp(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), gone);
    await change();
    await page.waitForFunction((id) => {
      const element = document.getElementById(id);
      return element.hidden || element.disabled;
    }, gone, { timeout: 8000 });
    assert.equal(await page.evaluate(() => document.activeElement.id), to);
    assert.match(await page.locator("#focus-note").textContent(), /is not available: .+\. The focus moved to .+\.$/);
    assert.equal(await page.locator("#focus-note").getAttribute("aria-live"), "polite");
    await assertAccessible(page, `after the focus moved from ${gone}`);
  });
}
