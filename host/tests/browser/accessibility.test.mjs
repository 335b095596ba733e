// Accessibility: axe-core finds no violations on first visit, while editing, after an error and
// in the token dialog, in the light and the dark scheme; field borders stand out 3:1.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import {
  fixture, api, open, newPage, assertAccessible, assertNoConsoleErrors, serviceScript, startHost, stopHost,
  screenshot, contrast, NOT_STARTED, DESKTOP, chooseGateway } from "./harness.mjs";

const current = fixture();

const SCHEMES = ["light", "dark"];

async function withScheme(colorScheme, work) {
  const page = await newPage(current.browser, { colorScheme, viewport: DESKTOP });
  try {
    await work(page);
    assertNoConsoleErrors(page);
  } finally {
    await page.context().close();
  }
}

for (const scheme of SCHEMES) {
  test(`no violations on first visit and while editing (${scheme})`, async () => {
    await api(current.host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_password: "pw" });
    await withScheme(scheme, async (page) => {
      await open(page, current.host.url);
      await assertAccessible(page, "on first visit");
      await page.getByLabel("Password", { exact: true }).fill("é".repeat(20));
      await page.getByRole("button", { name: "Show password" }).click();
      await page.getByLabel("User name").fill("");
      assert.notEqual(await page.locator("#tunnel_password-error").textContent(), "");
      await assertAccessible(page, "while editing, with problems shown");
      await screenshot(page, `settings-page-editing-${scheme}.png`);
    });
  });

  test(`no violations after an error (${scheme})`, async () => {
    serviceScript(current.root, '[ "$1" = stop ]');
    await withScheme(scheme, async (page) => {
      await open(page, current.host.url);
      await page.getByLabel("Tunnel on").check();
      await chooseGateway(page, false);
      await page.getByLabel("User name").fill("bob");
      await page.getByRole("button", { name: "Save" }).click();
      await page.locator("#error-message").filter({ hasText: NOT_STARTED }).waitFor();
      await assertAccessible(page, "after an error");
      await screenshot(page, `settings-page-error-${scheme}.png`);
    });
  });

  test(`field borders stand out at least 3:1 (${scheme})`, async () => {
    await withScheme(scheme, async (page) => {
      await open(page, current.host.url);
      await page.getByLabel("Tunnel on").check();
      const pairs = await page.evaluate(() =>
        ["tunnel_username", "tunnel_password", "tunnel_isp"].map((id) => {
          const field = document.getElementById(id);
          const card = document.getElementById("settings");
          return [getComputedStyle(field).borderTopColor, getComputedStyle(card).backgroundColor];
        }),
      );
      for (const [border, back] of pairs) {
        assert.ok(contrast(border, back) >= 3, `${border} on ${back}: ${contrast(border, back).toFixed(2)}:1`);
      }
    });
  });
}

test("no violations in the token dialog", async () => {
  await stopHost(current.host);
  writeFileSync(path.join(current.root, "token"), "test-token-0123456789abcdef\n", { mode: 0o600 });
  current.host = await startHost(current.root, ["--token-file", path.join(current.root, "token")]);
  current.page.allowedErrors.push(/status of 401/);
  const page = current.page;
  await page.goto(current.host.url);
  await page.getByRole("dialog").waitFor();
  await assertAccessible(page, "in the token dialog");
  await page.getByRole("dialog").getByRole("button", { name: "Continue" }).click();
  await assertAccessible(page, "in the token dialog, with its problem shown");
  await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Enter token" }).waitFor();
  await assertAccessible(page, 'with "Enter token"');
});
