// The state card drawn from the page's state: the badge (tunnel off, connecting, connected, not
// connected, disconnected at a time, unknown), the address with Copy, what to check, and the
// page's title.
import { TIME_LIMITS_MS } from "./api.js";
import { state, hasUnsaved, timeOfDay } from "./state.js";
import { $, setText } from "./form.js";

// How long a tunnel that is on may take to connect before the page calls it not connected: as
// long as the host may take over a "set" whose service scripts all run to their limit.
export const CONNECT_SETTLE_MS = TIME_LIMITS_MS.set;
const CHECK = "Check the user name, the password and the provider, and the tunnel service's log on the appliance.";
const TITLE = "IPv6 tunnel";

// Follows the tunnel's course over the reads: when it began to wait for a connection, and when
// a tunnel that was up went down.
export function noteTunnel(data) {
  const tunnel = state.tunnel;
  if (!data.tunnel_enable || data.tunnel_connected) {
    tunnel.waitingSince = 0;
    tunnel.droppedAt = 0;
    tunnel.wasConnected = data.tunnel_enable;
    return;
  }
  if (tunnel.wasConnected) tunnel.droppedAt = Date.now();
  else if (!tunnel.droppedAt) tunnel.waitingSince ||= Date.now();
  tunnel.wasConnected = false;
}

// The tunnel service was started again by a save: it gets its time to connect anew.
export function restartWaiting() {
  Object.assign(state.tunnel, { waitingSince: Date.now(), droppedAt: 0, wasConnected: false });
}

function badge() {
  const read = state.read;
  if (read === null && !state.readError) return ["Reading…", "unknown", ""];
  if (read === null || state.readError) return ["Unknown", "unknown", ""];
  if (!read.tunnel_enable) return ["Tunnel off", "off", ""];
  if (read.tunnel_connected) return ["Connected", "connected", ""];
  if (state.tunnel.droppedAt) {
    const at = timeOfDay(state.tunnel.droppedAt, false);
    return [`Disconnected at ${at}`, "disconnected", `The tunnel was up and went down at ${at}. ${CHECK}`];
  }
  if (Date.now() - state.tunnel.waitingSince < CONNECT_SETTLE_MS) return ["Connecting…", "connecting", ""];
  return ["Not connected", "disconnected",
    `Not connected after ${CONNECT_SETTLE_MS / 1000} seconds. ${CHECK}`];
}

// The address with a break opportunity after each colon only, so that it wraps between groups.
function drawAddress(address) {
  const output = $("tunnel-ip");
  $("copy-ip").hidden = !address;
  if (output.dataset.address === address) return;
  output.dataset.address = address;
  output.replaceChildren();
  setText($("copy-note"), "");
  if (!address) {
    output.textContent = "—";
    return;
  }
  const parts = address.split(":");
  parts.forEach((part, index) => {
    output.append(index < parts.length - 1 ? `${part}:` : part);
    if (index < parts.length - 1) output.append(document.createElement("wbr"));
  });
}

export function drawCard() {
  const [text, kind, help] = badge();
  setText($("status-badge"), text);
  $("status-badge").className = `badge ${kind}`;
  const read = state.read;
  drawAddress(read && !state.readError && read.tunnel_connected && read.tunnel_ip ? read.tunnel_ip : "");
  setText($("state-note"), read && state.readError ? `The state could not be read: ${state.readError}` : "");
  setText($("connect-help"), help);
  const title = `${hasUnsaved() ? "* " : ""}${TITLE}: ${text}`;
  if (document.title !== title) document.title = title;
}

// Copies the address; where the clipboard can't be written (no secure context), selects it
// and says how to copy it.
export async function copyAddress() {
  const address = $("tunnel-ip").dataset.address;
  const word = $("copy-word");
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(address);
    word.textContent = "Copied";
    setTimeout(() => (word.textContent = "Copy"), 3000);
  } catch {
    const range = document.createRange();
    range.selectNodeContents($("tunnel-ip"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    setText($("copy-note"), "The address is selected: press Ctrl+C to copy it.");
  }
}
