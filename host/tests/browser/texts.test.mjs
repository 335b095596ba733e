// Texts: spaces at either end and control characters in what the user types are refused with a
// reason; a stored text with control characters is shown with them marked and not sent again
// unless edited; stored texts are shown in isolation, so that their direction changes nothing
// around them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, api, open, recordSets, assertAccessible, storedRecord } from "./harness.mjs";

const current = fixture();
const LABELS = { tunnel_username: "User name", tunnel_password: "Password", tunnel_isp: "Provider" };
const field = (name) => current.page.getByLabel(LABELS[name], { exact: true });

const REFUSED = [
  { name: "tunnel_username", text: " alice", says: "The user name can't start with a space." },
  { name: "tunnel_username", text: "alice ", says: "The user name can't end with a space." },
  { name: "tunnel_username", text: "al\u0007ice", says: "The user name can't contain control characters (such as a line break or a tab)." },
  { name: "tunnel_isp", text: "isp\u007f", says: "The provider can't contain control characters (such as a line break or a tab)." },
  { name: "tunnel_isp", text: "\u00a0isp", says: "The provider can't start with a space." },
  { name: "tunnel_password", text: "pw\tx", says: "The password can't contain control characters (such as a line break or a tab)." },
  { name: "tunnel_password", text: "secret ", says: "The password can't end with a space." },
  // Invisible and direction characters, named with their place.
  { name: "tunnel_username", text: "bob\u200b", says: "The user name can't contain an invisible character U+200B at position 4." },
  { name: "tunnel_username", text: "\u200ealice", says: "The user name can't contain an invisible character U+200E at position 1." },
  { name: "tunnel_username", text: "\ufeffbob", says: "The user name can't contain an invisible character U+FEFF at position 1." },
  { name: "tunnel_isp", text: "isp\u202ex", says: "The provider can't contain an invisible character U+202E at position 4." },
  { name: "tunnel_isp", text: "é\u2066x\u2069", says: "The provider can't contain an invisible character U+2066 at position 2 (and 1 more)." },
  { name: "tunnel_password", text: "pw\u2060d", says: "The password can't contain an invisible character U+2060 at position 3." },
];

test("spaces at either end, control and invisible characters in new input are refused with a reason", async () => {
  await api(current.host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_isp: "isp" });
  await open(current.page, current.host.url);
  for (const { name, text, says } of REFUSED) {
    await field(name).fill(text);
    assert.equal(await current.page.locator(`#${name}-error`).textContent(), says, JSON.stringify(text));
    assert.equal(await field(name).getAttribute("aria-invalid"), "true");
    assert.equal(await current.page.getByRole("button", { name: "Save" }).isDisabled(), true);
    assert.equal(await current.page.locator("#save-reason").textContent(), "Correct the fields marked above.");
    await field(name).fill(name === "tunnel_password" ? "" : { tunnel_username: "alice", tunnel_isp: "isp" }[name]);
    assert.equal(await current.page.locator(`#${name}-error`).textContent(), "");
  }
  await field("tunnel_username").fill(" alice ");
  await assertAccessible(current.page, "with a refused text");
  // Inner spaces are fine.
  await field("tunnel_username").fill("alice smith");
  await current.page.getByRole("button", { name: "Save" }).click();
  await current.page.getByText("The settings were saved.").waitFor();
  assert.equal(storedRecord(current.root).username, "alice smith");
});

