// What every browser test of the settings page shares: Debian's Chromium, the real host with the
// stand-in platform in a temporary root, a page that fails its test on any console error, and
// the host's Content-Security-Policy laid over every answer, so that the page is checked
// against it whether or not the host sends it.
import { before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync, chmodSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const HOST = process.env.WEBAPI_HOST ?? path.resolve("../../../build/host/webapi-host");
export const SCREENSHOTS = process.env.SCREENSHOT_DIR ?? path.resolve("../../../build/browser");
export const CSP = "default-src 'self'; frame-ancestors 'none'";
export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 800 };
export const NOT_STARTED =
  "The tunnel service did not start with the new settings; the previous settings were put back";
// The limits that the host and the platform are built with, and the page's own from them.
export const TIME_LIMITS = JSON.parse(readFileSync(new URL("../../www/time-limits.json", import.meta.url), "utf8"));
export const HOST_WORST_SET_MS = (TIME_LIMITS.queue_wait_seconds +
  TIME_LIMITS.script_seconds * TIME_LIMITS.scripts_per_failing_set) * 1000;
export const SET_LIMIT_MS = HOST_WORST_SET_MS + TIME_LIMITS.margin_seconds * 1000;
// How long a stopped host may take to finish what it does (its grace is 10 s) before it is killed.
const STOP_WAIT_MS = 15000;
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
// Set by https.test.mjs: the host speaks HTTPS with this certificate and key.
const TLS_ARGS = process.env.WEBAPI_TLS_CERT
  ? ["--tls-cert", process.env.WEBAPI_TLS_CERT, "--tls-key", process.env.WEBAPI_TLS_KEY]
  : [];

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no Chromium on PATH; set CHROMIUM_PATH");
}

// Starts the host on a free port, run through `prefix` if given (a command and its arguments);
// resolves with its URL once it listens.
export function startHost(root, args = [], prefix = []) {
  const command = [...prefix, HOST, "--root", root, "--listen", "127.0.0.1:0", ...TLS_ARGS, ...args];
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/listening on (https?:\/\/\S+)/);
      if (match && TLS_ARGS.length && !match[1].startsWith("https:")) {
        reject(new Error(`not HTTPS: ${out}`));
      }
      if (match) resolve({ child, url: match[1], log: () => log });
    });
    child.on("exit", (code) => reject(new Error(`webapi-host exited with ${code}: ${log}`)));
  });
}

// Stops the host; with `wait`, resolves once it has exited, which takes until its kept-alive
// connections time out (5 s).
// Stops the host and waits until it is gone: it holds its root's lock while it runs, so the
// next host on that root can start only then. A host that outlives its stop is killed.
export async function stopHost(host) {
  if (!host || host.child.exitCode !== null || host.child.signalCode !== null) return;
  const exited = new Promise((resolve) => host.child.once("exit", resolve));
  host.child.kill("SIGTERM");
  const killer = setTimeout(() => host.child.kill("SIGKILL"), STOP_WAIT_MS);
  await exited;
  clearTimeout(killer);
}

// The stored tunnel record, its texts decoded from their fixed fields.
export function storedRecord(root) {
  const record = readFileSync(path.join(root, "etc/vexa/ipv6tunnel.conf"));
  assert.equal(record.length, 545);
  const text = (start, size) => {
    const field = record.subarray(start, start + size);
    return field.subarray(0, field.indexOf(0)).toString();
  };
  return {
    anonymous: record[0] !== 0,
    isp: text(1, 256),
    username: text(257, 256),
    password: text(513, 32),
    raw: record,
  };
}

// A tunnel service script in the root; `body` is a shell script run with start or stop.
export function serviceScript(root, body) {
  const script = path.join(root, "etc/vexa/services/vexatunnel");
  mkdirSync(path.dirname(script), { recursive: true });
  writeFileSync(script, `#!/bin/sh\n${body}\n`);
  chmodSync(script, 0o755);
}

export async function api(url, method, params = {}) {
  const response = await fetch(new URL("webapi", url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ api: "VEXA.Core.Network.IPv6Tunnel", version: 1, method, params }),
  });
  return response.json();
}

// The parameters of each "set" that a page sends, in order.
export function recordSets(page) {
  const sets = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/webapi") || request.method() !== "POST") return;
    const body = JSON.parse(request.postData());
    if (body.method === "set") sets.push(body.params);
  });
  return sets;
}

