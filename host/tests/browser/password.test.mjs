// The password field: it starts empty with a hint, an untouched one keeps the stored password,
// what is typed replaces it, and it can be shown.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, storedRecord, recordSets } from "./harness.mjs";

const current = fixture();
const OLD = "old-Secret1";
const password = () => current.page.getByLabel("Password", { exact: true });
const save = async () => {
  await current.page.getByRole("button", { name: "Save" }).click();
  await current.page.getByText("The settings were saved.").waitFor();
};

async function openWithPassword() {
  await api(current.host.url, "set", {
    tunnel_enable: true, tunnel_auth: true, tunnel_username: "alice", tunnel_password: OLD, tunnel_isp: "isp",
  });
  await open(current.page, current.host.url);
}

test("typing after the hint replaces the stored password", async () => {
  await openWithPassword();
  assert.equal(await password().inputValue(), "");
  assert.equal(await password().getAttribute("placeholder"), "kept; type to replace");
  // Where a user clicks: at the end of the field, after the hint.
  const box = await password().boundingBox();
  await current.page.mouse.click(box.x + box.width - 5, box.y + box.height / 2);
  await current.page.keyboard.press("End");
  await current.page.keyboard.type("new-secret");
  await save();
  assert.equal(storedRecord(current.root).password, "new-secret");
  assert.equal(await password().inputValue(), "", "the field is empty again after saving");
});

test("an untouched password field sends no password and keeps the stored one", async () => {
  await openWithPassword();
  const sets = recordSets(current.page);
  await current.page.getByLabel("Provider").fill("isp-2");
  await save();
  // Typed and wiped again counts as untouched too.
  await password().fill("x");
  await password().fill("");
  await current.page.getByLabel("Provider").fill("isp-3");
  await save();
  assert.deepEqual(sets, [
    { tunnel_isp: "isp-2", is_default_gateway: false },
    { tunnel_isp: "isp-3", is_default_gateway: false },
  ]);
  assert.deepEqual([storedRecord(current.root).password, storedRecord(current.root).isp], [OLD, "isp-3"]);
});

test("the hint says when no password is stored", async () => {
  await api(current.host.url, "set", { tunnel_enable: true, tunnel_username: "alice" });
  await open(current.page, current.host.url);
  assert.equal(await password().getAttribute("placeholder"), "none stored");
  assert.ok(await current.page.getByText("None is stored.").isVisible());
});

test("the show/hide button shows what is typed, says so in aria-pressed, and saving hides it again", async () => {
  await openWithPassword();
  const toggle = current.page.getByRole("button", { name: "Show password" });
  await password().fill("typed-pw");
  assert.equal(await password().getAttribute("type"), "password");
  assert.equal(await toggle.getAttribute("aria-pressed"), "false");
  await toggle.click();
  assert.equal(await password().getAttribute("type"), "text");
  assert.equal(await toggle.getAttribute("aria-pressed"), "true");
  await toggle.click();
  assert.equal(await password().getAttribute("type"), "password");
  assert.equal(await toggle.getAttribute("aria-pressed"), "false");
  await toggle.click();
  await save();
  assert.equal(await password().getAttribute("type"), "password");
  assert.equal(await toggle.getAttribute("aria-pressed"), "false");
  assert.equal(storedRecord(current.root).password, "typed-pw");
});

test("eight asterisks can't be typed as a password", async () => {
  await openWithPassword();
  await password().fill("********");
  assert.match(await current.page.locator("#tunnel_password-error").textContent(), /keep the stored password/);
  assert.equal(await password().getAttribute("aria-invalid"), "true");
  assert.equal(await current.page.getByRole("button", { name: "Save" }).isDisabled(), true);
  await password().fill("*********");
  assert.equal(await current.page.getByRole("button", { name: "Save" }).isEnabled(), true);
});

test("password managers are told that the account fields are not a login", async () => {
  await open(current.page, current.host.url);
  const autocomplete = {};
  for (const id of ["tunnel_username", "tunnel_password", "tunnel_isp"]) {
    autocomplete[id] = await current.page.locator(`#${id}`).getAttribute("autocomplete");
  }
  assert.deepEqual(autocomplete, { tunnel_username: "off", tunnel_password: "new-password", tunnel_isp: "off" });
});
