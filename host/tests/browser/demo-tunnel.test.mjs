// The demo tunnel service behind the page: the host runs in network and PID namespaces of this
// test's own (and a user namespace without root) with the real service script of the build and
// a provider's account; the browser joins the network namespace. The tunnel recorded as on but
// not up shows "Not connected"; saving the account's password connects it; a wrong password
// brings the old tunnel back; turning it off removes tun.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  HOST,
  SCREENSHOTS,
  DESKTOP,
  NOT_STARTED,
  findChromium,
  startHost,
  stopHost,
  newPage,
  open,
  badge,
  screenshot,
  assertNoConsoleErrors,
} from "./harness.mjs";

const SERVICE = process.env.VEXA_DEMO_TUNNEL_SCRIPT ?? path.resolve(path.dirname(HOST), "../platform/demo/vexatunnel");
const ACCOUNT = { user: "alice", password: "s3cret", provider: "provider" };
const required = process.env.CI === "true" || Boolean(process.env.VEXA_REQUIRE_NETNS);
const asRoot = process.getuid?.() === 0;
// Without root, a user namespace maps this user to its root; TUN devices need /dev/net/tun open.
const UNSHARE = [...(asRoot ? [] : ["--map-root-user"]), "--net", "--pid", "--fork", "--kill-child"];
const NSENTER = asRoot ? ["-n"] : ["-U", "-n", "--preserve-credentials"];

function whyNot() {
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
    execFileSync("openssl", ["version"], { stdio: "ignore" });
  } catch {
    return "needs iproute2's ip and openssl";
  }
  if (!asRoot) {
    try {
      execFileSync("sh", ["-c", "[ -r /dev/net/tun ] && [ -w /dev/net/tun ]"]);
    } catch {
      return "needs root, or /dev/net/tun open to all users";
    }
  }
  try {
    execFileSync("unshare", [...UNSHARE, "true"], { stdio: "ignore" });
  } catch {
    return `needs namespaces: unshare ${UNSHARE.join(" ")} failed`;
  }
  return "";
}

