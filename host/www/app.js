// The IPv6 tunnel settings page: reads the settings and the live state with "get", again every
// few seconds while the tab is visible, and saves what the user changed with "set". The page
// sends only values that the user has seen or chosen, never overwrites or disables what the user
// is typing, and never shows a value that it has not read.
import { call, readSettings, tokenDeclined, askAgain, CODE_NOT_STARTED, NOT_STARTED } from "./api.js";
import { problems, showControls, hasControl, PASSWORD_PLACEHOLDER } from "./checks.js";

const READ_EVERY_MS = 3000;
// After a save the state changes within seconds (the service restarts): read it more often.
const SETTLING_READ_EVERY_MS = 1000;
const SETTLING_MS = 10000;
// How long "Not connected" lasts before the page says what to check.
const HELP_AFTER_MS = 30000;
const FLAGS = ["tunnel_enable", "is_default_gateway", "tunnel_auth"];
const TEXTS = ["tunnel_username", "tunnel_isp"]; // the password is never filled from "get"
const FIELDS = [...FLAGS, ...TEXTS];
const ACCOUNT = ["is_default_gateway", "tunnel_auth", "tunnel_username", "tunnel_password", "tunnel_isp"];
const NAMES = {
  tunnel_enable: "Tunnel on", is_default_gateway: "Default IPv6 gateway", tunnel_auth: "Authentication",
  tunnel_username: "User name", tunnel_password: "Password", tunnel_isp: "Provider",
};
// The default-gateway choice that this browser last saw while the tunnel ran.
const GATEWAY_KEY = "ipv6tunnel-last-gateway";

const $ = (id) => document.getElementById(id);
let stored = null; // the last "get" answer
let shown = null; // the values that the page last showed as read; is_default_gateway null: unknown
const edited = new Set(); // fields the user changed since they were last filled from a read
const origin = {}; // of each edited field, the read value that the user's edit began from
let conflicts = {}; // field: the value read elsewhere, for fields changed here and elsewhere
let gatewayPrefilled = false; // the gateway box holds the remembered value, not a read one
let busy = false;
let reading = false;
let saves = 0; // a read that began before the latest save is stale when it ends
let settlingUntil = 0;
let readTimer = null;
let errorKind = ""; // of the error shown: "read", "lost", "timeout" go when a read succeeds
let loadError = ""; // why the form is not loaded yet
let notConnectedSince = 0;

const isField = (name) => FIELDS.includes(name) || name === "tunnel_password";

// The values of a "get" answer as the form shows them: texts with control characters marked.
function asShown(data) {
  return {
    tunnel_enable: data.tunnel_enable,
    is_default_gateway: data.tunnel_enable ? data.is_default_gateway : null,
    tunnel_auth: data.tunnel_auth,
    tunnel_username: showControls(data.tunnel_username),
    tunnel_isp: showControls(data.tunnel_isp),
  };
}

function valueOf(name) {
  const element = $(name);
  if (element.type === "checkbox") return element.indeterminate ? null : element.checked;
  return element.value;
}

function putValue(name, value) {
  const element = $(name);
  if (element.type === "checkbox") {
    element.indeterminate = value === null;
    element.checked = value === true;
  } else if (element.value !== value) {
    element.value = value;
  }
}

function formValues() {
  const values = {};
  for (const name of [...FIELDS, "tunnel_password"]) values[name] = valueOf(name);
  return values;
}

// A field the user changed: edited, and now different from what was read.
function changed(name) {
  if (name === "tunnel_password") return $("tunnel_password").value !== "";
  if (!edited.has(name) || shown === null) return false;
  if (name === "is_default_gateway" && gatewayPrefilled) return true;
  return valueOf(name) !== shown[name];
}

const changedFields = () => [...FIELDS, "tunnel_password"].filter(changed);

