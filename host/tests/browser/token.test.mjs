// A host that wants an access token: the page asks in a dialog, asks again after a wrong one,
// and after Cancel, Escape or a blank token offers "Enter token" instead of a dead page.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fixture, badge, startHost, stopHost, screenshot, chooseGateway, assertAccessible, storedRecord } from "./harness.mjs";

const TOKEN = "test-token-0123456789abcdef";
const WRONG = "test-token-0123456789abcdeX";
const current = fixture();

beforeEach(async () => {
  await stopHost(current.host);
  writeFileSync(path.join(current.root, "token"), `${TOKEN}\n`, { mode: 0o600 });
  current.host = await startHost(current.root, ["--token-file", path.join(current.root, "token")]);
  current.page.allowedErrors.push(/status of 401/, /status of 429/);
});

const dialog = () => current.page.getByRole("dialog");

async function giveToken(token) {
  await dialog().getByLabel("Token").fill(token);
  await dialog().getByRole("button", { name: "Continue" }).click();
}

test("the token is asked for once, kept for the tab, and never logged", async () => {
  const { page, host } = current;
  let asked = 0;
  page.on("dialog", () => asked++); // no browser prompt is used
  await page.goto(host.url);
  await dialog().waitFor();
  await giveToken(TOKEN);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("webapi-access-token")), TOKEN);
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("Authentication").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(asked, 0);
  assert.equal(await dialog().isVisible(), false);
  assert.ok(!host.log().includes(TOKEN));
});

test("a wrong token is asked for again, and stays in the field with the error", async () => {
  const { page, host } = current;
  await page.goto(host.url);
  await dialog().waitFor();
  assert.match(await dialog().textContent(), /the file that webapi-host was started\s+with as --token-file/);
  await giveToken(WRONG);
  await dialog().getByText("That token was not accepted.").waitFor();
  assert.equal(await dialog().getByLabel("Token").inputValue(), WRONG);
  assert.equal(await dialog().getByLabel("Token").getAttribute("aria-invalid"), "true");
  assert.equal(await page.locator("#token-error").textContent(), "That token was not accepted: check it against the token file.");
  // The backdrop dims the page clearly.
  const backdrop = await page.evaluate(() => getComputedStyle(document.getElementById("token-dialog"), "::backdrop").backgroundColor);
  const alpha = Number(backdrop.match(/[\d.]+(?=\))/)[0]);
  assert.ok(/^rgba\(0, 0, 0,/.test(backdrop) && alpha >= 0.5, `backdrop ${backdrop}`);
  await screenshot(page, "settings-page-token.png");
  await giveToken(TOKEN);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
});

test("a blank token keeps the dialog open and says why", async () => {
  const { page, host } = current;
  await page.goto(host.url);
  await dialog().waitFor();
  await giveToken("   ");
  assert.equal(await dialog().isVisible(), true);
  assert.equal(await page.locator("#token-error").textContent(), "Type the token, or choose Cancel.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "token");
  await giveToken(TOKEN);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
});

const DECLINES = [
  { how: "Cancel", decline: () => dialog().getByRole("button", { name: "Cancel" }).click() },
  { how: "Escape", decline: () => current.page.keyboard.press("Escape") },
];

for (const { how, decline } of DECLINES) {
  test(`after ${how}, "Enter token" brings the dialog back`, async () => {
    const { page, host } = current;
    let reads = 0;
    page.on("request", (request) => request.url().endsWith("/webapi") && reads++);
    await page.goto(host.url);
    await dialog().waitFor();
    await decline();
    const enter = page.getByRole("button", { name: "Enter token" });
    await enter.waitFor();
    assert.equal(await dialog().isVisible(), false);
    assert.equal(await page.locator("#error-message").textContent(), "An access token is needed to read or change the settings.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "enter-token");
    // Nothing was read: the form shows no values and says why.
    // The reason is said once, beside "Enter token"; the form and Save point to it.
    assert.equal(await page.locator("#form-note").textContent(), "Not loaded: see the message below.");
    assert.equal(await page.locator("#save-reason").textContent(), "Not loaded: see the message below.");
    assert.equal(await page.getByText("An access token is needed").count(), 1);
    assert.equal(await page.getByLabel("Tunnel on").isDisabled(), true);
    assert.equal(await page.evaluate(() => document.getElementById("tunnel_enable").indeterminate), true);
    // No reading goes on, and no dialog pops up by itself, while no token is given.
    const readsThen = reads;
    await page.waitForTimeout(4000);
    assert.equal(reads, readsThen);
    assert.equal(await dialog().isVisible(), false);

    await enter.click();
    await giveToken(TOKEN);
    await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
    assert.equal(await enter.isVisible(), false);
    assert.equal(await page.locator("#error-message").textContent(), "");
    assert.equal(await page.getByLabel("Tunnel on").isEnabled(), true);
  });
}

test("a save refused for want of a token keeps the edits, and saves after the token", async () => {
  const { page, host } = current;
  await page.goto(host.url);
  await giveToken(TOKEN);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
  await page.evaluate(() => sessionStorage.removeItem("webapi-access-token"));
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("User name").fill("erin");
  await page.getByRole("button", { name: "Save" }).click();
  await dialog().getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Enter token" }).waitFor();
  assert.equal(await page.getByLabel("User name").inputValue(), "erin");
  await page.getByRole("button", { name: "Enter token" }).click();
  await giveToken(TOKEN);
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(await page.getByLabel("User name").inputValue(), "erin");
});

// The page's /webapi requests, each with the Authorization it carried.
function recordTokens(page) {
  const sent = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/webapi")) sent.push(request.headers().authorization ?? "");
  });
  return sent;
}

