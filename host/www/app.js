// The IPv6 tunnel settings page: reads the settings and the live state with "get", again every
// few seconds while the tab is visible, and saves what the user changed with "set".
import { call, readSettings, tokenDeclined, askAgain, CODE_NOT_STARTED, NOT_STARTED } from "./api.js";
import { problems, PASSWORD_PLACEHOLDER } from "./checks.js";

const READ_EVERY_MS = 3000;
// After a save the state changes within seconds (the service restarts): read it more often.
const SETTLING_READ_EVERY_MS = 1000;
const SETTLING_MS = 10000;
const FLAGS = ["tunnel_enable", "is_default_gateway", "tunnel_auth"];
const TEXTS = ["tunnel_username", "tunnel_isp"]; // the password is never filled from "get"
const ACCOUNT = ["tunnel_auth", "tunnel_username", "tunnel_isp"];

const $ = (id) => document.getElementById(id);
let stored = null; // the last "get" answer
const edited = new Set(); // fields the user changed since the form was last filled
let busy = false;
let reading = false;
let saves = 0; // a read that began before the latest save is stale when it ends
let settlingUntil = 0;
let readTimer = null;
let readErrorShown = false;

function formValues() {
  const values = {};
  for (const name of FLAGS) values[name] = $(name).checked;
  for (const name of TEXTS) values[name] = $(name).value;
  values.tunnel_password = $("tunnel_password").value;
  return values;
}

// The parameters of "set": what changed, and the default-gateway flag always, since "set"
// turns it off when it is absent. An empty password field keeps the stored password.
function changedParams() {
  const values = formValues();
  const params = {};
  if (values.tunnel_enable !== stored.tunnel_enable) params.tunnel_enable = values.tunnel_enable;
  if (values.tunnel_enable) {
    for (const name of ACCOUNT) if (values[name] !== stored[name]) params[name] = values[name];
    if (values.tunnel_password) params.tunnel_password = values.tunnel_password;
  }
  params.is_default_gateway = values.is_default_gateway;
  return params;
}

function hasChanges() {
  const params = changedParams();
  return Object.keys(params).length > 1 || params.is_default_gateway !== stored.is_default_gateway;
}

function currentProblems() {
  const values = formValues();
  return values.tunnel_enable ? problems(values) : {};
}

