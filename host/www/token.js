// The host's access token: a dialog asks for it, tries it, and keeps it for this tab only. A
// read in the background never opens the dialog under the user's typing: the page then offers
// "Enter token" instead, and no token is sent without the user's Enter or click in the dialog.
import { tryToken, TOKEN_KEY, ApiError } from "./api.js";
import { state, timeOfDay } from "./state.js";

const $ = (id) => document.getElementById(id);
// A key pressed within this time counts as typing.
const TYPING_MS = 3000;
let pending = null; // one question at a time, shared by every call that needs the answer

// The user is typing: the focus is in a field of the form, or a key went down a moment ago.
function typing() {
  const active = document.activeElement;
  return (active?.tagName === "INPUT" && active.closest("#settings") !== null) ||
    Date.now() - state.lastKeyAt < TYPING_MS;
}

function showProblem(text) {
  $("token-error").textContent = text;
  if (text) $("token").setAttribute("aria-invalid", "true");
  else $("token").removeAttribute("aria-invalid");
}

function lockedText(until) {
  return `Too many wrong tokens came from this address: the appliance takes none until ${timeOfDay(until)}. ` +
    "The token typed here is kept and tried then.";
}

// rejected: the token that was just refused, which stays in the field to be corrected.
function ask(rejected) {
  const dialog = $("token-dialog");
  const form = $("token-form");
  $("token-text").textContent = rejected
    ? "That token was not accepted. Enter the appliance's access token."
    : "This appliance asks for an access token.";
  $("token").value = rejected ?? "";
  showProblem(rejected ? "That token was not accepted: check it against the token file." : "");
  dialog.showModal();
  if (rejected) $("token").select();
  return new Promise((resolve) => {
    let retry = null;
    let trying = false;
    const finish = (given) => {
      clearTimeout(retry);
      form.removeEventListener("submit", submitted);
      dialog.removeEventListener("close", closed);
      $("token").value = "";
      if (dialog.open) dialog.close();
      resolve(given);
    };
    const closed = () => finish(false); // Escape
    async function attempt(token) {
      trying = true;
      form.setAttribute("aria-busy", "true");
      let result;
      try {
        result = await tryToken(token);
      } catch (error) {
        result = error instanceof ApiError ? error : new ApiError(String(error));
      }
      trying = false;
      form.setAttribute("aria-busy", "false");
      if (result === "ok") {
        sessionStorage.setItem(TOKEN_KEY, token);
        finish(true);
      } else if (result === "wrong") {
        $("token-text").textContent = "That token was not accepted. Enter the appliance's access token.";
        showProblem("That token was not accepted: check it against the token file.");
        $("token").select();
      } else if (result.kind === "locked") {
        state.token.lockedUntil = result.until;
        // Said once, with its end; the token is tried again then, as the user gave it.
        showProblem(lockedText(result.until));
        retry = setTimeout(() => attempt($("token").value.trim() || token), result.until - Date.now() + 500);
      } else {
        showProblem(result.message);
      }
    }
    function submitted(event) {
      event.preventDefault();
      if (event.submitter?.value === "cancel") return finish(false);
      const token = $("token").value.trim();
      if (!token) {
        showProblem("Type the token, or choose Cancel.");
        $("token").focus();
        return;
      }
      if (trying) return;
      if (Date.now() < state.token.lockedUntil) {
        showProblem(lockedText(state.token.lockedUntil));
        return; // the waiting retry takes the field's token as it is then
      }
      attempt(token);
    }
    form.addEventListener("submit", submitted);
    dialog.addEventListener("close", closed);
  });
}

// Asks for the token, showing the one that was refused if any; true when one was given.
function askToken(rejected) {
  pending ??= ask(rejected).finally(() => (pending = null));
  return pending;
}

// The host wants a token for a call: asks for it at once when the user asked for the call or
// isn't typing; otherwise the page offers "Enter token". True once a token was accepted.
export async function tokenNeeded({ rejected, interactive }) {
  if (!interactive && typing()) {
    state.token.status = "waiting";
    return false;
  }
  state.token.status = "asking";
  const given = await askToken(rejected);
  state.token.status = given ? "ok" : "declined";
  return given;
}

// Calls fail at once, without a request, while the user has not given a token; one that the
// user asked for (a save) may ask while the page waits for the user to choose "Enter token".
export const tokenBlocked = (interactive = false) =>
  state.token.status === "declined" || (state.token.status === "waiting" && !interactive);

export function tokenMessage() {
  if (state.token.status === "declined") return "An access token is needed to read or change the settings.";
  if (state.token.status === "waiting") {
    return "The appliance asks for an access token again. Nothing you typed is lost: choose \"Enter token\" when you are ready.";
  }
  return "";
}