// Counts the changes of the text of each of `ids` from now on.
async function watchTexts(page, ids) {
  await page.evaluate((ids) => {
    window.textChanges = Object.fromEntries(ids.map((id) => [id, 0]));
    for (const id of ids) {
      new MutationObserver(() => window.textChanges[id]++).observe(document.getElementById(id), {
        childList: true, characterData: true, subtree: true,
      });
    }
  }, ids);
}

const NEW = "test-token-rotated-9876543210fedc";
const TYPED = "Tunnel-Secret-QwErTy-7Zk";

// The token file is rotated and read again (SIGHUP) while the user types a password over more
// than two of the page's reads: no dialog opens, and the page offers "Enter token".
async function rotateWhileTyping() {
  const { page, host, root } = current;
  const sent = recordTokens(page);
  await page.goto(host.url);
  await giveToken(TOKEN);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor();
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("Authentication").uncheck();
  writeFileSync(path.join(root, "token"), `${NEW}\n`, { mode: 0o600 });
  host.child.kill("SIGHUP");
  await page.getByLabel("Password", { exact: true }).click();
  await page.keyboard.type(TYPED, { delay: 300 });
  await page.getByRole("button", { name: "Enter token" }).waitFor({ timeout: 5000 });
  assert.equal(await dialog().isVisible(), false, "no dialog under the typing");
  assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), TYPED);
  assert.equal(await page.evaluate(() => document.activeElement.id), "tunnel_password");
  assert.match(await page.locator("#error-message").textContent(), /asks for an access token again/);
  assert.deepEqual([...new Set(sent)], ["", `Bearer ${TOKEN}`], "no other token was sent");
  return sent;
}

test("a token rotated while the user types opens no dialog: the typing stays whole, and Enter token asks", async () => {
  const { page } = current;
  const sent = await rotateWhileTyping();
  await assertAccessible(page, "with the notice that a token is needed");
  const enter = page.getByRole("button", { name: "Enter token" });
  await enter.click();
  await dialog().waitFor();
  assert.equal(await dialog().getByLabel("Token").inputValue(), "", "nothing typed reached the token field");
  await giveToken(NEW);
  await enter.waitFor({ state: "hidden" });
  assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), TYPED);
  assert.notEqual(await page.evaluate(() => document.activeElement.tagName), "BODY");
  assert.match(await page.locator("#focus-note").textContent(), /The focus moved to/);
  assert.deepEqual([...new Set(sent)], ["", `Bearer ${TOKEN}`, `Bearer ${NEW}`]);
});

test("a token rotated while the user types: Save asks for the token, then saves what was typed", async () => {
  const { page, root } = current;
  await rotateWhileTyping();
  await page.getByRole("button", { name: "Save" }).click();
  await dialog().waitFor();
  await giveToken(NEW);
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(storedRecord(root).password, TYPED);
});

test("the lockout after wrong tokens is said once, with its end, and the dialog keeps the token", async () => {
  const { page, host } = current;
  await page.goto(host.url);
  await dialog().waitFor();
  const busy = page.locator('#token-form[aria-busy="false"]');
  for (let wrong = 0; wrong < 5; wrong++) {
    await giveToken(WRONG);
    await busy.waitFor();
  }
  await giveToken(TOKEN);
  const error = page.locator("#token-error");
  await error.filter({ hasText: "Too many wrong tokens" }).waitFor();
  assert.match(await error.textContent(),
    /^Too many wrong tokens came from this address: the appliance takes none until \d\d:\d\d:\d\d\. The token typed here is kept and tried then\.$/);
  assert.equal(await dialog().isVisible(), true);
  assert.equal(await dialog().getByLabel("Token").inputValue(), TOKEN);
  await assertAccessible(page, "in the token dialog during a lockout");
  const sent = recordTokens(page);
  await watchTexts(page, ["token-error", "messages", "status-badge"]);
  await page.waitForTimeout(4000);
  assert.deepEqual(await page.evaluate(() => window.textChanges), { "token-error": 0, messages: 0, "status-badge": 0 });
  assert.deepEqual(sent, [], "nothing is asked while the host makes the page wait");
});

test("a token given during a lockout is tried when it ends", async () => {
  const { page, host } = current;
  let locked = 0;
  await page.route("**/webapi", async (route) => {
    if (route.request().headers().authorization === `Bearer ${TOKEN}` && locked++ === 0) {
      return route.fulfill({ status: 429, headers: { "Retry-After": "2" }, contentType: "application/json",
        body: '{"success":false,"error":{"code":429,"message":"too many wrong tokens from this address: wait 2 s"}}' });
    }
    return route.fallback();
  });
  await page.goto(host.url);
  await dialog().waitFor();
  await giveToken(TOKEN);
  await page.locator("#token-error").filter({ hasText: "Too many wrong tokens" }).waitFor();
  await watchTexts(page, ["token-error"]);
  await badge(page).filter({ hasText: "Tunnel off" }).waitFor({ timeout: 6000 });
  assert.equal(await dialog().isVisible(), false);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("webapi-access-token")), TOKEN);
  assert.equal(await page.evaluate(() => window.textChanges["token-error"]) <= 1, true, "said once, cleared once");
});