// The parameters of "set". While the tunnel stays off only a change of the switch is sent, since
// "set" stores nothing else then. While it is on, the user's changes are sent, and the
// default-gateway flag with them, since "set" turns it off when it is absent: it is then a value
// that was read while the tunnel ran, remembered from then and shown as such, or the user's.
function changedParams() {
  const values = formValues();
  if (!values.tunnel_enable) return stored.tunnel_enable ? { tunnel_enable: false } : {};
  const params = {};
  if (!stored.tunnel_enable) params.tunnel_enable = true;
  for (const name of ["tunnel_auth", ...TEXTS]) if (changed(name)) params[name] = values[name];
  if (values.tunnel_password) params.tunnel_password = values.tunnel_password;
  if (Object.keys(params).length || changed("is_default_gateway")) {
    params.is_default_gateway = values.is_default_gateway;
  }
  return params;
}

function currentProblems() {
  const values = formValues();
  if (!values.tunnel_enable) return {};
  const typed = new Set([...TEXTS, "tunnel_password"].filter(changed));
  return problems(values, typed);
}

function hasUnsaved() {
  return shown !== null && changedFields().length > 0;
}

// Why Save is disabled, or "" when it is not; withoutBusy: whatever the page is doing.
function saveReason(withoutBusy = false) {
  if (stored === null) return loadError ? `Not loaded: ${loadError}` : "Not loaded yet.";
  if (busy && !withoutBusy) return "Waiting for the appliance to answer.";
  if (Object.keys(conflicts).length) return "Pick a value for each field changed elsewhere.";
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

function updateControls() {
  const loaded = stored !== null;
  const values = formValues();
  const locked = busy || !loaded;
  $("tunnel_enable").disabled = locked;
  for (const name of ACCOUNT) {
    // A field being typed in or holding edits stays usable whatever a read brings.
    const inUse = document.activeElement === $(name) || changed(name);
    $(name).disabled = locked || (!values.tunnel_enable && !inUse);
  }
  $("password-toggle").disabled = $("tunnel_password").disabled;
  setText($("account-note"), loaded && !values.tunnel_enable
    ? "These settings are stored only while the tunnel is on: they are not sent while Tunnel on is unticked."
    : "");
  setText($("form-note"), loaded ? "" : loadError ? `Not loaded: ${loadError}` : "Not loaded yet.");
  showGatewayNote(values);
  const found = currentProblems();
  for (const name of [...TEXTS, "tunnel_password"]) {
    const problem = found[name] ?? "";
    setText($(`${name}-error`), problem);
    if (problem) $(name).setAttribute("aria-invalid", "true");
    else $(name).removeAttribute("aria-invalid");
  }
  for (const name of TEXTS) {
    const marked = loaded && !changed(name) && hasControl(stored[name]);
    setText($(`${name}-note`), marked
      ? "Stored with control characters, shown marked as ⟨…⟩; it is sent again only if you edit it."
      : "");
  }
  for (const name of [...FIELDS, "tunnel_password"]) {
    const mark = changed(name);
    $(`${name}-field`).classList.toggle("changed", mark);
    setText($(`${name}-changed`), mark ? "changed" : "");
  }
  const reason = saveReason();
  $("save").disabled = reason !== "";
  setText($("save-reason"), reason);
  $("discard").disabled = busy || !hasUnsaved();
  $("busy").hidden = !busy;
  let note = "";
  if (loaded && stored.tunnel_enable) {
    note = values.tunnel_enable
      ? "Saving restarts the tunnel, so connections over it drop for a moment."
      : "Saving stops the tunnel.";
  }
  setText($("save-note"), note);
  $("settings").setAttribute("aria-busy", String(busy));
}

function showGatewayNote(values) {
  let note = "";
  if (stored !== null && !stored.tunnel_enable && !changed("is_default_gateway")) {
    note = values.tunnel_enable
      ? "Choose: while the tunnel is off, the appliance can't tell whether it is the default gateway."
      : "Not known while the tunnel is off: the appliance tells only while the tunnel runs.";
  }
  if (gatewayPrefilled && !edited.has("is_default_gateway")) {
    note = `As this browser last saw it while the tunnel ran${rememberedGateway()?.at ? `, at ${rememberedGateway().at}` : ""}; tick or untick to change it.`;
  }
  setText($("is_default_gateway-note"), note);
}

function rememberedGateway() {
  try {
    const memory = JSON.parse(localStorage.getItem(GATEWAY_KEY));
    return typeof memory?.value === "boolean" ? memory : null;
  } catch {
    return null;
  }
}

function rememberGateway(data) {
  if (!data.tunnel_enable) return;
  const at = new Date().toLocaleString();
  try {
    localStorage.setItem(GATEWAY_KEY, JSON.stringify({ value: data.is_default_gateway, at }));
  } catch {} // a browser that keeps nothing: the box stays unknown while the tunnel is off
}

// The user turned the tunnel on or off: a gateway box that is unknown takes the remembered
// value, marked as such, or stays unknown until the user chooses.
function tunnelSwitched() {
  if (edited.has("is_default_gateway") || stored === null || stored.tunnel_enable) return;
  const memory = rememberedGateway();
  if ($("tunnel_enable").checked && memory) {
    putValue("is_default_gateway", memory.value);
    gatewayPrefilled = true;
  } else {
    putValue("is_default_gateway", null);
    gatewayPrefilled = false;
  }
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function showBadge(text, kind) {
  setText($("status-badge"), text);
  $("status-badge").className = `badge ${kind}`;
}

// The address with a break opportunity after each colon only, so that it wraps between groups.
function showAddress(address) {
  const output = $("tunnel-ip");
  if (output.dataset.address === address) return;
  output.dataset.address = address;
  output.replaceChildren();
  if (!address) {
    output.textContent = "—";
  } else {
    const parts = address.split(":");
    parts.forEach((part, index) => {
      output.append(index < parts.length - 1 ? `${part}:` : part);
      if (index < parts.length - 1) output.append(document.createElement("wbr"));
    });
  }
  $("copy-ip").hidden = !address;
  $("copy-ip").textContent = "Copy";
}

function showState(data) {
  if (!data.tunnel_enable) showBadge("Tunnel off", "off");
  else if (data.tunnel_connected) showBadge("Connected", "connected");
  else showBadge("Not connected", "disconnected");
  showAddress(data.tunnel_connected && data.tunnel_ip ? data.tunnel_ip : "");
  const settling = data.tunnel_enable && !data.tunnel_connected && Date.now() < settlingUntil;
  setText($("state-note"), settling ? "Waiting for the tunnel to connect…" : "");
  if (data.tunnel_enable && !data.tunnel_connected) notConnectedSince ||= Date.now();
  else notConnectedSince = 0;
  const long = notConnectedSince && Date.now() - notConnectedSince > HELP_AFTER_MS;
  setText($("connect-help"), long
    ? `Not connected for over ${HELP_AFTER_MS / 1000} seconds. Check the user name, the password and the provider, and the tunnel service's log on the appliance.`
    : "");
}

function showPasswordHint() {
  const kept = stored.tunnel_password !== "";
  $("tunnel_password").placeholder = kept ? "kept; type to replace" : "none stored";
  $("password-note").textContent = kept
    ? "The account's password. Leave it empty to keep the stored one. Up to 31 bytes."
    : "The account's password. None is stored. Up to 31 bytes.";
}

function hidePassword() {
  $("tunnel_password").type = "password";
  $("password-toggle").setAttribute("aria-pressed", "false");
}

function forget(name) {
  edited.delete(name);
  delete origin[name];
  if (name === "is_default_gateway") gatewayPrefilled = false;
}

function clearEdits() {
  for (const name of FIELDS) forget(name);
  conflicts = {};
  showConflicts();
  $("tunnel_password").value = "";
  hidePassword();
}

// What differs between two sets of shown values, by field name.
function differences(before, after) {
  return FIELDS.filter((name) => {
    if (name === "is_default_gateway" && (before[name] === null || after[name] === null)) return false;
    return before[name] !== after[name];
  });
}

// Fills the fields from `values` (as shown), except those the user is typing in or changed.
function fillUntouched(values) {
  for (const name of FIELDS) {
    if (edited.has(name) || document.activeElement === $(name)) continue;
    if (name === "is_default_gateway" && values[name] === null && gatewayPrefilled) continue;
    putValue(name, values[name]);
  }
}

// Shows a fresh "get". With replaceAll (after the first read or a successful save) every field is
// filled; otherwise fields the user has changed or is typing in keep the user's text, and what
// changed elsewhere is said.
function showRead(data, replaceAll) {
  const fresh = asShown(data);
  const elsewhere = shown && !replaceAll ? differences(shown, fresh) : [];
  if (replaceAll) {
    clearEdits();
    for (const name of FIELDS) putValue(name, fresh[name]);
  } else {
    fillUntouched(fresh);
  }
  stored = data;
  shown = fresh;
  loadError = "";
  rememberGateway(data);
  tunnelSwitched();
  showPasswordHint();
  showState(data);
  if (["read", "lost", "timeout"].includes(errorKind)) showError("");
  $("token-action").hidden = true;
  if (elsewhere.length) {
    const at = new Date().toLocaleTimeString("en-GB", { hour12: false });
    showStatus(`Changed elsewhere at ${at}: ${elsewhere.map((name) => NAMES[name]).join(", ")}.`, true);
  }
  updateControls();
  return elsewhere;
}

function showStatus(text, warn = false) {
  $("status-message").textContent = text;
  $("status-message").classList.toggle("warn", warn);
}

function showError(text, kind = "") {
  setText($("error-message"), text);
  errorKind = text ? kind : "";
}

function clearMessages() {
  showStatus("");
  showError("");
}

function bringIntoView(element) {
  element.scrollIntoView({ block: "center" });
  element.focus({ preventScroll: true });
}

function askForToken() {
  showError("An access token is needed to read or change the settings.", "token");
  $("token-action").hidden = false;
  $("enter-token").focus();
  stopReading();
}

function readFailed(error) {
  showBadge("Unknown", "unknown");
  showAddress("");
  setText($("connect-help"), "");
  notConnectedSince = 0;
  if (error.kind === "token") {
    setText($("state-note"), "");
    if (stored === null) loadError = error.message;
    askForToken();
  } else if (stored === null) {
    setText($("state-note"), "");
    loadError = error.message;
    showError(error.message, "read");
  } else {
    setText($("state-note"), `The state could not be read: ${error.message}`);
  }
  updateControls();
}

function notStartedText(before, fresh, readError) {
  if (!before.tunnel_enable) return `${NOT_STARTED}.`;
  if (fresh === null) return `${NOT_STARTED}. Whether the tunnel runs again is not known: ${readError.message}`;
  return fresh.tunnel_enable
    ? `${NOT_STARTED}, and the tunnel runs with them again.`
    : `${NOT_STARTED}, but the tunnel could not be restarted.`;
}

function failureText(failure, before, fresh, readError) {
  if (failure.code === CODE_NOT_STARTED) return notStartedText(before, fresh, readError);
  if (failure.kind === "timeout") {
    return `${failure.message} Whether the settings were saved is not known; the form keeps your changes.`;
  }
  return failure.message;
}

async function run(work) {
  busy = true;
  updateControls();
  try {
    await work();
  } finally {
    busy = false;
    updateControls();
  }
}

// A value as the conflict list shows it: a text in isolation, so that its direction changes
// nothing around it.
function describe(name, value) {
  const text = document.createElement("bdi");
  if (typeof value === "boolean") text.textContent = value ? "on" : "off";
  else text.textContent = value === "" ? "(empty)" : value;
  return text;
}

function showConflicts() {
  const list = $("conflict-list");
  list.replaceChildren();
  const names = Object.keys(conflicts);
  $("conflicts").hidden = names.length === 0;
  for (const name of names) {
    const group = document.createElement("fieldset");
    group.className = "conflict";
    const legend = document.createElement("legend");
    legend.textContent = NAMES[name];
    group.append(legend);
    for (const [which, label, value] of [
      ["mine", "Yours: ", valueOf(name)],
      ["theirs", "Changed elsewhere: ", conflicts[name]],
    ]) {
      const id = `conflict-${name}-${which}`;
      const input = document.createElement("input");
      Object.assign(input, { type: "radio", name: `conflict-${name}`, id, value: which });
      input.dataset.field = name;
      const text = document.createElement("label");
      text.htmlFor = id;
      text.append(label, describe(name, value));
      const row = document.createElement("div");
      row.className = "field check";
      row.append(input, text);
      group.append(row);
    }
    list.append(group);
  }
}

// The user picked a value of a conflict: theirs is put in the field as read, yours stays as the
// user's edit, now made over the value read elsewhere.
function pickConflict(input) {
  const name = input.dataset.field;
  if (!(name in conflicts)) return;
  if (input.value === "theirs") {
    putValue(name, conflicts[name]);
    forget(name);
  } else {
    origin[name] = conflicts[name];
  }
  delete conflicts[name];
  for (const other of document.querySelectorAll(`input[name="conflict-${name}"]`)) other.disabled = true;
  updateControls();
  if (Object.keys(conflicts).length === 0) {
    showConflicts();
    showStatus("Every conflict has a value now: check the form, then save.", true);
    // The focus stays near the choice made: on Save, or on the message when nothing is left.
    if ($("save").disabled) $("status-message").focus();
    else $("save").focus();
  }
}

// Just before a save: reads "get", takes over what changed elsewhere in fields the user did not
// change, and finds the fields changed both here and elsewhere. True when the save may go on.
function reconcile(data) {
  const fresh = asShown(data);
  const takenOver = [];
  const found = {};
  for (const name of FIELDS) {
    const mine = changed(name);
    const from = mine ? origin[name] : shown[name];
    if (name === "is_default_gateway" && (from === null || fresh[name] === null)) continue;
    if (from === fresh[name]) continue;
    if (!mine) takenOver.push(name);
    else if (valueOf(name) !== fresh[name]) found[name] = fresh[name];
  }
  const elsewhere = showRead(data, false);
  const named = [...new Set([...elsewhere, ...takenOver])].filter((name) => !(name in found));
  conflicts = found;
  showConflicts();
  const parts = [];
  if (named.length) parts.push(`Taken over from elsewhere: ${named.map((name) => NAMES[name]).join(", ")}.`);
  if (Object.keys(found).length) {
    parts.push(`Changed here and elsewhere: ${Object.keys(found).map((name) => NAMES[name]).join(", ")}. Pick a value for each, then save again.`);
  }
  showStatus(parts.join(" "), parts.length > 0);
  return Object.keys(found).length === 0;
}

async function save(event) {
  event.preventDefault();
  if ($("save").disabled) return;
  saves++;
  clearMessages();
  let failure = null;
  let sent = false;
  let blocked = false;
  await run(async () => {
    try {
      if (!reconcile(await readSettings())) {
        blocked = true;
        return;
      }
    } catch (error) {
      failure = error;
      readFailed(error);
      if (error.kind === "token") askForToken();
      else showError(`Nothing was saved: the settings could not be read first. ${error.message}`, error.kind);
      return;
    }
    const before = stored;
    const params = changedParams();
    const takenOver = $("status-message").textContent;
    if (Object.keys(params).length === 0 || saveReason(true) !== "") {
      blocked = true;
      return;
    }
    sent = true;
    try {
      await call("set", params);
    } catch (error) {
      failure = error;
    }
    let fresh = null;
    let readError = null;
    try {
      fresh = await readSettings();
    } catch (error) {
      readError = error;
    }
    if (!failure) {
      saved(params, fresh, readError, takenOver);
    } else {
      // The form stays as the user saved it, the tunnel switch included, whatever runs now.
      for (const name of Object.keys(params)) if (isField(name) && name !== "tunnel_password") keep(name);
      keep("tunnel_enable");
      if (fresh) showRead(fresh, false);
      else readFailed(readError);
      if (failure.kind === "token") askForToken();
      else showError(failureText(failure, before, fresh, readError), failure.kind);
    }
  });
  if (blocked) {
    if (!$("status-message").textContent) showStatus(`Nothing was saved. ${saveReason(true) || "Nothing changed."}`, true);
    if (Object.keys(conflicts).length) bringIntoView($("conflicts"));
    else bringIntoView($("status-message"));
  } else if (failure && failure.kind !== "token") {
    bringIntoView($("error-message"));
  } else if (!failure && sent) {
    // Save is disabled now that nothing is left to save: the focus goes to the result.
    if ($("save").disabled) bringIntoView($("status-message"));
    else $("save").focus();
  }
  readSoon();
}

// Keeps a field as the user has it, as an edit over what was read.
function keep(name) {
  if (!edited.has(name)) origin[name] = shown[name];
  edited.add(name);
}

function saved(params, fresh, readError, takenOver) {
  const prefix = takenOver ? `${takenOver} ` : "";
  if (fresh && !fresh.tunnel_enable && !("tunnel_enable" in params) && formValues().tunnel_enable) {
    // Turned off elsewhere while the call waited: "set" then stores no account.
    for (const name of Object.keys(params)) if (FIELDS.includes(name)) keep(name);
    showRead(fresh, false);
    showStatus("Not stored: the tunnel was turned off elsewhere meanwhile, and the account is stored only while it is on.", true);
    return;
  }
  if (fresh) {
    settlingUntil = Date.now() + SETTLING_MS;
    showRead(fresh, true);
    showStatus(`${prefix}The settings were saved.`);
    return;
  }
  // Saved, but not read back: what was sent is now stored.
  const kept = { ...stored, ...params };
  if ("tunnel_password" in params) kept.tunnel_password = PASSWORD_PLACEHOLDER;
  stored = kept;
  shown = asShown(kept);
  clearEdits();
  showPasswordHint();
  readFailed(readError);
  showStatus(`${prefix}The settings were saved, but reading them back failed: ${readError.message}`, true);
}

function stopReading() {
  clearTimeout(readTimer);
  readTimer = null;
}

function readSoon() {
  stopReading();
  if (document.visibilityState !== "visible" || tokenDeclined()) return;
  const every = Date.now() < settlingUntil ? SETTLING_READ_EVERY_MS : READ_EVERY_MS;
  readTimer = setTimeout(readNow, every);
}

async function readNow() {
  stopReading();
  if (busy || reading) {
    if (!reading) readSoon();
    return;
  }
  reading = true;
  const started = saves;
  try {
    const data = await readSettings();
    if (started === saves && !busy) showRead(data, stored === null);
  } catch (error) {
    if (started === saves && !busy) readFailed(error);
  } finally {
    reading = false;
    readSoon();
  }
}

function edit(event) {
  const name = event.target.name;
  if (event.target.type === "radio" && event.target.dataset.field) {
    pickConflict(event.target);
    return;
  }
  if (!isField(name)) return;
  if (name !== "tunnel_password" && !edited.has(name)) {
    origin[name] = shown?.[name] ?? null;
    edited.add(name);
  }
  if (name === "is_default_gateway") gatewayPrefilled = false;
  if (name === "tunnel_enable") tunnelSwitched();
  // A field that is back to what was read is no longer the user's.
  if (name !== "tunnel_password" && shown && valueOf(name) === shown[name] && !(name in conflicts)) forget(name);
  if (!$("status-message").classList.contains("warn")) showStatus("");
  updateControls();
}

function discard() {
  clearEdits();
  for (const name of FIELDS) putValue(name, shown[name]);
  tunnelSwitched();
  showStatus("The changes were discarded; the form shows the settings as last read.");
  updateControls();
  $("status-message").focus();
}

$("settings").addEventListener("submit", save);
$("settings").addEventListener("input", edit);
$("settings").addEventListener("change", edit);
// A field that loses the focus may be disabled or filled again now.
$("settings").addEventListener("focusout", () =>
  setTimeout(() => {
    if (shown && !busy) fillUntouched(shown);
    updateControls();
  }),
);
$("discard").addEventListener("click", discard);
$("password-toggle").addEventListener("click", () => {
  const show = $("tunnel_password").type === "password";
  $("tunnel_password").type = show ? "text" : "password";
  $("password-toggle").setAttribute("aria-pressed", String(show));
});
$("copy-ip").addEventListener("click", async () => {
  try {
    await navigator.clipboard.writeText($("tunnel-ip").dataset.address);
    $("copy-ip").textContent = "Copied";
  } catch {
    $("copy-ip").textContent = "Copy failed";
  }
  setTimeout(() => ($("copy-ip").textContent = "Copy"), 3000);
});
$("enter-token").addEventListener("click", () => {
  askAgain();
  $("token-action").hidden = true;
  showError("");
  readNow();
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") readNow();
  else stopReading();
});
window.addEventListener("beforeunload", (event) => {
  if (!hasUnsaved()) return;
  event.preventDefault();
  event.returnValue = "";
});

// Until the first read the boxes show nothing, not "off".
for (const name of FLAGS) putValue(name, null);
updateControls();
run(async () => {
  try {
    showRead(await readSettings(), true);
  } catch (error) {
    readFailed(error);
  }
}).then(readSoon);
