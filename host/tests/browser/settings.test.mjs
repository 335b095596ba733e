// The settings page of webapi-host in headless Chromium, against the real host with the
// stand-in platform in a temporary root.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const HOST = process.env.WEBAPI_HOST ?? path.resolve("../../../build/host/webapi-host");
const SCREENSHOTS = process.env.SCREENSHOT_DIR ?? path.resolve("../../../build/browser");
const PASSWORD = "s3cret-Pw!";

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no Chromium on PATH; set CHROMIUM_PATH");
}

// Starts the host on a free port; resolves with its URL once it listens.
function startHost(root, args = []) {
  const child = spawn(HOST, ["--root", root, "--listen", "127.0.0.1:0", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/listening on (http:\/\/\S+)/);
      if (match) resolve({ child, url: match[1], log: () => log });
    });
    child.on("exit", (code) => reject(new Error(`webapi-host exited with ${code}: ${log}`)));
  });
}

function storedUsername(root) {
  const record = readFileSync(path.join(root, "etc/vexa/ipv6tunnel.conf"));
  assert.equal(record.length, 545);
  return record.subarray(257, record.indexOf(0, 257)).toString();
}

async function api(url, method, params = {}) {
  const response = await fetch(new URL("webapi", url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ api: "VEXA.Core.Network.IPv6Tunnel", version: 1, method, params }),
  });
  return response.json();
}

let browser;
let root;
let host;
let page;
let answers; // bodies of every /webapi answer the page received

before(async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(), headless: true });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  root = mkdtempSync(path.join(tmpdir(), "vexa-page-"));
  host = await startHost(root);
  page = await browser.newPage({ viewport: { width: 390, height: 844 } }); // a phone's width
  answers = [];
  page.on("response", (response) => {
    // An answer to a page that was reloaded meanwhile has no body left to read.
    if (response.url().includes("/webapi")) response.text().then((text) => answers.push(text), () => {});
  });
});

afterEach(async () => {
  await page?.close();
  host?.child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
});

const badge = () => page.locator("#status-badge");

async function open() {
  await page.goto(host.url);
  await badge().filter({ hasNotText: "Reading" }).waitFor();
  await page.waitForFunction(() => document.getElementById("settings").getAttribute("aria-busy") === "false");
}

function passwordNeverShown() {
  for (const answer of answers) assert.ok(!answer.includes(PASSWORD), `answer shows the password: ${answer}`);
}

test("the page shows the stored settings", async () => {
  await api(host.url, "set", {
    tunnel_enable: true, is_default_gateway: true, tunnel_auth: true,
    tunnel_username: "alice", tunnel_password: PASSWORD, tunnel_isp: "provider",
  });
  await open();
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true);
  assert.equal(await page.getByLabel("Authentication").isChecked(), true);
  assert.equal(await page.getByLabel("User name").inputValue(), "alice");
  assert.equal(await page.getByLabel("Provider").inputValue(), "provider");
  assert.equal(await page.getByLabel("Password").inputValue(), "********");
  assert.equal(await badge().textContent(), "Not connected");
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true);
  assert.ok(!(await page.locator("body").innerText()).includes(PASSWORD));
  passwordNeverShown();
  await page.screenshot({ path: path.join(SCREENSHOTS, "settings-page.png"), fullPage: true });
});

test("turning the tunnel on with an account saves it, and a reload shows it", async () => {
  await open();
  assert.equal(await badge().textContent(), "Tunnel off");
  assert.equal(await page.getByLabel("User name").isDisabled(), true);
  assert.ok(await page.getByText("stored only while the tunnel is on").isVisible());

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
  await page.keyboard.press("Tab");
  await page.keyboard.type("provider-x");
  assert.equal(await page.getByRole("button", { name: "Save" }).isEnabled(), true);
  await page.keyboard.press("Enter");
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(await badge().textContent(), "Not connected");

  await page.reload();
  await open();
  assert.equal(await page.getByLabel("Tunnel on").isChecked(), true);
  assert.equal(await page.getByLabel("Default IPv6 gateway").isChecked(), true);
  assert.equal(await page.getByLabel("User name").inputValue(), "bob");
  assert.equal(await page.getByLabel("Password").inputValue(), "********");
  assert.equal(storedUsername(root), "bob");
  assert.ok(readFileSync(path.join(root, "etc/vexa/ipv6tunnel.conf")).includes(PASSWORD));

  // Saving again without touching the password keeps it.
  await page.getByLabel("Provider").fill("provider-y");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.ok(readFileSync(path.join(root, "etc/vexa/ipv6tunnel.conf")).includes(PASSWORD));
  assert.ok(!(await page.locator("body").innerText()).includes(PASSWORD));
  passwordNeverShown();
});

test("a service that fails to start shows why, and the old settings", async () => {
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_password: PASSWORD });
  const script = path.join(root, "etc/vexa/services/vexatunnel");
  mkdirSync(path.dirname(script), { recursive: true });
  writeFileSync(script, '#!/bin/sh\n[ "$1" = stop ]\n');
  chmodSync(script, 0o755);

  await open();
  await page.getByLabel("User name").fill("mallory");
  await page.getByRole("button", { name: "Save" }).click();
  await page
    .getByText("The tunnel service did not start with the new settings; the previous settings were put back.")
    .waitFor();
  assert.equal(await page.getByLabel("User name").inputValue(), "alice");
  assert.equal(storedUsername(root), "alice");
  await page.screenshot({ path: path.join(SCREENSHOTS, "settings-page-4314.png"), fullPage: true });
  passwordNeverShown();
});

test("a lost connection is said in words", async () => {
  await open();
  host.child.kill("SIGTERM");
  await new Promise((resolve) => host.child.once("exit", resolve));
  await page.getByLabel("Tunnel on").check();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The connection to the appliance was lost.").waitFor();
});

test("a host that wants a token asks for it once and sends it", async () => {
  host.child.kill("SIGTERM");
  writeFileSync(path.join(root, "token"), "page-t0ken\n", { mode: 0o600 });
  host = await startHost(root, ["--token-file", path.join(root, "token")]);
  let asked = 0;
  page.on("dialog", () => asked++); // no browser prompt is used
  await page.goto(host.url);
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  await dialog.getByLabel("Token").fill("page-t0ken");
  await dialog.getByRole("button", { name: "Continue" }).click();
  await badge().filter({ hasText: "Tunnel off" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("webapi-access-token")), "page-t0ken");

  await page.getByLabel("Tunnel on").check();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.equal(asked, 0);
  assert.equal(await dialog.isVisible(), false);
  assert.ok(!host.log().includes("page-t0ken"));
});
