// A save that the tunnel service refuses (4314): the user's edits stay in the form, the state
// card shows the fresh state, and the message says what happened, in view and focused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, badge, storedRecord, serviceScript, screenshot, NOT_STARTED, PHONE, chooseGateway } from "./harness.mjs";

const current = fixture();

async function assertMessageInView(page, text) {
  const message = page.locator("#error-message");
  await message.filter({ hasText: NOT_STARTED }).waitFor();
  assert.equal(await message.textContent(), text);
  assert.equal(await page.evaluate(() => document.activeElement.id), "error-message");
  const box = await message.boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= PHONE.height, `message at y=${box.y}`);
}

const CASES = [
  {
    what: "the tunnel was on, and it can't start again",
    before: { tunnel_enable: true, tunnel_username: "alice", tunnel_password: "pw" },
    service: '[ "$1" = stop ]',
    says: `${NOT_STARTED}, but the tunnel could not be restarted.`,
    badge: "Tunnel off",
  },
  {
    what: "the tunnel was off",
    before: { tunnel_enable: false },
    service: '[ "$1" = stop ]',
    says: `${NOT_STARTED}.`,
    badge: "Tunnel off",
  },
];

for (const { what, before, service, says, badge: state } of CASES) {
  test(`a failed start keeps the edits and shows the message in view: ${what}`, async () => {
    const { page, host, root } = current;
    if (before.tunnel_enable) await api(host.url, "set", before);
    serviceScript(root, service);
    const recordBefore = before.tunnel_enable ? storedRecord(root) : null;
    await open(page, host.url);
    await page.getByLabel("Tunnel on").check();
    await chooseGateway(page, false);
    await page.getByLabel("User name").fill("mallory");
    await page.getByLabel("Password", { exact: true }).fill("typed-pw");
    await page.getByLabel("Provider").fill("isp-m");
    await page.getByRole("button", { name: "Save" }).click();
    await assertMessageInView(page, says);
    assert.deepEqual(
      {
        enable: await page.getByLabel("Tunnel on").isChecked(),
        username: await page.getByLabel("User name").inputValue(),
        password: await page.getByLabel("Password", { exact: true }).inputValue(),
        isp: await page.getByLabel("Provider").inputValue(),
      },
      { enable: true, username: "mallory", password: "typed-pw", isp: "isp-m" },
    );
    assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
    assert.equal(await badge(page).textContent(), state);
    // The rollback is this save's own outcome, not a change made elsewhere, now or at later reads.
    assert.equal(await page.locator("#status-message").textContent(), "");
    await page.waitForTimeout(3500);
    assert.equal(await page.locator("#status-message").textContent(), "");
    assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
    if (recordBefore) assert.deepEqual(storedRecord(root).raw, recordBefore.raw, "the old record is back");
    await screenshot(page, `settings-page-4314-${before.tunnel_enable ? "was-on" : "was-off"}.png`);
  });
}

test("a failed start after which the tunnel runs with the previous settings says so", async () => {
  const { page, host } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  assert.ok(await page.getByText("Saving restarts the tunnel, so connections over it drop for a moment.").isVisible());
  // The module answers 4314 after it has started the tunnel again with the previous settings.
  await page.route("**/webapi", (route) =>
    JSON.parse(route.request().postData()).method === "set"
      ? route.fulfill({ contentType: "application/json", body: '{"success":false,"error":{"code":4314}}' })
      : route.fallback(),
  );
  await page.getByLabel("User name").fill("mallory");
  await page.getByRole("button", { name: "Save" }).click();
  await assertMessageInView(page, `${NOT_STARTED}, and the tunnel runs with them again.`);
  assert.equal(await page.getByLabel("User name").inputValue(), "mallory");
  assert.equal(await badge(page).textContent(), "Connecting…");
});

test("a failed start whose re-read fails too says what is not known", async () => {
  const { page, host } = current;
  page.allowedErrors.push(/Failed to load resource/);
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  // The read just before the save goes through; the host is down after the "set".
  let sent = false;
  await page.route("**/webapi", (route) => {
    if (JSON.parse(route.request().postData()).method === "set") {
      sent = true;
      return route.fulfill({ contentType: "application/json", body: '{"success":false,"error":{"code":4314}}' });
    }
    return sent ? route.fulfill({ status: 502, body: "down" }) : route.fallback();
  });
  await page.getByLabel("User name").fill("mallory");
  await page.getByRole("button", { name: "Save" }).click();
  await assertMessageInView(
    page,
    `${NOT_STARTED}. Whether the tunnel runs again is not known: The appliance gave an answer that could not be read (HTTP 502).`,
  );
  assert.equal(await badge(page).textContent(), "Unknown");
  assert.equal(await page.getByLabel("User name").inputValue(), "mallory");
});
