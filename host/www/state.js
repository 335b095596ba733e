// The page's one state: what was read, the user's edits and the value each began from, the
// conflicts, the save in flight and what it sent, the token, the tunnel's course and the focus to
// restore. The form and the state card are drawn from it alone (see draw() in view.js).
import { problems, showMarks, PASSWORD_PLACEHOLDER } from "./checks.js";

export const FLAGS = ["tunnel_enable", "is_default_gateway", "tunnel_auth"];
export const TEXTS = ["tunnel_username", "tunnel_isp"]; // the password is never filled from "get"
export const FIELDS = [...FLAGS, ...TEXTS];
export const ALL_FIELDS = [...FIELDS, "tunnel_password"];
export const ACCOUNT = ["is_default_gateway", "tunnel_auth", "tunnel_username", "tunnel_password", "tunnel_isp"];
export const NAMES = {
  tunnel_enable: "Tunnel on", is_default_gateway: "Default IPv6 gateway", tunnel_auth: "Authentication",
  tunnel_username: "User name", tunnel_password: "Password", tunnel_isp: "Provider",
};

export const state = {
  read: null, // the last "get" answer
  shown: null, // its values as the form shows them; is_default_gateway null: unknown
  loadError: "", // why nothing was read yet
  readError: "", // why the latest read failed, once something was read
  edits: {}, // field: { value, from }, the user's value and the read value that it began from
  prefill: null, // { value, at }: the gateway box holds what this browser last saw, not a read
  passwordShown: false, // "Show" shows the password typed
  conflicts: {}, // field: { mine, theirs, chosen: null, "mine" or "theirs" }
  busy: false, // a save or the first read is under way
  saving: null, // the save in flight: { params }, what its "set" sent
  unconfirmed: null, // a save whose answer was lost: { params }, until a read tells its outcome
  saves: 0, // a read that began before the latest save is stale when it ends
  reading: false, // a read of the timer is under way
  settlingUntil: 0, // after a save, the page reads more often until then
  status: { text: "", warn: false },
  error: { text: "", kind: "" }, // kind "read", "lost", "timeout" go when a read succeeds
  // status: ok, asking, waiting (for the user to choose "Enter token") or declined; offered: the
  // page shows "Enter token"; lockedUntil: the host takes no token before then.
  token: { status: "ok", offered: false, lockedUntil: 0 },
  tunnel: { waitingSince: 0, wasConnected: false, droppedAt: 0 },
  focus: "", // the id of the control that last had the focus
  moved: "", // what the page says when it moved the focus
  lastKeyAt: 0,
};

// The values of a "get" answer as the form shows them: texts with invisible characters marked.
export function asShown(data) {
  return {
    tunnel_enable: data.tunnel_enable,
    is_default_gateway: data.tunnel_enable ? data.is_default_gateway : null,
    tunnel_auth: data.tunnel_auth,
    tunnel_username: showMarks(data.tunnel_username),
    tunnel_isp: showMarks(data.tunnel_isp),
  };
}

// A field's value as the form holds it: the user's edit, the remembered gateway, or what was read.
export function valueOf(name) {
  if (name in state.edits) return state.edits[name].value;
  if (name === "tunnel_password") return "";
  if (name === "is_default_gateway" && state.prefill) return state.prefill.value;
  return state.shown?.[name] ?? null;
}

export function formValues() {
  return Object.fromEntries(ALL_FIELDS.map((name) => [name, valueOf(name)]));
}

// A field the user changed: edited, and now different from what was read.
export function changed(name) {
  if (name === "tunnel_password") return valueOf(name) !== "";
  if (!(name in state.edits) || state.shown === null) return false;
  return state.edits[name].value !== state.shown[name];
}

export const changedFields = () => ALL_FIELDS.filter(changed);

export const hasUnsaved = () => state.shown !== null && changedFields().length > 0;

// The user typed or ticked: the edit begins from the value read, and a field back at what was
// read is no longer the user's (unless it is in a conflict, whose choice it is).
export function setEdit(name, value) {
  if (name === "tunnel_password") {
    if (value) state.edits.tunnel_password = { value, from: null };
    else delete state.edits.tunnel_password;
    return;
  }
  const from = state.edits[name]?.from ?? state.shown?.[name] ?? null;
  state.edits[name] = { value, from };
  if (name === "is_default_gateway") state.prefill = null;
  const conflict = state.conflicts[name];
  if (conflict) {
    conflict.mine = value;
    conflict.chosen = "mine";
  } else if (state.shown && value === state.shown[name]) {
    forget(name);
  }
}

