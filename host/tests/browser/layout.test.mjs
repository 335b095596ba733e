// The page's layout and its helps: at 360 px nothing is cut or scrolls sideways and the address
// wraps only at a colon; Copy copies it; at 320 px and 1280 px values of 255 bytes without a
// space, stored, typed and in conflict, wrap instead of widening the page, and the password hint
// and the token dialog fit; lines that come and go keep their space; disabled fields look
// disabled; every field has a help text, and a tunnel that stays unconnected gets a note on what
// to check. Saves the screenshots at 320 px, 360 px and 1280 px.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import {
  fixture, api, open, badge, newPage, assertAccessible, assertNoConsoleErrors, screenshot, contrast,
  startHost, stopHost, overGet, DESKTOP, SCREENSHOTS } from "./harness.mjs";

const current = fixture();
const NARROW = { width: 360, height: 800 };
const NARROWEST = { width: 320, height: 640 };
// 255 bytes without a space, of wide letters: the longest that the user name and the provider
// take. The password takes 31.
const long = (letters) => letters.repeat(Math.ceil(255 / letters.length)).slice(0, 255);
const LONG = {
  tunnel_username: long("WMw_"), tunnel_isp: long("MW.m"), tunnel_password: long("QWqw").slice(0, 31),
};
const ADDRESS = "2001:0db8:85a3:0000:0000:8a2e:0370:7334/64";
const ACCOUNT = {
  tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_password: "pw", tunnel_isp: "provider",
  is_default_gateway: true,
};

// Lays a connected tunnel with `address` over the real answers of "get".
async function connected(page, address = ADDRESS) {
  await overGet(page, (data) => Object.assign(data, { tunnel_connected: true, tunnel_ip: address }));
}

// What widens the page: its scroll width, and the elements whose right edge is past the screen.
function sideways(page) {
  return page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    wide: [...document.querySelectorAll("body *")]
      .filter((element) => element.getClientRects().length && element.getBoundingClientRect().right > innerWidth + 0.5)
      .map((element) => element.id || element.tagName),
  }));
}

async function assertNoSideways(page, viewport, when) {
  const layout = await sideways(page);
  assert.ok(layout.scroll <= viewport.width, `scrolls sideways ${when}: ${layout.scroll} px`);
  assert.deepEqual(layout.wide, [], `elements wider than the screen ${when}`);
}

// The placeholders that don't fit their fields, measured in a line of the placeholder's own font.
function cutPlaceholders(page) {
  return page.evaluate(() => {
    return [...document.querySelectorAll("input[placeholder]")].filter((input) => {
      if (!input.placeholder) return false;
      const style = getComputedStyle(input, "::placeholder");
      const line = document.createElement("span");
      for (const property of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "fontStretch", "letterSpacing"]) {
        line.style[property] = style[property];
      }
      Object.assign(line.style, { position: "absolute", whiteSpace: "pre", visibility: "hidden" });
      line.textContent = input.placeholder;
      document.body.append(line);
      const width = line.getBoundingClientRect().width;
      line.remove();
      const field = getComputedStyle(input);
      const room = input.clientWidth - parseFloat(field.paddingLeft) - parseFloat(field.paddingRight);
      return width > room;
    }).map((input) => `${input.id}: ${input.placeholder}`);
  });
}

async function withPage(options, work) {
  const page = await newPage(current.browser, options);
  try {
    await work(page);
    assertNoConsoleErrors(page);
  } finally {
    await page.context().close();
  }
}

test("at 360 px nothing is cut or scrolls sideways, the address wraps only at a colon, and Copy copies it", async () => {
  const { host } = current;
  await api(host.url, "set", ACCOUNT);
  await withPage({ viewport: NARROW }, async (page) => {
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
    await connected(page);
    await open(page, host.url);
    await page.locator("#tunnel-ip").filter({ hasText: "7334" }).waitFor();
    const layout = await page.evaluate(() => {
      const wide = [...document.querySelectorAll("body *")]
        .filter((element) => element.getClientRects().length && element.getBoundingClientRect().right > innerWidth + 0.5)
        .map((element) => element.id || element.tagName);
      // Where the address breaks: the last character before each new line.
      const text = document.getElementById("tunnel-ip");
      const breaks = [];
      let lastTop = null;
      let before = "";
      for (const node of text.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        for (let i = 0; i < node.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = range.getBoundingClientRect().top;
          if (lastTop !== null && top > lastTop + 1) breaks.push(before);
          lastTop = top;
          before = node.data[i];
        }
      }
      return { scroll: document.documentElement.scrollWidth, wide, breaks, lines: text.getClientRects().length };
    });
    assert.ok(layout.scroll <= NARROW.width, `scrolls sideways: ${layout.scroll} px`);
    assert.deepEqual(layout.wide, [], "elements wider than the screen");
    assert.deepEqual(await cutPlaceholders(page), [], "placeholders cut");
    assert.ok(layout.breaks.every((character) => character === ":"), `address breaks after ${layout.breaks}`);
    assert.equal(await page.locator("#tunnel-ip").textContent(), ADDRESS);

    const copy = page.getByRole("button", { name: "Copy IPv6 address", exact: true });
    await copy.click();
    await page.getByRole("button", { name: "Copied IPv6 address", exact: true }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ADDRESS);
    await assertAccessible(page, "at 360 px");
    await screenshot(page, "settings-page-360.png");
  });
  await withPage({ viewport: DESKTOP }, async (page) => {
    await connected(page);
    await open(page, host.url);
    await page.locator("#tunnel-ip").filter({ hasText: "7334" }).waitFor();
    await page.screenshot({ path: path.join(SCREENSHOTS, "settings-page-1280.png") });
  });
});

