// Two pages open at once: each sends only what it changed, so neither puts back the other's old
// values, and each shows the other's changes without a reload, leaving alone what is being edited.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, newPage, recordSets, storedRecord, assertNoConsoleErrors } from "./harness.mjs";

const current = fixture();

test("two pages, each changing one field: both changes survive", async () => {
  const { browser, host, root } = current;
  await api(host.url, "set", {
    tunnel_enable: true, tunnel_username: "alice", tunnel_password: "pw", tunnel_isp: "isp-a",
  });
  const first = current.page;
  const second = await newPage(browser);
  try {
    await open(first, host.url);
    await open(second, host.url);
    const sentBySecond = recordSets(second);
    await first.getByLabel("User name").fill("alice-2");
    await second.getByLabel("Provider").fill("isp-b");
    await first.getByRole("button", { name: "Save" }).click();
    await first.getByText("The settings were saved.").waitFor();
    await second.getByRole("button", { name: "Save" }).click();
    await second.getByText("The settings were saved.").waitFor();

    assert.deepEqual(sentBySecond, [{ tunnel_isp: "isp-b", is_default_gateway: false }]);
    const record = storedRecord(root);
    assert.deepEqual([record.username, record.isp, record.password], ["alice-2", "isp-b", "pw"]);
    assert.equal(await second.getByLabel("User name").inputValue(), "alice-2");
    // The first page learns of the second's change by itself.
    await first.waitForFunction(() => document.getElementById("tunnel_isp").value === "isp-b", null, {
      timeout: 10000,
    });
    assertNoConsoleErrors(second);
  } finally {
    await second.context().close();
  }
});

test("a page shows another's changes without a reload, but not over a field being edited", async () => {
  const { host } = current;
  const page = current.page;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_isp: "isp-a" });
  await open(page, host.url);
  await page.evaluate(() => (window.notReloaded = true));
  await page.getByLabel("User name").fill("being-typed");
  await api(host.url, "set", {
    tunnel_enable: true, tunnel_username: "zed", tunnel_isp: "isp-z", is_default_gateway: true,
  });
  await page.waitForFunction(() => document.getElementById("tunnel_isp").value === "isp-z", null, {
    timeout: 10000,
  });
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true);
  assert.equal(await page.getByLabel("User name").inputValue(), "being-typed");
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  // The user name changed here and elsewhere: saving shows both and sends nothing until the
  // user picks one; then it sends the pick, and the default-gateway flag as the page now shows it.
  const sets = recordSets(page);
  await page.getByRole("button", { name: "Save" }).click();
  const conflicts = page.getByRole("group", { name: "Changed here and elsewhere" });
  await conflicts.waitFor();
  assert.deepEqual(sets, []);
  assert.equal(await page.evaluate(() => document.activeElement.id), "conflicts");
  assert.equal(await page.getByRole("button", { name: "Yours: being-typed" }).isVisible(), true);
  assert.equal(await page.getByRole("button", { name: "Changed elsewhere: zed" }).isVisible(), true);
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  await page.getByRole("button", { name: "Yours: being-typed" }).click();
  await page.getByRole("button", { name: "Save" }).click();
  await conflicts.waitFor({ state: "hidden" });
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_username: "being-typed", is_default_gateway: true }]);
});
