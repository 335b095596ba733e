// What a read brings into the page's state, and the one drawing of the page from that state:
// the form, the conflicts, the state card and the focus.
import {
  state, NAMES, asShown, clearEdits, differences, showsSent, timeOfDay, forget,
} from "./state.js";
import { drawForm, rememberGateway, tunnelSwitched } from "./form.js";
import { drawCard, noteTunnel } from "./card.js";
import { drawConflicts, followConflicts } from "./conflicts.js";
import { keepFocus } from "./focus.js";
import { tokenMessage } from "./token.js";

// Errors that go once a read succeeds again.
const READ_ERRORS = ["read", "lost", "timeout", "locked"];

// keep: moves the focus away from a control that lost its use; false when the caller places the
// focus itself right after (a save, Discard).
export function draw(keep = true) {
  drawForm();
  drawConflicts();
  drawCard();
  if (keep) keepFocus();
}

export function setStatus(text, warn = false) {
  state.status = { text, warn };
}

export function setError(text, kind = "") {
  state.error = { text, kind: text ? kind : "" };
}

export function clearMessages() {
  setStatus("");
  setError("");
}

// Takes a fresh "get". With replaceAll (after the first read or a successful save) every field
// shows it; otherwise fields the user changed keep the user's values, and what changed elsewhere,
// except the fields in `explained` (those a save of this page sent), is said.
export function showRead(data, replaceAll = false, explained = new Set()) {
  const fresh = asShown(data);
  let elsewhere = [];
  if (replaceAll) clearEdits();
  else if (state.shown) elsewhere = differences(state.shown, fresh).filter((name) => !explained.has(name));
  state.read = data;
  state.shown = fresh;
  state.loadError = "";
  state.readError = "";
  followConflicts(fresh);
  rememberGateway(data);
  tunnelSwitched();
  noteTunnel(data);
  if (READ_ERRORS.includes(state.error.kind)) setError("");
  state.token.offered = false;
  if (elsewhere.length) {
    setStatus(`Changed elsewhere at ${timeOfDay()}: ${elsewhere.map((name) => NAMES[name]).join(", ")}.`, true);
  }
  draw();
  return elsewhere;
}

// A read after a save whose answer was lost tells whether that save was applied.
export function showUnconfirmed(data) {
  const { params } = state.unconfirmed;
  state.unconfirmed = null;
  if (showsSent(data, params)) {
    // What was sent is stored: edits that hold what is stored now are done; any others, made
    // since, stay the user's.
    const fresh = asShown(data);
    for (const [name, value] of Object.entries(params)) if (state.edits[name]?.value === value) forget(name);
    for (const name of Object.keys(state.edits)) if (state.edits[name].value === fresh[name]) forget(name);
    showRead(data, false, new Set(Object.keys(params)));
    setError("");
    setStatus("The settings were saved. The appliance's answer was lost on the way; the settings read since show what was sent.");
  } else {
    showRead(data, false, new Set(Object.keys(params)));
    setError("The settings were not saved: the settings read since are not those sent. The form keeps your changes; save again.", "refused");
  }
  draw();
}

export function readFailed(error) {
  if (error.kind === "token") {
    state.token.offered = true;
    if (state.read === null) state.loadError = error.message;
    setError(tokenMessage(), "token");
  } else if (error.kind === "locked") {
    // Said once: the end of the wait stays as first read.
    if (Date.now() >= state.token.lockedUntil) state.token.lockedUntil = error.until;
    if (state.read === null) setError(error.message, "locked");
    else state.readError = error.message;
  } else if (state.read === null) {
    state.loadError = error.message;
    setError(error.message, "read");
  } else {
    state.readError = error.message;
  }
  if (state.read === null) state.readError = error.message;
  draw();
  // The user has just declined the dialog: the way back is next to the focus.
  if (error.kind === "token" && state.token.status === "declined") document.getElementById("enter-token").focus();
}