for (const viewport of [NARROWEST, DESKTOP]) {
  test(`at ${viewport.width} px, values of 255 bytes without a space wrap: stored, typed and in conflict`, async () => {
    const { host } = current;
    await api(host.url, "set", { ...ACCOUNT, ...LONG });
    await withPage({ viewport }, async (page) => {
      // Reads only when asked, so that the change made elsewhere below waits for Save.
      await page.addInitScript(() => Object.defineProperty(document, "visibilityState", { get: () => "hidden" }));
      await open(page, host.url);
      assert.equal(await page.getByLabel("User name").inputValue(), LONG.tunnel_username);
      await assertNoSideways(page, viewport, "with the values stored");
      assert.deepEqual(await cutPlaceholders(page), [], "placeholders cut");

      // Typed: the password's too long, and says so beside it.
      await page.getByLabel("User name").fill(long("MWmw"));
      await page.getByLabel("Provider").fill(long("W-Mm"));
      await page.getByLabel("Password", { exact: true }).fill(long("WqMq"));
      assert.match(await page.locator("#tunnel_password-error").textContent(), /224 bytes too long/);
      await assertNoSideways(page, viewport, "with the values typed");

      // Changed elsewhere too: both values of each field are shown, wrapped.
      await page.getByLabel("Password", { exact: true }).fill("");
      const theirs = { tunnel_username: long("mWMw"), tunnel_isp: long("WmM-") };
      await api(host.url, "set", { ...ACCOUNT, ...LONG, ...theirs });
      await page.getByRole("button", { name: "Save" }).click();
      const panel = page.getByRole("group", { name: "Changed here and elsewhere" });
      await panel.waitFor();
      const shown = await panel.textContent();
      for (const value of [long("MWmw"), long("W-Mm"), ...Object.values(theirs)]) {
        assert.ok(shown.includes(value), `the conflict shows ${value.slice(0, 8)}…`);
      }
      await assertNoSideways(page, viewport, "with the conflicts shown");
      await assertAccessible(page, `with long values at ${viewport.width} px`);
      await screenshot(page, `settings-page-long-values-${viewport.width}.png`);
    });
  });
}

test("at 320 px the password hint and the token dialog fit", async () => {
  const { browser, root } = current;
  await api(current.host.url, "set", ACCOUNT);
  await withPage({ viewport: NARROWEST }, async (page) => {
    await open(page, current.host.url);
    assert.equal(await page.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "kept; type to replace");
    assert.deepEqual(await cutPlaceholders(page), [], "placeholders cut");
    await assertNoSideways(page, NARROWEST, "with a password stored");
    await screenshot(page, "settings-page-320.png");
  });

  await stopHost(current.host);
  writeFileSync(path.join(root, "token"), "test-token-0123456789abcdef\n", { mode: 0o600 });
  current.host = await startHost(root, ["--token-file", path.join(root, "token")]);
  await withPage({ viewport: NARROWEST }, async (page) => {
    page.allowedErrors.push(/status of 401/);
    await page.goto(current.host.url);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    // A wrong one, so that its message is shown too.
    await dialog.getByLabel("Token").fill("W".repeat(40));
    await dialog.getByRole("button", { name: "Continue" }).click();
    await page.locator("#token-error").filter({ hasText: "not accepted" }).waitFor();
    const cut = await page.evaluate(() => {
      const box = document.getElementById("token-dialog").getBoundingClientRect();
      const inside = [...document.querySelectorAll("#token-dialog *")]
        .filter((element) => element.getClientRects().length)
        .filter((element) => {
          const rect = element.getBoundingClientRect();
          return rect.left < box.left - 0.5 || rect.right > box.right + 0.5;
        })
        .map((element) => element.id || element.tagName);
      return { left: box.left, right: box.right, inside };
    });
    assert.ok(cut.left >= 0 && cut.right <= NARROWEST.width, `the dialog spans ${cut.left} to ${cut.right} px`);
    assert.deepEqual(cut.inside, [], "cut by the dialog's edges");
    await assertNoSideways(page, NARROWEST, "with the token dialog");
    await screenshot(page, "settings-page-token-320.png");
  });
});

