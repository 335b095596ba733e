// Accessibility: axe-core finds no violations on first visit, while editing, after an error and
// in the token dialog, in the light and the dark scheme; field borders stand out 3:1, and the
// text of disabled controls 4.5:1 (which axe doesn't check: disabled controls are exempt there).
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

// Every disabled control's text (its label, value and placeholder) against what lies behind it:
// [what, colour, background], the colours as rgb().
function disabledTexts(page) {
  return page.evaluate(() => {
    const opaque = (color) => !/^rgba\(.*, 0\)$/.test(color) && color !== "transparent";
    const behind = (element) => {
      for (let at = element; at; at = at.parentElement) {
        const back = getComputedStyle(at).backgroundColor;
        if (opaque(back)) return back;
      }
      return getComputedStyle(document.documentElement).backgroundColor;
    };
    const texts = [];
    for (const control of document.querySelectorAll("button:disabled, input:disabled")) {
      if (!control.getClientRects().length) continue;
      const what = control.id || control.textContent;
      if (control.tagName === "BUTTON") texts.push([`${what}'s label`, getComputedStyle(control).color, behind(control)]);
      if (control.value && control.type !== "checkbox" && control.type !== "radio") {
        texts.push([`${what}'s value`, getComputedStyle(control).color, behind(control)]);
      }
      if (control.placeholder && !control.value) {
        texts.push([`${what}'s placeholder`, getComputedStyle(control, "::placeholder").color, behind(control)]);
      }
      for (const label of control.labels ?? []) texts.push([`${what}'s label`, getComputedStyle(label).color, behind(label)]);
    }
    return texts;
  });
}

for (const scheme of SCHEMES) {
  test(`the text of disabled controls stands out at least 4.5:1 (${scheme})`, async () => {
    const { host } = current;
    await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_password: "pw", tunnel_isp: "isp" });
    const states = {
      "before the first read": async (page) => {
        await page.route("**/webapi", (route) => route.abort("connectionrefused"));
        page.allowedErrors.push(/ERR_CONNECTION_REFUSED|Failed to load resource/);
        await page.goto(host.url);
        await page.locator("#form-note").filter({ hasText: "Not loaded" }).waitFor();
      },
      "with nothing changed": (page) => open(page, host.url),
      "with the tunnel off": async (page) => {
        await api(host.url, "set", { tunnel_enable: false });
        await open(page, host.url);
      },
    };
    const seen = new Set();
    for (const [state, reach] of Object.entries(states)) {
      await withScheme(scheme, async (page) => {
        await reach(page);
        const texts = await disabledTexts(page);
        for (const [what, color, back] of texts) {
          seen.add(what);
          const ratio = contrast(color, back);
          assert.ok(ratio >= 4.5, `${state}: ${what}, ${color} on ${back}: ${ratio.toFixed(2)}:1`);
        }
        await screenshot(page, `settings-page-disabled-${state.replaceAll(" ", "-")}-${scheme}.png`);
      });
    }
    // Each kind of disabled control was there to be measured.
    for (const what of ["save's label", "discard's label", "password-toggle's label", "tunnel_username's value",
      "tunnel_password's placeholder", "tunnel_enable's label"]) {
      assert.ok(seen.has(what), `no disabled ${what} was measured: ${[...seen].join(", ")}`);
    }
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
