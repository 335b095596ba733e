// The live state with a real interface: the host and the browser run in a network namespace of
// this test's own, where the test makes "tun" with a global IPv6 address and removes it again
// while the page stays open.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { findChromium, startHost, stopHost, newPage, open, badge, assertNoConsoleErrors, chooseGateway } from "./harness.mjs";

const required = process.env.CI === "true" || Boolean(process.env.VEXA_REQUIRE_NETNS);
const WHY = "needs root and iproute2's ip, to make a network namespace";

function canMakeNamespaces() {
  if (process.getuid?.() !== 0) return false;
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const possible = canMakeNamespaces();
const ip = (ns, ...args) => execFileSync("ip", ["-n", ns, ...args], { stdio: ["ignore", "ignore", "pipe"] });

test("a tun that comes and goes shows and goes without a reload", { skip: !possible && !required && WHY }, async () => {
  assert.ok(possible, WHY);
  const ns = `vexa-page-${process.pid}-${Date.now() % 100000}`;
  const root = mkdtempSync(path.join(tmpdir(), `vexa-page-${process.pid}-`));
  let host = null;
  let browser = null;
  execFileSync("ip", ["netns", "add", ns]);
  try {
    ip(ns, "link", "set", "lo", "up");
    host = await startHost(root, [], ["ip", "netns", "exec", ns]);
    // Playwright speaks to Chromium over a pipe, which the wrapper passes on.
    const wrapper = path.join(root, "chromium-in-namespace");
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} ${findChromium()} "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await chromium.launch({ executablePath: wrapper, headless: true });
    const page = await newPage(browser, { policy: false });
    await open(page, host.url);
    await page.getByLabel("Tunnel on").check();
    await chooseGateway(page, false);
    await page.getByLabel("Authentication").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("The settings were saved.").waitFor();
    assert.equal(await badge(page).textContent(), "Connecting…");
    assert.equal(await page.locator("#tunnel-ip").textContent(), "—");
    await page.evaluate(() => (window.notReloaded = true));
    await page.getByLabel("Provider").fill("being typed");

    ip(ns, "tuntap", "add", "dev", "tun", "mode", "tun");
    ip(ns, "link", "set", "tun", "up");
    ip(ns, "-6", "addr", "add", "2001:db8::1/64", "dev", "tun", "nodad");
    await badge(page).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 10000 });
    assert.match(await page.locator("#tunnel-ip").textContent(), /^2001:db8::1(\/64)?$/);
    assert.equal(await page.getByLabel("Provider").inputValue(), "being typed");

    // A tunnel that was up and went down says since when, not "not connected".
    ip(ns, "link", "del", "tun");
    await badge(page).filter({ hasText: /^Disconnected at \d\d:\d\d$/ }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator("#tunnel-ip").textContent(), "—");
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assertNoConsoleErrors(page);
  } finally {
    await browser?.close();
    await stopHost(host);
    execFileSync("ip", ["netns", "del", ns]);
    rmSync(root, { recursive: true, force: true });
  }
});
