// The account texts are limited in bytes of UTF-8, as the appliance stores them; the page counts
// bytes, says how far a text is over, and saves only texts that fit, byte for byte.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, storedRecord, chooseGateway } from "./harness.mjs";

const current = fixture();
const LABELS = { tunnel_username: "User name", tunnel_password: "Password", tunnel_isp: "Provider" };

async function openOn() {
  await api(current.host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(current.page, current.host.url);
}

const field = (name) => current.page.getByLabel(LABELS[name], { exact: true });
const problem = (name) => current.page.locator(`#${name}-error`);
const saveButton = () => current.page.getByRole("button", { name: "Save" });

const OVER = [
  { name: "tunnel_password", text: "é".repeat(16), says: "1 byte too long" },
  { name: "tunnel_password", text: "é".repeat(20), says: "9 bytes too long" },
  { name: "tunnel_password", text: "😀".repeat(8), says: "1 byte too long" },
  { name: "tunnel_username", text: "中".repeat(86), says: "3 bytes too long" },
  { name: "tunnel_username", text: "中文".repeat(43) + "é", says: "5 bytes too long" },
  { name: "tunnel_isp", text: "😀".repeat(64), says: "1 byte too long" },
  { name: "tunnel_isp", text: "a".repeat(300), says: "45 bytes too long" },
];

test("a text over its limit in bytes is pointed out as it is typed, and Save stays disabled", async () => {
  await openOn();
  for (const { name, text, says } of OVER) {
    await field(name).fill(text);
    const limit = name === "tunnel_password" ? 31 : 255;
    assert.equal(
      await problem(name).textContent(),
      `${says}: at most ${limit} bytes (é takes 2 bytes, a Chinese character 3, an emoji 4).`,
      `${name} ${text.slice(0, 4)}…`,
    );
    assert.equal(await field(name).getAttribute("aria-invalid"), "true");
    assert.equal(await saveButton().isDisabled(), true, `Save with ${name} over`);
    await field(name).fill(name === "tunnel_username" ? "alice" : "");
    assert.equal(await problem(name).textContent(), "");
    assert.equal(await field(name).getAttribute("aria-invalid"), null);
  }
  // One key more than fits, typed: the message comes with the key.
  await field("tunnel_password").fill("é".repeat(15) + "a");
  assert.equal(await problem("tunnel_password").textContent(), "");
  await field("tunnel_password").press("End");
  await current.page.keyboard.type("b");
  assert.match(await problem("tunnel_password").textContent(), /^1 byte too long/);
});

test("texts that fill their fields exactly are stored byte for byte", async () => {
  await openOn();
  const texts = {
    tunnel_username: "中".repeat(85), // 255 bytes
    tunnel_password: "😀".repeat(7) + "é" + "a", // 31 bytes
    tunnel_isp: "中文".repeat(41) + "😀é" + "abc", // 255 bytes
  };
  for (const [name, text] of Object.entries(texts)) {
    assert.equal(Buffer.byteLength(text), name === "tunnel_password" ? 31 : 255, name);
    await field(name).fill(text);
    assert.equal(await problem(name).textContent(), "", name);
  }
  await saveButton().click();
  await current.page.getByText("The settings were saved.").waitFor();
  const record = storedRecord(current.root);
  assert.deepEqual(
    { tunnel_username: record.username, tunnel_password: record.password, tunnel_isp: record.isp },
    texts,
  );
  assert.equal(await field("tunnel_username").inputValue(), texts.tunnel_username);
  assert.equal(await field("tunnel_isp").inputValue(), texts.tunnel_isp);
});

test("with Authentication on, an empty user name is pointed out before saving", async () => {
  await open(current.page, current.host.url);
  await current.page.getByLabel("Tunnel on").check();
  await chooseGateway(current.page, false);
  assert.equal(await current.page.getByLabel("Authentication").isChecked(), true);
  assert.equal(await problem("tunnel_username").textContent(), "Enter the user name: Authentication is on.");
  assert.equal(await saveButton().isDisabled(), true);
  await field("tunnel_username").fill("   ");
  assert.equal(await saveButton().isDisabled(), true, "blanks are no user name");
  await field("tunnel_username").fill("");
  await current.page.getByLabel("Authentication").uncheck();
  assert.equal(await problem("tunnel_username").textContent(), "");
  assert.equal(await saveButton().isEnabled(), true);
  await current.page.getByLabel("Authentication").check();
  await field("tunnel_username").fill("bob");
  await saveButton().click();
  await current.page.getByText("The settings were saved.").waitFor();
  assert.equal(storedRecord(current.root).username, "bob");
});

test("texts of a tunnel being turned off are not checked, since they are not sent", async () => {
  await openOn();
  await field("tunnel_password").fill("é".repeat(20));
  assert.equal(await saveButton().isDisabled(), true);
  await current.page.getByLabel("Tunnel on").uncheck();
  assert.equal(await problem("tunnel_password").textContent(), "");
  assert.equal(await saveButton().isEnabled(), true);
});
