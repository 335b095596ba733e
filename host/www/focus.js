// The focus never falls to the page: when a read hides or disables the control that has it, it
// moves to the nearest sensible control, or to the message that says why, and the page says so.
import { state, NAMES } from "./state.js";
import { $, setText } from "./form.js";

const LABELS = {
  "copy-ip": "Copy", "password-toggle": "Show", discard: "Discard", save: "Save", "enter-token": "Enter token",
  "status-badge": "the live state", "status-message": "the message", "settings-title": "Settings", ...NAMES,
};

function usable(element) {
  return element?.isConnected && !element.disabled && !element.closest("[hidden]") &&
    element.getClientRects().length > 0;
}

// Where the focus goes from `id`, and why it could not stay.
function destination(id) {
  if (id === "copy-ip") return ["status-badge", "the tunnel has no address now"];
  if (id === "enter-token") return ["tunnel_enable", "the token was accepted", "settings-title"];
  if (id.startsWith("conflict-")) return ["save", "the fields changed elsewhere were read again", "status-message"];
  if (id in NAMES || id === "password-toggle") {
    return $("tunnel_enable").checked
      ? ["tunnel_enable", "a read disabled it"]
      : ["tunnel_enable", "Tunnel on is unticked now, so the account is not sent"];
  }
  // Discard or Save: nothing is left to discard or save after what was read.
  return [$("status-message").textContent ? "status-message" : "tunnel_enable", "the settings read leave nothing to do", "settings-title"];
}

function nameOf(element) {
  return LABELS[element.id] ?? element.textContent.trim();
}

// Called after each drawing: moves the focus away from a control that can't hold it any more.
export function keepFocus() {
  if (state.busy || $("token-dialog").open) return;
  const active = document.activeElement;
  const lost = active && active !== document.body ? active : $(state.focus);
  if (!lost || !lost.closest("main") || usable(lost)) return;
  const [first, why, second = "settings-title"] = destination(lost.id);
  const target = [first, second].map($).find(usable) ?? $("settings-title");
  target.focus();
  setText($("focus-note"), `${LABELS[lost.id] ?? "The control"} is not available: ${why}. The focus moved to ${nameOf(target)}.`);
  state.focus = target.id;
}

// Keeps which control of the page last had the focus.
export function trackFocus() {
  document.addEventListener("focusin", (event) => {
    if (event.target.closest?.("main") && event.target.id) state.focus = event.target.id;
  });
  // The user took the focus away (a click on the page's background): nothing to restore.
  document.addEventListener("focusout", (event) => {
    if (event.target.id === state.focus && !event.relatedTarget && usable(event.target)) state.focus = "";
  });
}