function updateControls() {
  const loaded = stored !== null;
  const values = formValues();
  $("tunnel_enable").disabled = busy || !loaded;
  $("account").disabled = busy || !loaded || !values.tunnel_enable;
  $("account-note").textContent = values.tunnel_enable
    ? ""
    : "These settings are stored only while the tunnel is on. Turn it on to change them.";
  const found = currentProblems();
  for (const name of [...TEXTS, "tunnel_password"]) {
    const problem = found[name] ?? "";
    if ($(`${name}-error`).textContent !== problem) $(`${name}-error`).textContent = problem;
    if (problem) $(name).setAttribute("aria-invalid", "true");
    else $(name).removeAttribute("aria-invalid");
  }
  const blocked = Object.values(found).some(Boolean);
  $("save").disabled = busy || !loaded || blocked || !hasChanges();
  $("busy").hidden = !busy;
  let note = "";
  if (loaded && stored.tunnel_enable) {
    note = values.tunnel_enable
      ? "Saving restarts the tunnel, so connections over it drop for a moment."
      : "Saving stops the tunnel.";
  }
  $("save-note").textContent = note;
  $("settings").setAttribute("aria-busy", String(busy));
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function showBadge(text, kind) {
  setText($("status-badge"), text);
  $("status-badge").className = `badge ${kind}`;
}

function showState(data) {
  if (!data.tunnel_enable) showBadge("Tunnel off", "off");
  else if (data.tunnel_connected) showBadge("Connected", "connected");
  else showBadge("Not connected", "disconnected");
  setText($("tunnel-ip"), data.tunnel_connected && data.tunnel_ip ? data.tunnel_ip : "—");
  const settling = data.tunnel_enable && !data.tunnel_connected && Date.now() < settlingUntil;
  setText($("state-note"), settling ? "Waiting for the tunnel to connect…" : "");
}

function showPasswordHint() {
  const kept = stored.tunnel_password !== "";
  $("tunnel_password").placeholder = kept ? "unchanged; type to replace" : "none stored";
  $("password-note").textContent = kept
    ? "Leave it empty to keep the stored password. Up to 31 bytes."
    : "No password is stored. Up to 31 bytes.";
}

function hidePassword() {
  $("tunnel_password").type = "password";
  $("password-toggle").textContent = "Show";
  $("password-toggle").setAttribute("aria-label", "Show password");
}

// Shows a fresh "get". Fields the user has changed keep the user's text unless everything is
// replaced, as after a successful save.
function showRead(data, replaceAll) {
  for (const name of FLAGS) if (replaceAll || !edited.has(name)) $(name).checked = data[name];
  for (const name of TEXTS) if (replaceAll || !edited.has(name)) $(name).value = data[name];
  if (replaceAll) {
    edited.clear();
    $("tunnel_password").value = "";
    hidePassword();
  }
  stored = data;
  showPasswordHint();
  showState(data);
  if (readErrorShown) showError("");
  $("token-action").hidden = true;
  updateControls();
}

function showStatus(text, warn = false) {
  $("status-message").textContent = text;
  $("status-message").classList.toggle("warn", warn);
}

function showError(text) {
  setText($("error-message"), text);
  readErrorShown = false;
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
  showError("An access token is needed to read or change the settings.");
  $("token-action").hidden = false;
  $("enter-token").focus();
  stopReading();
}

function readFailed(error) {
  showBadge("Unknown", "unknown");
  setText($("tunnel-ip"), "—");
  if (error.kind === "token") {
    setText($("state-note"), "");
    askForToken();
  } else if (stored === null) {
    setText($("state-note"), "");
    showError(error.message);
    readErrorShown = true;
  } else {
    setText($("state-note"), `The state could not be read: ${error.message}`);
  }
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

async function save(event) {
  event.preventDefault();
  if ($("save").disabled) return;
  const before = stored;
  const params = changedParams();
  saves++;
  clearMessages();
  let failure = null;
  await run(async () => {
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
      saved(params, fresh, readError);
    } else {
      // The form stays as the user saved it, the tunnel switch included, whatever runs now.
      for (const name of ["tunnel_enable", ...Object.keys(params)]) edited.add(name);
      if (fresh) showRead(fresh, false);
      else readFailed(readError);
      if (failure.kind === "token") askForToken();
      else showError(failureText(failure, before, fresh, readError));
    }
  });
  if (failure && failure.kind !== "token") bringIntoView($("error-message"));
  else if (!failure) $("status-message").scrollIntoView({ block: "nearest" });
  readSoon();
}

function saved(params, fresh, readError) {
  if (fresh) {
    settlingUntil = Date.now() + SETTLING_MS;
    showRead(fresh, true);
    showStatus("The settings were saved.");
    return;
  }
  // Saved, but not read back: what was sent is now stored.
  const kept = { ...stored, ...params };
  if ("tunnel_password" in params) kept.tunnel_password = PASSWORD_PLACEHOLDER;
  stored = kept;
  edited.clear();
  $("tunnel_password").value = "";
  hidePassword();
  showPasswordHint();
  readFailed(readError);
  showStatus(`The settings were saved, but reading them back failed: ${readError.message}`, true);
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
    if (started === saves && !busy) showRead(data, false);
  } catch (error) {
    if (started === saves && !busy) readFailed(error);
  } finally {
    reading = false;
    readSoon();
  }
}

function edit(event) {
  const name = event.target.name;
  if (!name || name === "token") return;
  edited.add(name);
  showStatus("");
  updateControls();
}

$("settings").addEventListener("submit", save);
$("settings").addEventListener("input", edit);
$("settings").addEventListener("change", edit);
$("password-toggle").addEventListener("click", () => {
  const show = $("tunnel_password").type === "password";
  $("tunnel_password").type = show ? "text" : "password";
  $("password-toggle").textContent = show ? "Hide" : "Show";
  $("password-toggle").setAttribute("aria-label", show ? "Hide password" : "Show password");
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

run(async () => {
  try {
    showRead(await readSettings(), true);
  } catch (error) {
    readFailed(error);
  }
}).then(readSoon);
