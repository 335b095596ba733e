// Odd answers of the host, laid over the real one with page.route: each ends in a sentence, never
// in a script error or a page that waits forever.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, badge, storedRecord, chooseGateway, SET_LIMIT_MS } from "./harness.mjs";

const current = fixture();

// Answers requests of `method` with `answer` (a route handler), passes every other one on.
async function answer(method, handler) {
  await current.page.route("**/webapi", async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === method) await handler(route);
    else await route.fallback();
  });
}

const fulfill = (status, body) => (route) =>
  route.fulfill({ status, contentType: "application/json", body });

const FIRST_READS = [
  { what: "not JSON", reply: fulfill(502, "<html>Bad gateway</html>"),
    says: "The appliance gave an answer that could not be read (HTTP 502)." },
  { what: "JSON null", reply: fulfill(200, "null"),
    says: "The appliance gave an answer that could not be read (HTTP 200)." },
  { what: "a JSON array", reply: fulfill(200, "[1]"),
    says: "The appliance gave an answer that could not be read (HTTP 200)." },
  { what: "success with null data", reply: fulfill(200, '{"success":true,"data":null}'),
    says: "The appliance answered without the settings." },
  { what: "settings lacking a member", reply: fulfill(200, '{"success":true,"data":{"tunnel_enable":true}}'),
    says: "The appliance's answer could not be read: is_default_gateway is missing or not a boolean." },
  { what: "an error that is null", reply: fulfill(200, '{"success":false,"error":null}'),
    says: "The appliance reported an unknown error." },
  { what: "the module's code 4300", reply: fulfill(200, '{"success":false,"error":{"code":4300}}'),
    says: "The settings could not be read." },
  { what: "a host error with a message", reply: fulfill(500, '{"success":false,"error":{"code":500,"message":"the handler failed"}}'),
    says: "The appliance refused the request: the handler failed." },
];

for (const { what, reply, says } of FIRST_READS) {
  test(`a first read answered with ${what} says so in words`, async () => {
    const { page, host } = current;
    page.allowedErrors.push(/Failed to load resource/);
    await answer("get", reply);
    await open(page, host.url);
    assert.equal(await page.locator("#error-message").textContent(), says);
    assert.equal(await badge(page).textContent(), "Unknown");
    assert.equal(await page.getByLabel("Tunnel on").isDisabled(), true, "nothing to edit before a good read");
    assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
    // The next good read fills the form and clears the message.
    await page.unroute("**/webapi");
    await badge(page).filter({ hasText: "Tunnel off" }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator("#error-message").textContent(), "");
    assert.equal(await page.getByLabel("Tunnel on").isEnabled(), true);
  });
}

test("a save that gets JSON null keeps the edits and says so", async () => {
  const { page, host } = current;
  await open(page, host.url);
  await answer("set", fulfill(200, "null"));
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("User name").fill("carol");
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#error-message").filter({ hasText: "could not be read (HTTP 200)" }).waitFor();
  assert.equal(await page.getByLabel("User name").inputValue(), "carol");
  assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
});

test("a save refused with 4300 says that the previous settings stay in force, and keeps the edits", async () => {
  const { page, host } = current;
  await open(page, host.url);
  await answer("set", fulfill(200, '{"success":false,"error":{"code":4300}}'));
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("User name").fill("carol");
  await page.getByRole("button", { name: "Save" }).click();
  const error = page.locator("#error-message");
  await error.filter({ hasText: "stay in force" }).waitFor();
  assert.equal(await error.textContent(), "The settings could not be applied; the previous settings stay in force.");
  assert.equal(await page.getByLabel("User name").inputValue(), "carol");
  assert.equal(await page.locator("#status-message").textContent(), "");
});

test("a save that never gets an answer ends after the page's limit for \"set\", in words", async () => {
  const { page, host } = current;
  await open(page, host.url);
  await answer("set", () => {}); // the host freezes
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("User name").fill("dave");
  const started = Date.now();
  await page.getByRole("button", { name: "Save" }).click();
  assert.ok(await page.getByText("Working…").isVisible());
  assert.equal(await page.getByLabel("User name").isDisabled(), true);
  const limit = SET_LIMIT_MS;
  await page
    .locator("#error-message")
    .filter({ hasText: `The appliance did not answer within ${limit / 1000} seconds.` })
    .waitFor({ timeout: limit + 10000 });
  const waited = Date.now() - started;
  assert.ok(waited >= limit - 500 && waited < limit + 5000, `gave up after ${waited} ms`);
  assert.match(await page.locator("#error-message").textContent(), /Whether the settings were saved is not known/);
  assert.equal(await page.getByText("Working…").isVisible(), false);
  assert.equal(await page.getByLabel("User name").inputValue(), "dave");
  assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
});

test('"set" that succeeds with a failing re-read is a save, not a failure', async () => {
  const { page, host, root } = current;
  page.allowedErrors.push(/Failed to load resource/);
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  let saved = false;
  await page.route("**/webapi", async (route) => {
    const { method } = JSON.parse(route.request().postData());
    if (method === "set") {
      saved = true;
      await route.fallback();
    } else if (saved) {
      await route.fulfill({ status: 500, contentType: "application/json",
        body: '{"success":false,"error":{"code":500,"message":"the handler failed"}}' });
    } else {
      await route.fallback();
    }
  });
  await page.getByLabel("Provider").fill("isp-new");
  await page.getByRole("button", { name: "Save" }).click();
  const status = page.locator("#status-message").filter({ hasText: "The settings were saved" });
  await status.waitFor();
  assert.equal(
    await status.textContent(),
    "The settings were saved, but reading them back failed: The appliance refused the request: the handler failed.",
  );
  assert.equal(await page.locator("#error-message").textContent(), "");
  assert.equal(storedRecord(root).isp, "isp-new");
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-new");
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true, "nothing left to save");
  assert.equal(await badge(page).textContent(), "Unknown");
});
