// The settings page's everyday tasks: showing the stored settings, turning the tunnel on with an
// account, a lost connection.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import {
  fixture, api, open, badge, storedRecord, screenshot, newPage, assertNoConsoleErrors, DESKTOP, stopHost, SCREENSHOTS, CSP, chooseGateway } from "./harness.mjs";

const PASSWORD = "s3cret-Pw!";
const WWW = path.resolve("../../www");
const current = fixture();
let answers; // bodies of every /webapi answer the page received

function watchAnswers(page) {
  answers = [];
  page.on("response", (response) => {
    // An answer to a page that was reloaded meanwhile has no body left to read.
    if (response.url().includes("/webapi")) response.text().then((text) => answers.push(text), () => {});
  });
}

function passwordNeverShown() {
  for (const answer of answers) assert.ok(!answer.includes(PASSWORD), `answer shows the password: ${answer}`);
}

const ACCOUNT = {
  tunnel_enable: true, is_default_gateway: true, tunnel_auth: true,
  tunnel_username: "alice", tunnel_password: PASSWORD, tunnel_isp: "provider",
};

test("the page shows the stored settings", async () => {
  const { page, host } = current;
  watchAnswers(page);
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true);
  assert.equal(await page.getByLabel("Authentication").isChecked(), true);
  assert.equal(await page.getByLabel("User name").inputValue(), "alice");
  assert.equal(await page.getByLabel("Provider").inputValue(), "provider");
  assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), "");
  assert.equal(await page.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "kept; type to replace");
  assert.equal(await badge(page).textContent(), "Connecting…");
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  assert.ok(await page.getByText("Saving restarts the tunnel, so connections over it drop for a moment.").isVisible());
  assert.ok(!(await page.locator("body").innerText()).includes(PASSWORD));
  passwordNeverShown();
  await screenshot(page, "settings-page.png");
});

test("the picture of the page in the README: desktop, stored settings", async () => {
  const { browser, host } = current;
  await api(host.url, "set", ACCOUNT);
  const page = await newPage(browser, { viewport: DESKTOP });
  try {
    await open(page, host.url);
    await page.screenshot({ path: path.join(SCREENSHOTS, "settings-page-desktop.png") });
    assertNoConsoleErrors(page);
  } finally {
    await page.context().close();
  }
});

test("turning the tunnel on with an account saves it, and a reload shows it", async () => {
  const { page, host, root } = current;
  watchAnswers(page);
  await open(page, host.url);
  assert.equal(await badge(page).textContent(), "Tunnel off");
  assert.equal(await page.getByLabel("User name").isDisabled(), true);
  assert.ok(await page.getByText("stored only while the tunnel is on").isVisible());
  assert.equal(await page.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "none stored");

  // Keyboard only: Tab to each control, Space to tick, type the texts.
  await page.getByLabel("Tunnel on").focus();
  await page.keyboard.press("Space");
  assert.equal(await page.getByLabel("User name").isEnabled(), true);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Space"); // default IPv6 gateway
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.type("bob");
  await page.keyboard.press("Tab");
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press("Tab"); // the show/hide button
  await page.keyboard.press("Tab");
  await page.keyboard.type("provider-x");
  assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
  await page.keyboard.press("Enter");
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(await badge(page).textContent(), "Connecting…");

  await page.reload();
  await open(page, host.url);
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true);
  assert.equal(await page.getByLabel("User name").inputValue(), "bob");
  assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), "");
  assert.deepEqual(
    { ...storedRecord(root), raw: undefined },
    { anonymous: false, isp: "provider-x", username: "bob", password: PASSWORD, raw: undefined },
  );

  // Saving again without touching the password keeps it.
  await page.getByLabel("Provider").fill("provider-y");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(storedRecord(root).password, PASSWORD);
  assert.equal(storedRecord(root).isp, "provider-y");
  assert.ok(!(await page.locator("body").innerText()).includes(PASSWORD));
  passwordNeverShown();
});

test("the saved message goes away at the next edit", async () => {
  const { page, host } = current;
  await open(page, host.url);
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("Authentication").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  const saved = page.locator("#status-message").filter({ hasText: "The settings were saved." });
  await saved.waitFor();
  await page.getByLabel("Provider").fill("p");
  await saved.waitFor({ state: "detached" });
  assert.equal(await page.locator("#status-message").textContent(), "");
});

test("a lost connection is said in words, and Save works again", async () => {
  const { page, host } = current;
  page.allowedErrors.push(/Failed to load resource/);
  await open(page, host.url);
  await stopHost(host);
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("User name").fill("alice");
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#error-message").filter({ hasText: "The connection to the appliance was lost." }).waitFor();
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
  assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
  assert.equal(await badge(page).textContent(), "Unknown");
});

test("the page carries its own icon", async () => {
  const { page, host } = current;
  await open(page, host.url);
  const href = await page.locator('link[rel="icon"]').getAttribute("href");
  const response = await page.request.get(new URL(href, host.url).href);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-type"], /^image\/svg\+xml/);
  assert.match(await response.text(), /^<svg /);
});

test("the page runs under the host's content policy: no inline script or style, no data: URLs", async () => {
  const { page, host } = current;
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  const response = await page.goto(host.url);
  assert.equal(response.headers()["content-security-policy"], CSP);
  await open(page, host.url);
  await page.getByLabel("Tunnel on").check();
  await chooseGateway(page, false);
  await page.getByLabel("Authentication").uncheck();
  await page.getByRole("button", { name: "Show password" }).click();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(await page.evaluate(() => window.violations), []);
  const html = readFileSync(path.join(WWW, "index.html"), "utf8");
  assert.doesNotMatch(html, /<style|\sstyle=|<script(?![^>]*\ssrc=)|data:|\son[a-z]+=/i);
});
