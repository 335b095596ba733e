// The live state is read again every few seconds while the tab is visible, at once when it
// becomes visible again, and more often while a save settles.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, badge } from "./harness.mjs";

const current = fixture();

// Counts the page's "get" requests.
function countReads(page) {
  const counter = { reads: 0 };
  page.on("request", (request) => {
    if (request.url().endsWith("/webapi") && JSON.parse(request.postData()).method === "get") counter.reads++;
  });
  return counter;
}

test("a hidden tab doesn't read; it reads at once when visible again", async () => {
  const { page, host } = current;
  // The browser's own visibility can't be switched headless: the test switches what the page sees.
  await page.addInitScript(() => {
    let hidden = false;
    Object.defineProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible") });
    window.setHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event("visibilitychange"));
    };
  });
  const counter = countReads(page);
  await open(page, host.url);
  const first = counter.reads;
  await page.waitForTimeout(7000);
  assert.ok(counter.reads - first >= 2, `${counter.reads - first} reads in 7 s while visible`);

  await page.evaluate(() => window.setHidden(true));
  await page.waitForTimeout(300); // a read already under way may end
  const hiddenFrom = counter.reads;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await page.waitForTimeout(5000);
  assert.equal(counter.reads, hiddenFrom, "reads while hidden");
  assert.equal(await badge(page).textContent(), "Tunnel off");

  await page.evaluate(() => window.setHidden(false));
  await badge(page).filter({ hasText: "Connecting…" }).waitFor({ timeout: 1000 });
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
});

test("after a save the state is read every second while it settles", async () => {
  const { page, host } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  // The tunnel comes up on the third read after the save.
  let saved = false;
  let readsAfter = 0;
  await page.route("**/webapi", async (route) => {
    const { method } = JSON.parse(route.request().postData());
    if (method === "set") saved = true;
    if (method !== "get" || !saved) return route.fallback();
    const response = await route.fetch();
    const json = await response.json();
    if (++readsAfter >= 3) Object.assign(json.data, { tunnel_connected: true, tunnel_ip: "2001:db8::7/64" });
    return route.fulfill({ response, json });
  });
  await page.getByLabel("Provider").fill("isp-b");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  const savedAt = Date.now();
  assert.equal(await badge(page).textContent(), "Connecting…");
  await badge(page).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 6000 });
  const took = Date.now() - savedAt;
  assert.ok(took < 3000, `connected shown ${took} ms after the save`);
  assert.equal(await page.locator("#tunnel-ip").textContent(), "2001:db8::7/64");
  assert.equal(await page.locator("#state-note").textContent(), "");
});

test("a read that fails while the form is shown says so in the state card, and recovers", async () => {
  const { page, host } = current;
  page.allowedErrors.push(/Failed to load resource/);
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  await page.route("**/webapi", (route) => route.fulfill({ status: 503, body: "busy" }));
  await badge(page).filter({ hasText: "Unknown" }).waitFor({ timeout: 6000 });
  assert.equal(
    await page.locator("#state-note").textContent(),
    "The state could not be read: The appliance gave an answer that could not be read (HTTP 503).",
  );
  assert.equal(await page.getByLabel("User name").inputValue(), "alice", "the form stays");
  assert.equal(await page.locator("#error-message").textContent(), "");
  await page.unroute("**/webapi");
  await badge(page).filter({ hasText: "Connecting…" }).waitFor({ timeout: 6000 });
  assert.equal(await page.locator("#state-note").textContent(), "");
});

test("a read that meets the host's wait after wrong tokens says so once, and reads nothing until it ends", async () => {
  const { page, host } = current;
  page.allowedErrors.push(/status of 429/);
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(page, host.url);
  const counter = countReads(page);
  await page.route("**/webapi", (route) => route.fulfill({
    status: 429, headers: { "Retry-After": "6" }, contentType: "application/json",
    body: '{"success":false,"error":{"code":429,"message":"too many wrong tokens from this address: wait 6 s"}}',
  }));
  const note = page.locator("#state-note");
  await note.filter({ hasText: "Too many wrong access tokens" }).waitFor({ timeout: 5000 });
  assert.match(await note.textContent(),
    /^The state could not be read: Too many wrong access tokens came from this address: the appliance takes none until \d\d:\d\d:\d\d\.$/);
  const readsThen = counter.reads;
  await page.evaluate(() => {
    window.noteChanges = 0;
    new MutationObserver(() => window.noteChanges++).observe(document.getElementById("state-note"), { childList: true, subtree: true, characterData: true });
  });
  await page.waitForTimeout(4000);
  assert.equal(counter.reads, readsThen, "no read while the host makes the page wait");
  assert.equal(await page.evaluate(() => window.noteChanges), 0, "said once");
  await page.unroute("**/webapi");
  await badge(page).filter({ hasText: "Connecting…" }).waitFor({ timeout: 6000 });
  assert.equal(await note.textContent(), "");
});