const why = whyNot();
const hasPing = (() => {
  try {
    execFileSync("sh", ["-c", "command -v ping"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

// A record of the stand-in's store: anonymous flag, then provider, user name and password.
function record({ provider, user, password }) {
  const bytes = Buffer.alloc(545);
  bytes.write(provider, 1);
  bytes.write(user, 257);
  bytes.write(password, 513);
  return bytes;
}

function write(root, file, content, mode) {
  const at = path.join(root, file);
  mkdirSync(path.dirname(at), { recursive: true, mode: 0o700 });
  writeFileSync(at, content, { mode });
  chmodSync(at, mode);
}

// A root where the tunnel is recorded as on with the demo account but a password that the
// provider no longer takes, and not up, as a host finds it after a restart; and the provider's
// account file with the password's crypt(3) hash.
function prepareRoot(root) {
  write(root, "etc/vexa/services/vexatunnel", readFileSync(SERVICE), 0o755);
  const hash = execFileSync("openssl", ["passwd", "-6", "-stdin"], { input: ACCOUNT.password }).toString().trim();
  write(root, `etc/vexa/tunnel-accounts/${ACCOUNT.provider}`, `${ACCOUNT.user}:${hash}\n`, 0o600);
  write(root, "etc/vexa/ipv6tunnel.conf", record({ ...ACCOUNT, password: "old-password" }), 0o600);
  write(root, "tmp/ipv6tunnel_info", "is_default_gateway=yes\n", 0o644);
  write(root, "run/vexa/services/vexatunnel", "started\n", 0o644);
}

// The host's PID as this process sees it: the only child of unshare.
function hostPid(host) {
  const children = readFileSync(`/proc/${host.child.pid}/task/${host.child.pid}/children`, "utf8").trim();
  assert.match(children, /^\d+$/, "unshare has one child, the host");
  return children;
}

test("the demo service connects the account, rolls a wrong password back and goes off", { skip: why !== "" && !required ? why : false, timeout: 90000 }, async (t) => {
  assert.equal(why, "", why);
  const root = mkdtempSync(path.join(tmpdir(), `vexa-demo-${process.pid}-`));
  let host = null;
  let pid = null;
  let browser = null;
  try {
    prepareRoot(root);
    host = await startHost(root, [], ["unshare", ...UNSHARE, "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]);
    pid = hostPid(host);
    const inside = (...command) => execFileSync("nsenter", ["-t", pid, ...NSENTER, ...command], { stdio: ["ignore", "pipe", "pipe"] }).toString();
    const tunAddresses = () => {
      try {
        return inside("ip", "-6", "-o", "addr", "show", "dev", "tun", "scope", "global")
          .split("\n")
          .filter(Boolean)
          .map((line) => line.split(/\s+/)[3]);
      } catch {
        return null; // no tun
      }
    };
    const defaultRoute = () => inside("ip", "-6", "route", "show", "default").includes("dev tun");

    const wrapper = path.join(root, "chromium-in-namespace");
    writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${pid} ${NSENTER.join(" ")} ${findChromium()} "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await chromium.launch({ executablePath: wrapper, headless: true });
    // This process can't reach the host in its namespace, so the policy is not laid over.
    const page = await newPage(browser, { viewport: DESKTOP, policy: false });
    page.setDefaultTimeout(10000);
    await open(page, host.url);
    // On, but never up: it gets its time to connect first.
    assert.equal(await badge(page).textContent(), "Connecting…");
    assert.equal(tunAddresses(), null, "no tun before the service starts");

    // The account's password as the README gives it.
    await page.getByLabel("Password", { exact: true }).fill(ACCOUNT.password);
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("The settings were saved.").waitFor();
    await badge(page).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 3000 });
    const address = await page.locator("#tunnel-ip").textContent();
    assert.match(address, /^2001:db8:[0-9a-f:]+$/);
    assert.deepEqual(tunAddresses(), [`${address}/64`]);
    assert.equal(defaultRoute(), true, "the default IPv6 route goes through tun");
    if (hasPing || required) inside("ping", "-6", "-c", "1", "-W", "2", address);
    else t.diagnostic("ping is not installed (scripts/install-deps native brings it); not pinged");
    mkdirSync(SCREENSHOTS, { recursive: true });
    await screenshot(page, "demo-tunnel-connected.png");

    await page.getByLabel("Password", { exact: true }).fill("not-the-password");
    await page.getByLabel("Default IPv6 gateway").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#error-message").filter({ hasText: NOT_STARTED }).waitFor();
    assert.equal(await page.locator("#error-message").textContent(), `${NOT_STARTED}, and the tunnel runs with them again.`);
    await badge(page).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 3000 });
    assert.equal(await page.locator("#tunnel-ip").textContent(), address);
    assert.deepEqual(tunAddresses(), [`${address}/64`], "the old tunnel is back");
    assert.equal(defaultRoute(), true, "with the old settings' default route");
    await screenshot(page, "demo-tunnel-wrong-password.png");

    await page.getByLabel("Tunnel on").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await badge(page).filter({ hasText: "Tunnel off" }).waitFor({ timeout: 3000 });
    assert.equal(tunAddresses(), null, "tun is gone");
    assert.equal(defaultRoute(), false, "and its route");
    assertNoConsoleErrors(page);
  } finally {
    await browser?.close();
    // The host itself is stopped, so that it ends as it does at SIGTERM; with it end its PID
    // namespace, the process that holds tun, and the network namespace.
    if (pid) {
      const exited = new Promise((resolve) => host.child.once("exit", resolve));
      process.kill(Number(pid), "SIGTERM");
      if (host.child.exitCode === null) await exited;
    }
    await stopHost(host, { wait: true });
    rmSync(root, { recursive: true, force: true });
  }
});