test("a stored text with control characters is shown marked, and not sent again unless edited", async () => {
  const { page, host, root } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_auth: true, tunnel_username: "ab\ncd\r", tunnel_isp: " isp\u0001" });
  const before = storedRecord(root);
  await open(page, host.url);
  assert.equal(await field("tunnel_username").inputValue(), "ab⟨LF⟩cd⟨CR⟩");
  assert.equal(await field("tunnel_isp").inputValue(), " isp⟨U+0001⟩");
  assert.match(await page.locator("#tunnel_username-note").textContent(), /^Stored with control characters/);
  assert.equal(await page.locator("#tunnel_username-error").textContent(), "", "what is stored is not refused");
  assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), true, "nothing was edited");
  assert.equal(await page.locator("#save-reason").textContent(), "Nothing changed.");
  await assertAccessible(page, "with control characters shown");

  const sets = recordSets(page);
  await page.getByLabel("Authentication").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_auth: false, is_default_gateway: false }]);
  const after = storedRecord(root);
  assert.deepEqual([after.username, after.isp], [before.username, before.isp]);
  assert.equal(after.username, "ab\ncd\r");
});

test("a stored text with invisible characters is shown marked, and not sent again unless edited", async () => {
  const { page, host } = current;
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "bob\u200b", tunnel_isp: "\u2066isp\u2069" });
  await open(page, host.url);
  assert.equal(await field("tunnel_username").inputValue(), "bob⟨U+200B⟩");
  assert.equal(await field("tunnel_isp").inputValue(), "⟨U+2066⟩isp⟨U+2069⟩");
  assert.match(await page.locator("#tunnel_username-note").textContent(), /^Stored with control characters or invisible ones, shown marked/);
  assert.equal(await page.locator("#save-reason").textContent(), "Nothing changed.");
  await assertAccessible(page, "with invisible characters shown");
  const sets = recordSets(page);
  await page.getByLabel("Authentication").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The settings were saved.").waitFor();
  assert.deepEqual(sets, [{ tunnel_auth: false, is_default_gateway: false }]);
  assert.equal((await api(host.url, "get")).data.tunnel_username, "bob\u200b");
});

test("stored texts are shown in isolation: U+202E reverses nothing outside them", async () => {
  const { page, host } = current;
  const reversed = "\u202Eevil";
  await api(host.url, "set", { tunnel_enable: true, tunnel_username: "alice", tunnel_isp: "isp" });
  await page.addInitScript(() => Object.defineProperty(document, "visibilityState", { get: () => "hidden" }));
  await open(page, host.url);
  for (const name of ["tunnel_username", "tunnel_password", "tunnel_isp"]) {
    assert.equal(await page.locator(`#${name}`).getAttribute("dir"), "auto", name);
  }
  // A conflict shows the text read elsewhere beside the user's, each in a <bdi>, the override
  // marked as the invisible character it is.
  await api(host.url, "set", { tunnel_enable: true, tunnel_isp: reversed });
  await field("tunnel_isp").fill("mine");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("group", { name: "Changed here and elsewhere" }).waitFor();
  const label = page.locator("#conflict-tunnel_isp-theirs");
  assert.equal(await label.locator("bdi").textContent(), "⟨U+202E⟩evil");
  assert.equal(await label.locator("bdi").evaluate((element) => getComputedStyle(element).unicodeBidi), "isolate");
  // The words before the value read left to right, as written: the value's own box comes after them.
  const boxes = await label.evaluate((element) => {
    const range = document.createRange();
    range.setStart(element.firstChild, 0);
    range.setEnd(element.firstChild, element.firstChild.length);
    const words = range.getClientRects();
    const value = element.querySelector("bdi").getClientRects()[0];
    const last = words[words.length - 1];
    return { words: last.right, wordsBottom: last.bottom, value: value.left, valueTop: value.top };
  });
  // On the same line the value comes after the words; or it starts on a line below them.
  assert.ok(boxes.words <= boxes.value + 1 || boxes.valueTop >= boxes.wordsBottom - 1, JSON.stringify(boxes));
  // The field shows the stored text, marked, once it is chosen.
  await page.getByRole("button", { name: /Changed elsewhere/ }).click();
  assert.equal(await field("tunnel_isp").inputValue(), "⟨U+202E⟩evil");
  assert.match(await page.locator("#tunnel_isp-note").textContent(), /^Stored with control characters or invisible ones/);
  await assertAccessible(page, "with a right-to-left override in a stored text");
});