export function forget(name) {
  delete state.edits[name];
}

// Keeps a field as the user has it, as an edit over what was read.
export function keep(name) {
  if (!(name in state.edits) && name !== "tunnel_password") {
    state.edits[name] = { value: valueOf(name), from: state.shown?.[name] ?? null };
  }
}

export function clearEdits() {
  state.edits = {};
  state.passwordShown = false;
  state.prefill = null;
  state.conflicts = {};
}

// The parameters of "set". While the tunnel stays off only a change of the switch is sent, since
// "set" stores nothing else then. While it is on, the user's changes are sent, and the
// default-gateway flag with them, since "set" turns it off when it is absent: it is then a value
// that was read while the tunnel ran, remembered from then and shown as such, or the user's.
export function changedParams() {
  const values = formValues();
  const read = state.read;
  if (!values.tunnel_enable) return read.tunnel_enable ? { tunnel_enable: false } : {};
  const params = {};
  if (!read.tunnel_enable) params.tunnel_enable = true;
  for (const name of ["tunnel_auth", ...TEXTS]) if (changed(name)) params[name] = values[name];
  if (values.tunnel_password) params.tunnel_password = values.tunnel_password;
  if (Object.keys(params).length || changed("is_default_gateway")) {
    params.is_default_gateway = values.is_default_gateway;
  }
  return params;
}

export function currentProblems() {
  const values = formValues();
  if (!values.tunnel_enable) return {};
  const typed = new Set([...TEXTS, "tunnel_password"].filter(changed));
  return problems(values, typed);
}

export const undecided = () => Object.values(state.conflicts).some((conflict) => !conflict.chosen);

export function notLoadedText() {
  if (state.token.status === "declined" || state.token.status === "waiting") return "Not loaded: see the message below.";
  return state.loadError ? `Not loaded: ${state.loadError}` : "Not loaded yet.";
}

// Why Save is disabled, or "" when it is not; withoutBusy: whatever the page is doing.
export function saveReason(withoutBusy = false) {
  if (state.read === null) return notLoadedText();
  if (state.busy && !withoutBusy) return "Waiting for the appliance to answer.";
  if (undecided()) return "Pick a value for each field changed elsewhere.";
  if (Object.values(currentProblems()).some(Boolean)) return "Correct the fields marked above.";
  const values = formValues();
  if (values.tunnel_enable && values.is_default_gateway === null) {
    return "Choose whether the tunnel is to be the default IPv6 gateway: while the tunnel is off, the appliance can't tell.";
  }
  if (Object.keys(changedParams()).length === 0) {
    return !values.tunnel_enable && changedFields().some((name) => ACCOUNT.includes(name))
      ? "Nothing to save: the account is not sent while Tunnel on is unticked."
      : "Nothing changed.";
  }
  return "";
}

// What differs between two sets of shown values, by field name.
export function differences(before, after) {
  return FIELDS.filter((name) => {
    if (name === "is_default_gateway" && (before[name] === null || after[name] === null)) return false;
    return before[name] !== after[name];
  });
}

// Whether a read shows what a save sent: every value sent is there (a password sent shows as
// stored, since "get" never tells it).
export function showsSent(data, params) {
  const fresh = asShown(data);
  return Object.entries(params).every(([name, value]) => {
    if (name === "tunnel_password") return data.tunnel_password !== "";
    if (name === "is_default_gateway" && !data.tunnel_enable) return true;
    return fresh[name] === (typeof value === "string" ? showMarks(value) : value);
  });
}

// A read that was not shown yet, as "saved but not read back": what was sent is now stored.
export function assumeStored(params) {
  const kept = { ...state.read, ...params };
  if ("tunnel_password" in params) kept.tunnel_password = PASSWORD_PLACEHOLDER;
  return kept;
}

export const timeOfDay = (ms = Date.now(), seconds = true) =>
  new Date(ms).toLocaleTimeString("en-GB", { hour12: false, hour: "2-digit", minute: "2-digit", ...(seconds ? { second: "2-digit" } : {}) });
