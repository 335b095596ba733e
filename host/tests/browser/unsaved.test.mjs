// Unsaved work and what the page shows before it has read anything: changed fields are marked,
// Discard puts back what was read, leaving warns while edits are unsaved, and the form stays
// disabled, showing no values, until the first read succeeds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, recordSets, assertAccessible } from "./harness.mjs";

const current = fixture();
const ACCOUNT = { tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_isp: "isp-a" };
const mark = (page, name) => page.locator(`#${name}-changed`).textContent();

test("changed fields are marked, Discard puts back what was read, and leaving warns meanwhile", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  assert.equal(await page.getByRole("button", { name: "Discard" }).isDisabled(), true);
  await page.getByLabel("User name").click();
  await page.keyboard.press("End");
  await page.keyboard.type("-2");
  await page.getByLabel("Authentication").uncheck();
  assert.equal(await mark(page, "tunnel_username"), "changed");
  assert.equal(await mark(page, "tunnel_auth"), "changed");
  assert.equal(await mark(page, "tunnel_isp"), "");
  assert.match(await page.getByLabel("User name").getAttribute("aria-describedby"), /^tunnel_username-changed /);
  assert.ok(await page.locator("#tunnel_username-field.changed").isVisible());
  await assertAccessible(page, "with changed fields marked");

  // Leaving now asks first.
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.type());
    dialog.dismiss();
  });
  await page.close({ runBeforeUnload: true });
  await page.waitForTimeout(500);
  assert.deepEqual(dialogs, ["beforeunload"]);
  assert.equal(page.isClosed(), false);

  await page.getByRole("button", { name: "Discard" }).click();
  assert.equal(await page.getByLabel("User name").inputValue(), "alice");
  assert.equal(await page.getByLabel("Authentication").isChecked(), true);
  assert.equal(await mark(page, "tunnel_username"), "");
  assert.equal(await page.getByRole("button", { name: "Discard" }).isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "status-message");
  // Nothing unsaved: leaving asks nothing.
  const asks = await page.evaluate(() => {
    const event = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(asks, false);
});

test("the account keeps its edits while Tunnel on is unticked; they are just not sent", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  const sets = recordSets(page);
  await page.getByLabel("User name").fill("dave");
  await page.getByLabel("Tunnel on").uncheck();
  assert.equal(await page.getByLabel("User name").inputValue(), "dave");
  assert.equal(await page.getByLabel("User name").isEnabled(), true, "a field with edits stays usable");
  assert.equal(await page.getByLabel("Provider").isDisabled(), true);
  await page.getByLabel("Tunnel on").check();
  assert.equal(await page.getByLabel("User name").inputValue(), "dave");
  await page.getByLabel("Tunnel on").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_enable: false }]);
  assert.equal((await api(host.url, "get")).data.tunnel_username, "alice");
});

const FIRST_READ_FAILS = [
  { what: "before the first read answers", route: () => {}, says: "Not loaded yet." },
  {
    what: "after a first read that failed",
    route: (route) => route.fulfill({ status: 502, body: "down" }),
    says: "Not loaded: The appliance gave an answer that could not be read (HTTP 502).",
  },
];

for (const { what, route, says } of FIRST_READ_FAILS) {
  test(`the form shows no values and stays disabled ${what}`, async () => {
    const { page, host } = current;
    page.allowedErrors.push(/Failed to load resource/);
    await api(host.url, "set", ACCOUNT);
    await page.route("**/webapi", route);
    await page.goto(host.url);
    await page.locator("#form-note").filter({ hasText: says }).waitFor();
    assert.equal(await page.locator("#save-reason").textContent(), says);
    const fields = await page.evaluate(() =>
      ["tunnel_enable", "is_default_gateway", "tunnel_auth", "tunnel_username", "tunnel_password", "tunnel_isp"].map(
        (id) => {
          const field = document.getElementById(id);
          return [id, field.disabled, field.type === "checkbox" ? field.indeterminate : field.value === ""];
        },
      ),
    );
    for (const [id, disabled, blank] of fields) {
      assert.equal(disabled, true, `${id} disabled`);
      assert.equal(blank, true, `${id} shows no value`);
    }
    assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
    await assertAccessible(page, what);
  });
}

test('"connection lost" goes once the connection is back', async () => {
  const { page, host } = current;
  page.allowedErrors.push(/Failed to load resource/);
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  await page.route("**/webapi", (route) => route.abort("connectionrefused"));
  await page.getByLabel("Provider").fill("isp-b");
  await page.getByRole("button", { name: "Save" }).click();
  const error = page.locator("#error-message");
  await error.filter({ hasText: "The connection to the appliance was lost." }).waitFor();
  assert.match(await error.textContent(), /^Nothing was saved: the settings could not be read first\./);
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-b");
  await page.unroute("**/webapi");
  await page.waitForFunction(() => document.getElementById("error-message").textContent === "", null, { timeout: 8000 });
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-b", "the edit stays");
});
