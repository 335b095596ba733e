// The settings form drawn from the page's state: values, what is disabled and why, the marks of
// changed fields, the problems of texts, Save's reason and the messages.
import { hasMarked } from "./checks.js";
import {
  state, ACCOUNT, ALL_FIELDS, FIELDS, TEXTS, valueOf, formValues, changed, currentProblems, saveReason,
  hasUnsaved, notLoadedText,
} from "./state.js";

export const $ = (id) => document.getElementById(id);
// The default-gateway choice that this browser last saw while the tunnel ran.
const GATEWAY_KEY = "ipv6tunnel-last-gateway";

export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// The value a field shows; a field being typed in keeps what it holds until it loses the focus.
function putValue(name, value) {
  const element = $(name);
  if (document.activeElement === element && !(name in state.edits)) return;
  if (element.type === "checkbox") {
    element.indeterminate = value === null;
    element.checked = value === true;
  } else if (element.value !== (value ?? "")) {
    element.value = value ?? "";
  }
}

export function readField(name) {
  const element = $(name);
  if (element.type === "checkbox") return element.indeterminate ? null : element.checked;
  return element.value;
}

export function rememberedGateway() {
  try {
    const memory = JSON.parse(localStorage.getItem(GATEWAY_KEY));
    return typeof memory?.value === "boolean" ? memory : null;
  } catch {
    return null;
  }
}

export function rememberGateway(data) {
  if (!data.tunnel_enable) return;
  const at = new Date().toLocaleString();
  try {
    localStorage.setItem(GATEWAY_KEY, JSON.stringify({ value: data.is_default_gateway, at }));
  } catch {} // a browser that keeps nothing: the box stays unknown while the tunnel is off
}

// The tunnel was turned on or off: a gateway box that is unknown takes the remembered value,
// marked as such, or stays unknown until the user chooses.
export function tunnelSwitched() {
  if ("is_default_gateway" in state.edits || state.read === null || state.read.tunnel_enable) {
    state.prefill = null;
    return;
  }
  const memory = rememberedGateway();
  state.prefill = valueOf("tunnel_enable") && memory ? memory : null;
}

function gatewayNote(values) {
  if (state.prefill) {
    const at = state.prefill.at ? `, at ${state.prefill.at}` : "";
    return `As this browser last saw it while the tunnel ran${at}; tick or untick to change it.`;
  }
  if (state.read === null || state.read.tunnel_enable || changed("is_default_gateway")) return "";
  // While the tunnel stays off, the help text says why the box is unknown.
  return values.tunnel_enable
    ? "Choose: while the tunnel is off, the appliance can't tell whether it is the default gateway."
    : "";
}

function drawValues() {
  if (state.shown === null) return;
  for (const name of ALL_FIELDS) putValue(name, valueOf(name));
  $("tunnel_password").type = state.passwordShown ? "text" : "password";
  $("password-toggle").setAttribute("aria-pressed", String(state.passwordShown));
}

function drawEnabled(values) {
  const loaded = state.read !== null;
  const locked = state.busy || !loaded;
  $("tunnel_enable").disabled = locked;
  for (const name of ACCOUNT) {
    // A field being typed in or holding edits stays usable whatever a read brings.
    const inUse = document.activeElement === $(name) || changed(name);
    $(name).disabled = locked || (!values.tunnel_enable && !inUse);
  }
  $("password-toggle").disabled = $("tunnel_password").disabled;
}

function drawPasswordHint() {
  if (state.read === null) return;
  const kept = state.read.tunnel_password !== "";
  $("tunnel_password").placeholder = kept ? "kept; type to replace" : "none stored";
  setText($("password-note"), kept
    ? "The account's password. Leave it empty to keep the stored one. Up to 31 bytes."
    : "The account's password. None is stored. Up to 31 bytes.");
}

function drawProblems() {
  const found = currentProblems();
  for (const name of [...TEXTS, "tunnel_password"]) {
    const problem = found[name] ?? "";
    setText($(`${name}-error`), problem);
    if (problem) $(name).setAttribute("aria-invalid", "true");
    else $(name).removeAttribute("aria-invalid");
  }
  for (const name of TEXTS) {
    const marked = state.read !== null && !changed(name) && hasMarked(state.read[name]);
    setText($(`${name}-note`), marked
      ? "Stored with control characters or invisible ones, shown marked as ⟨…⟩; it is sent again only if you edit it."
      : "");
  }
  for (const name of ALL_FIELDS) {
    const mark = changed(name);
    $(`${name}-field`).classList.toggle("changed", mark);
    setText($(`${name}-changed`), mark ? "changed" : "");
  }
}

function drawActions(values) {
  const reason = saveReason();
  $("save").disabled = reason !== "";
  setText($("save-reason"), reason);
  $("discard").disabled = state.busy || !hasUnsaved();
  $("busy").hidden = !state.busy;
  let note = "";
  if (state.read?.tunnel_enable) {
    note = values.tunnel_enable
      ? "Saving restarts the tunnel, so connections over it drop for a moment."
      : "Saving stops the tunnel.";
  }
  setText($("save-note"), note);
  $("settings").setAttribute("aria-busy", String(state.busy));
}

function drawMessages() {
  setText($("status-message"), state.status.text);
  $("status-message").classList.toggle("warn", state.status.warn);
  setText($("error-message"), state.error.text);
  const asking = state.token.status === "declined" || state.token.status === "waiting";
  $("token-action").hidden = !asking;
}

export function drawForm() {
  const values = formValues();
  const loaded = state.read !== null;
  drawValues();
  drawEnabled(values);
  setText($("form-note"), loaded ? "" : notLoadedText());
  setText($("is_default_gateway-note"), gatewayNote(values));
  drawPasswordHint();
  drawProblems();
  drawActions(values);
  drawMessages();
}

// Until the first read the boxes show nothing, not "off".
export function drawUnread() {
  for (const name of FIELDS) if ($(name).type === "checkbox") $(name).indeterminate = true;
}
