// The page's layout and its helps: at 360 px nothing is cut or scrolls sideways and the address
// wraps only at a colon; Copy copies it; lines that come and go keep their space; disabled fields
// look disabled; every field has a help text, and a tunnel that stays unconnected gets a note on
// what to check. Saves the screenshots at 360 px and 1280 px.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fixture, api, open, badge, newPage, assertAccessible, assertNoConsoleErrors, screenshot, contrast, DESKTOP, SCREENSHOTS } from "./harness.mjs";

const current = fixture();
const NARROW = { width: 360, height: 800 };
const ADDRESS = "2001:0db8:85a3:0000:0000:8a2e:0370:7334/64";
const ACCOUNT = {
  tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_password: "pw", tunnel_isp: "provider",
  is_default_gateway: true,
};

// Lays a connected tunnel with `address` over the real answers of "get".
async function connected(page, address = ADDRESS) {
  await page.route("**/webapi", async (route) => {
    if (JSON.parse(route.request().postData()).method !== "get") return route.fallback();
    const response = await route.fetch();
    const json = await response.json();
    Object.assign(json.data, { tunnel_connected: true, tunnel_ip: address });
    return route.fulfill({ response, json });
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
      // Placeholders fit their fields.
      const canvas = document.createElement("canvas").getContext("2d");
      const cut = [...document.querySelectorAll("input[placeholder]")].filter((input) => {
        const style = getComputedStyle(input);
        canvas.font = style.font;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return input.placeholder && canvas.measureText(input.placeholder).width > room;
      }).map((input) => input.id);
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
      return { scroll: document.documentElement.scrollWidth, wide, cut, breaks, lines: text.getClientRects().length };
    });
    assert.ok(layout.scroll <= NARROW.width, `scrolls sideways: ${layout.scroll} px`);
    assert.deepEqual(layout.wide, [], "elements wider than the screen");
    assert.deepEqual(layout.cut, [], "placeholders cut");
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
