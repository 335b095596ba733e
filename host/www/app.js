// The IPv6 tunnel settings page: reads the settings and the live state with "get", again every
// few seconds while the tab is visible, and saves what the user changed with "set". The page
// sends only values that the user has seen or chosen, never overwrites or disables what the user
// is typing, and never shows a value that it has not read. Its state is in state.js; view.js
// draws the page from it.
import { readSettings, onTokenNeeded } from "./api.js";
import { state, ALL_FIELDS, setEdit, clearEdits, hasUnsaved } from "./state.js";
import { $, readField, tunnelSwitched, drawUnread } from "./form.js";
import { copyAddress } from "./card.js";
import { choose } from "./conflicts.js";
import { trackFocus } from "./focus.js";
import { tokenNeeded, tokenBlocked } from "./token.js";
import { draw, showRead, showUnconfirmed, readFailed, setStatus, setError } from "./view.js";
import { save } from "./save.js";

const READ_EVERY_MS = 3000;
// After a save the state changes within seconds (the service restarts): read it more often.
const SETTLING_READ_EVERY_MS = 1000;
const SETTLING_MS = 10000;
let readTimer = null;

function stopReading() {
  clearTimeout(readTimer);
  readTimer = null;
}

function readSoon() {
  stopReading();
  if (document.visibilityState !== "visible" || tokenBlocked()) return;
  let every = Date.now() < state.settlingUntil ? SETTLING_READ_EVERY_MS : READ_EVERY_MS;
  // While the host makes this address wait for wrong tokens, asking again only prolongs nothing.
  every = Math.max(every, state.token.lockedUntil - Date.now());
  readTimer = setTimeout(readNow, every);
}

async function readNow(options) {
  stopReading();
  if (state.busy || state.reading) {
    if (!state.reading) readSoon();
    return;
  }
  state.reading = true;
  const started = state.saves;
  try {
    const data = await readSettings(options);
    if (started !== state.saves || state.busy) return;
    if (state.unconfirmed) showUnconfirmed(data);
    else showRead(data, state.read === null);
  } catch (error) {
    if (started === state.saves && !state.busy) readFailed(error);
  } finally {
    state.reading = false;
    readSoon();
  }
}

function edited(event) {
  const target = event.target;
  if (!ALL_FIELDS.includes(target.name)) return;
  setEdit(target.name, readField(target.name));
  if (target.name === "tunnel_enable") tunnelSwitched();
  if (!state.status.warn) setStatus("");
  draw();
}

function chosen(event) {
  const button = event.target.closest("button[data-choice]");
  if (!button) return;
  setStatus(choose(button.dataset.field, button.dataset.choice), true);
  draw();
}

function discard() {
  clearEdits();
  tunnelSwitched();
  setStatus("The changes were discarded; the form shows the settings as last read.");
  draw(false);
  $("status-message").focus();
}

function enterToken() {
  state.token.status = "ok";
  setError("");
  readNow({ interactive: true });
}

function listen() {
  $("settings").addEventListener("submit", async (event) => {
    if ((await save(event))?.sent) state.settlingUntil = Date.now() + SETTLING_MS;
    readSoon();
  });
  $("settings").addEventListener("input", edited);
  $("settings").addEventListener("change", edited);
  $("conflict-list").addEventListener("click", chosen);
  // A field that loses the focus may be disabled or filled again now.
  $("settings").addEventListener("focusout", () => setTimeout(() => state.busy || draw()));
  document.addEventListener("keydown", () => (state.lastKeyAt = Date.now()), true);
  $("discard").addEventListener("click", discard);
  $("password-toggle").addEventListener("click", () => {
    state.passwordShown = !state.passwordShown;
    draw();
  });
  $("copy-ip").addEventListener("click", copyAddress);
  $("enter-token").addEventListener("click", enterToken);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") readNow();
    else stopReading();
  });
  window.addEventListener("beforeunload", (event) => {
    if (!hasUnsaved()) return;
    event.preventDefault();
    event.returnValue = "";
  });
  trackFocus();
}

async function start() {
  onTokenNeeded({ needed: tokenNeeded, blocked: tokenBlocked });
  listen();
  drawUnread();
  state.busy = true;
  draw();
  try {
    const data = await readSettings();
    state.busy = false;
    showRead(data, true);
  } catch (error) {
    state.busy = false;
    readFailed(error);
  }
  readSoon();
}

start();