test("lines that come and go keep their space; disabled fields look disabled; messages are polite", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await open(page, host.url);
  // Places on the page, not in the window: the page may scroll to show the result.
  const top = (selector) => page.locator(selector).evaluate((element) => element.getBoundingClientRect().top + scrollY);
  const settingsTop = await top("#settings");
  const messagesTop = await top("#messages");
  assert.equal(await page.locator("#save-reason").textContent(), "Nothing changed.");
  await page.getByLabel("Provider").fill("provider-2");
  assert.equal(await page.locator("#save-reason").textContent(), "");
  assert.equal(await top("#messages"), messagesTop, "the reason's line keeps its space");
  await page.getByRole("button", { name: "Save" }).click();
  await badge(page).filter({ hasText: "Connecting…" }).waitFor();
  assert.equal(await top("#settings"), settingsTop, "the state card keeps its note's space");
  assert.equal(await page.locator("#messages").getAttribute("aria-live"), "polite");
  assert.equal(await page.locator("#messages #error-message").count(), 1);
  assert.equal(await page.locator("#messages #status-message").count(), 1);

  // Turned off: the account fields are disabled, and look it, their borders still at 3:1.
  await page.getByLabel("Tunnel on").uncheck();
  const looks = await page.evaluate(() => {
    const style = (id) => getComputedStyle(document.getElementById(id));
    return {
      disabled: document.getElementById("tunnel_isp").disabled,
      style: style("tunnel_isp").borderTopStyle,
      background: style("tunnel_isp").backgroundColor,
      card: getComputedStyle(document.getElementById("settings")).backgroundColor,
      border: style("tunnel_isp").borderTopColor,
    };
  });
  assert.equal(looks.disabled, true);
  assert.equal(looks.style, "dashed");
  assert.notEqual(looks.background, looks.card, "a disabled field has a face of its own");
  assert.ok(contrast(looks.border, looks.card) >= 3, `${looks.border} on ${looks.card}`);
  await assertAccessible(page, "with disabled fields");
});

test("every field has a help text, and a tunnel that doesn't connect within 30 s says what to check", async () => {
  const { page, host } = current;
  await api(host.url, "set", ACCOUNT);
  await page.clock.install();
  await open(page, host.url);
  const helps = await page.evaluate(() =>
    ["tunnel_enable", "is_default_gateway", "tunnel_auth", "tunnel_username", "tunnel_password", "tunnel_isp"].map((id) => {
      const ids = document.getElementById(id).getAttribute("aria-describedby").split(" ");
      return [id, ids.map((part) => document.getElementById(part)).some((element) => element.classList.contains("help") && element.textContent.trim())];
    }),
  );
  for (const [id, has] of helps) assert.equal(has, true, `${id} has a help text`);

  // Connecting, not red, while the tunnel may still come up; then what to check.
  const help = page.locator("#connect-help");
  await page.clock.fastForward(20000);
  await page.waitForTimeout(300);
  assert.equal(await help.textContent(), "", "not yet after 20 s");
  assert.equal(await badge(page).textContent(), "Connecting…");
  assert.equal(await badge(page).getAttribute("class"), "badge connecting");
  await assertAccessible(page, "while connecting");
  await page.clock.fastForward(12000);
  await help.filter({ hasText: "Not connected" }).waitFor();
  assert.equal(await help.textContent(),
    "Not connected after 30 seconds. Check the user name, the password and the provider, and the tunnel service's log on the appliance.");
  assert.equal(await badge(page).textContent(), "Not connected");
  await assertAccessible(page, "with the note on what to check");
});

// The sum of the layout shifts that the page's first read made, with their elements.
async function firstReadShifts(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const shifts = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        shifts.push({ value: entry.value, nodes: entry.sources.map((source) => source.node?.id || source.node?.nodeName) });
      }
    }).observe({ type: "layout-shift", buffered: true });
    setTimeout(() => resolve(shifts), 500);
  }));
}

const FIRST_READS = [
  { what: "a tunnel that is off", settings: null, link: false },
  { what: "a tunnel that is connecting", settings: ACCOUNT, link: false },
  // An address as a provider gives one, which fits a line at phone width.
  { what: "a connected tunnel with its address", settings: ACCOUNT, link: "2001:db8:8722:13e7::1" },
];

for (const { what, settings, link } of FIRST_READS) {
  test(`the first read keeps the page's layout: ${what}`, async () => {
    const { page, host } = current;
    if (settings) await api(host.url, "set", settings);
    if (link) await connected(page, link);
    await open(page, host.url);
    const shifts = await firstReadShifts(page);
    const total = shifts.reduce((sum, shift) => sum + shift.value, 0);
    assert.ok(total < 0.001, `layout shift ${total.toFixed(4)}: ${JSON.stringify(shifts)}`);
  });
}