// Opens a page on `url` in its own context, with the host's Content-Security-Policy laid over
// every answer and every console error kept in page.consoleErrors.
// The policy is laid over by fetching each answer from this process, so `policy: false` is for
// a browser whose host this process can't reach.
export async function newPage(browser, { viewport = PHONE, colorScheme = "light", policy = true } = {}) {
  // Over HTTPS the certificate is the test's own, signed by no authority.
  const context = await browser.newContext({ viewport, colorScheme, ignoreHTTPSErrors: TLS_ARGS.length > 0 });
  if (policy) await context.route("**/*", async (route) => {
    try {
      const response = await route.fetch();
      await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": CSP } });
    } catch {
      await route.abort("connectionrefused").catch(() => {}); // the host was stopped
    }
  });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.allowedErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") page.consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => page.consoleErrors.push(`uncaught: ${error.message}`));
  return page;
}

// Fails on console errors, except those a test expects (page.allowedErrors, regular expressions).
// Lays edit(data) over the data of each real "get" answer that the page receives; other calls
// pass as they are. A read still on its way when the test has closed its page is dropped.
export async function overGet(page, edit) {
  await page.route("**/webapi", async (route) => {
    if (JSON.parse(route.request().postData()).method !== "get") return route.fallback();
    try {
      const response = await route.fetch();
      const json = await response.json();
      edit(json.data);
      await route.fulfill({ response, json });
    } catch {
      await route.abort("connectionrefused").catch(() => {}); // the page or the host is gone
    }
  });
}

export function assertNoConsoleErrors(page) {
  const unexpected = page.consoleErrors.filter((text) => !page.allowedErrors.some((allowed) => allowed.test(text)));
  assert.deepEqual(unexpected, [], "console errors");
}

export const badge = (page) => page.locator("#status-badge");

// Loads the page and waits until its first read has ended.
export async function open(page, url) {
  await page.goto(url);
  await badge(page).filter({ hasNotText: "Reading" }).waitFor();
  await page.waitForFunction(() => document.getElementById("settings").getAttribute("aria-busy") === "false");
}

// Runs axe-core on the page: no violations of WCAG 2.x A and AA or of best practice.
export async function assertAccessible(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    // Evaluated by the browser's debugger, so the page's policy doesn't apply to it.
    await page.evaluate(readFileSync(AXE, "utf8"));
  }
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"] }),
  );
  const violations = result.violations.map(
    (violation) => `${violation.id}: ${violation.help} (${violation.nodes.map((node) => node.target).join(", ")})`,
  );
  assert.deepEqual(violations, [], `accessibility violations ${what}`);
}

// Sets up the hooks of a test file: a browser for the file, a fresh root, host and page for each
// test. Returns an object whose members hold the current ones.
export function fixture({ viewport = PHONE } = {}) {
  const current = { browser: null, root: null, host: null, page: null };
  before(async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    current.browser = await chromium.launch({ executablePath: findChromium(), headless: true });
  });
  after(async () => {
    await current.browser?.close();
  });
  beforeEach(async () => {
    current.root = mkdtempSync(path.join(tmpdir(), `vexa-page-${process.pid}-`));
    current.host = await startHost(current.root);
    current.page = await newPage(current.browser, { viewport });
  });
  afterEach(async () => {
    const page = current.page;
    await page?.context().close();
    await stopHost(current.host);
    rmSync(current.root, { recursive: true, force: true });
    if (page) assertNoConsoleErrors(page);
  });
  return current;
}

export function screenshot(page, name) {
  return page.screenshot({ path: path.join(SCREENSHOTS, name), fullPage: true });
}

// Makes the user's explicit default-gateway choice, which Save asks for when the tunnel is
// turned on from off (the appliance can't tell the choice while the tunnel is off).
export async function chooseGateway(page, value) {
  const box = page.getByLabel("Default IPv6 gateway");
  await box.click();
  if ((await box.isChecked()) !== value) await box.click();
}

// The contrast ratio of two CSS colours of the form rgb(r, g, b).
export function contrast(first, second) {
  const luminance = (color) => {
    const [r, g, b] = color.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((value) => {
      const channel = value / 255;
      return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

