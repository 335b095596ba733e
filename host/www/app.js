"use strict";

// The IPv6 tunnel settings page: reads the settings with "get", saves them with "set".

const API = "VEXA.Core.Network.IPv6Tunnel";
const TOKEN_KEY = "webapi-access-token";
const MESSAGES = {
  4300: "The settings could not be read or applied.",
  4314: "The tunnel service did not start with the new settings; the previous settings were put back.",
};
const LOST =
  "The connection to the appliance was lost. Check that it is running, then try again.";
const FLAGS = ["tunnel_enable", "is_default_gateway", "tunnel_auth"];
const TEXTS = ["tunnel_username", "tunnel_password", "tunnel_isp"];

const $ = (id) => document.getElementById(id);
let loaded = null; // the form's values as last read
let busy = false;

class ApiError extends Error {}

// Asks for the access token; true when one was given.
function askToken(rejected) {
  const dialog = $("token-dialog");
  dialog.querySelector("p").textContent = rejected
    ? "That token was not accepted. Enter the appliance's access token."
    : "This appliance asks for an access token.";
  $("token").value = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        const token = $("token").value.trim();
        if (dialog.returnValue === "ok" && token) {
          sessionStorage.setItem(TOKEN_KEY, token);
          resolve(true);
        } else {
          resolve(false);
        }
      },
      { once: true },
    );
  });
}

async function call(method, params = {}) {
  const headers = { "Content-Type": "application/json" };
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch("/webapi", {
      method: "POST",
      headers,
      body: JSON.stringify({ api: API, version: 1, method, params }),
    });
  } catch {
    throw new ApiError(LOST);
  }
  if (response.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    if (await askToken(Boolean(token))) return call(method, params);
    throw new ApiError("An access token is needed to read or change the settings.");
  }
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(`The appliance gave an answer that could not be read (HTTP ${response.status}).`);
  }
  if (body.success) return body.data;
  const error = body.error || {};
  if (MESSAGES[error.code]) throw new ApiError(MESSAGES[error.code]);
  if (error.message) throw new ApiError(`The appliance refused the request: ${error.message}.`);
  throw new ApiError(`The appliance reported an unknown error (code ${error.code}).`);
}

function formValues() {
  const values = {};
  for (const name of FLAGS) values[name] = $(name).checked;
  for (const name of TEXTS) values[name] = $(name).value;
  return values;
}

function changed() {
  return loaded !== null && JSON.stringify(formValues()) !== JSON.stringify(loaded);
}

function updateControls() {
  const on = $("tunnel_enable").checked;
  $("tunnel_enable").disabled = busy || loaded === null;
  $("account").disabled = busy || loaded === null || !on;
  $("account-note").hidden = on;
  $("save").disabled = busy || !changed();
  $("busy").hidden = !busy;
  $("settings").setAttribute("aria-busy", String(busy));
}

function showState(data) {
  const badge = $("status-badge");
  if (!data.tunnel_enable) {
    badge.textContent = "Tunnel off";
    badge.className = "badge off";
  } else if (data.tunnel_connected) {
    badge.textContent = "Connected";
    badge.className = "badge connected";
  } else {
    badge.textContent = "Not connected";
    badge.className = "badge disconnected";
  }
  $("tunnel-ip").textContent = data.tunnel_connected && data.tunnel_ip ? data.tunnel_ip : "—";
}

function showSettings(data) {
  for (const name of FLAGS) $(name).checked = Boolean(data[name]);
  for (const name of TEXTS) $(name).value = data[name] ?? "";
  loaded = formValues();
  showState(data);
}

function showMessage(text, kind) {
  const message = $("message");
  message.textContent = text;
  message.className = `message ${kind}`;
  message.hidden = !text;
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

async function refresh() {
  try {
    showSettings(await call("get"));
    return true;
  } catch (error) {
    $("status-badge").textContent = "Unknown";
    $("status-badge").className = "badge unknown";
    showMessage(error.message, "error");
    return false;
  }
}

async function save(event) {
  event.preventDefault();
  if (!changed()) return;
  await run(async () => {
    showMessage("", "info");
    let failure = null;
    try {
      await call("set", formValues());
    } catch (error) {
      failure = error;
    }
    const read = await refresh();
    if (failure) {
      showMessage(failure.message, "error");
    } else if (read) {
      showMessage("The settings were saved.", "info");
    }
  });
}

$("settings").addEventListener("submit", save);
$("settings").addEventListener("input", updateControls);
$("settings").addEventListener("change", updateControls);
run(refresh);
