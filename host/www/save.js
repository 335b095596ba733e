// A save: reads "get" first (what changed elsewhere is taken over, a field changed here and
// elsewhere becomes a conflict), sends "set", reads again, and says its own outcome: saved,
// saved though the answer was lost, or not saved with the previous settings back.
import { call, readSettings, CODE_NOT_STARTED, NOT_STARTED } from "./api.js";
import {
  state, NAMES, ALL_FIELDS, valueOf, changedParams, saveReason, keep, clearEdits, asShown, assumeStored, showsSent, undecided,
} from "./state.js";
import { $ } from "./form.js";
import { restartWaiting } from "./card.js";
import { findConflicts } from "./conflicts.js";
import { tokenMessage } from "./token.js";
import { draw, showRead, readFailed, setStatus, setError, clearMessages } from "./view.js";

const names = (fields) => fields.map((name) => NAMES[name]).join(", ");

// The read just before the save. True when the save may go on.
function reconcile(data) {
  const { takenOver, found } = findConflicts(data);
  const elsewhere = showRead(data, false);
  const named = [...new Set([...elsewhere, ...takenOver])].filter((name) => !(name in found));
  state.conflicts = found;
  const parts = [];
  if (named.length) parts.push(`Taken over from elsewhere: ${names(named)}.`);
  if (Object.keys(found).length) {
    parts.push(`Changed here and elsewhere: ${names(Object.keys(found))}. Pick a value for each, then save again.`);
  }
  setStatus(parts.join(" "), parts.length > 0);
  draw();
  return !undecided();
}

function notStartedText(before, fresh, readError) {
  if (!before.tunnel_enable) return `${NOT_STARTED}.`;
  if (fresh === null) return `${NOT_STARTED}. Whether the tunnel runs again is not known: ${readError.message}`;
  return fresh.tunnel_enable
    ? `${NOT_STARTED}, and the tunnel runs with them again.`
    : `${NOT_STARTED}, but the tunnel could not be restarted.`;
}

function saved(params, fresh, readError, prefix) {
  if (fresh && !fresh.tunnel_enable && !("tunnel_enable" in params) && valueOf("tunnel_enable")) {
    // Turned off elsewhere while the call waited: "set" then stores no account.
    for (const name of Object.keys(params)) keep(name);
    showRead(fresh, false);
    setStatus("Not stored: the tunnel was turned off elsewhere meanwhile, and the account is stored only while it is on.", true);
    return;
  }
  if (fresh) {
    if (fresh.tunnel_enable) restartWaiting();
    showRead(fresh, true);
    setStatus(`${prefix}The settings were saved.`);
    return;
  }
  // Saved, but not read back: what was sent is now stored.
  state.read = assumeStored(params);
  state.shown = asShown(state.read);
  clearEdits();
  readFailed(readError);
  setStatus(`${prefix}The settings were saved, but reading them back failed: ${readError.message}`, true);
}

// The form stays as the user saved it, the tunnel switch included, and what the failed save
// sent is not called a change made elsewhere.
function notSaved(params, text, kind, fresh, readError) {
  for (const name of Object.keys(params)) if (ALL_FIELDS.includes(name)) keep(name);
  keep("tunnel_enable");
  if (fresh) showRead(fresh, false, new Set([...Object.keys(params), "tunnel_enable"]));
  else readFailed(readError);
  setError(text, kind);
}

// The answer of "set" was lost: the read after it tells whether it was applied, or the next one.
function answerLost(params, failure, fresh, readError, prefix) {
  if (fresh && showsSent(fresh, params)) {
    saved(params, fresh, null, prefix);
    setStatus(`${prefix}The settings were saved. The appliance's answer was lost on the way; the settings read since show what was sent.`);
    return;
  }
  if (fresh) {
    // A call that timed out may still be under way on the appliance; a lost one is over.
    const outcome = failure.kind === "timeout"
      ? "Whether the settings were saved is not known: the settings read since are not those sent."
      : "The settings read since are not those sent, so they were not saved.";
    notSaved(params, `${failure.message} ${outcome} The form keeps your changes.`, "refused", fresh, null);
    return;
  }
  state.unconfirmed = { params };
  notSaved(params, `${failure.message} Whether the settings were saved is not known yet: the next read tells. The form keeps your changes.`, "unconfirmed", null, readError);
}

async function send() {
  let data;
  try {
    data = await readSettings({ interactive: true });
  } catch (error) {
    readFailed(error);
    if (error.kind !== "token") setError(`Nothing was saved: the settings could not be read first. ${error.message}`, error.kind);
    return { failure: error };
  }
  if (!reconcile(data)) return { blocked: true };
  const params = changedParams();
  if (Object.keys(params).length === 0 || saveReason(true) !== "") return { blocked: true };
  const prefix = state.status.text ? `${state.status.text} ` : "";
  const before = state.read;
  state.saving = { params };
  let failure = null;
  try {
    await call("set", params, { interactive: true });
  } catch (error) {
    failure = error;
  }
  let fresh = null;
  let readError = null;
  try {
    fresh = await readSettings({ interactive: true });
  } catch (error) {
    readError = error;
  }
  state.saving = null;
  if (!failure) saved(params, fresh, readError, prefix);
  else if (failure.kind === "lost" || failure.kind === "timeout") answerLost(params, failure, fresh, readError, prefix);
  else if (failure.kind === "token") {
    state.token.offered = true;
    notSaved(params, tokenMessage(), "token", fresh, readError);
  }
  else {
    const text = failure.code === CODE_NOT_STARTED ? notStartedText(before, fresh, readError) : failure.message;
    notSaved(params, text, failure.kind, fresh, readError);
  }
  return { failure, sent: true };
}

function bringIntoView(element) {
  element.scrollIntoView({ block: "center" });
  element.focus({ preventScroll: true });
}

// Where the focus goes after a save: to the conflicts, to the message, or it stays on Save.
function placeFocus({ blocked, failure, sent }) {
  if (blocked) {
    if (!state.status.text) setStatus(`Nothing was saved. ${saveReason(true) || "Nothing changed."}`, true);
    draw(false);
    bringIntoView(Object.keys(state.conflicts).length ? $("conflicts") : $("status-message"));
  } else if (failure && failure.kind !== "token") {
    bringIntoView($(state.error.text ? "error-message" : "status-message"));
  } else if (failure?.kind === "token") {
    if (state.token.offered) $("enter-token").focus();
  } else if (sent) {
    // Save is disabled now that nothing is left to save: the focus goes to the result.
    if ($("save").disabled) bringIntoView($("status-message"));
    else $("save").focus();
  }
}

export async function save(event) {
  event.preventDefault();
  if ($("save").disabled) return;
  state.saves++;
  clearMessages();
  state.busy = true;
  draw();
  let outcome;
  try {
    outcome = await send();
  } finally {
    state.busy = false;
    draw(false);
  }
  placeFocus(outcome);
  return outcome;
}
