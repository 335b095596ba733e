// The dialog that asks for the host's access token; the token is kept for this tab only.
export const TOKEN_KEY = "webapi-access-token";

const $ = (id) => document.getElementById(id);
let pending = null; // one question at a time, shared by every call that needs the answer

$("token-form").addEventListener("submit", (event) => {
  if (event.submitter?.value === "ok" && !$("token").value.trim()) {
    event.preventDefault();
    $("token-error").textContent = "Type the token, or choose Cancel.";
    $("token").setAttribute("aria-invalid", "true");
    $("token").focus();
  }
});

// rejected: the token that was just refused, which stays in the field to be corrected.
function ask(rejected) {
  const dialog = $("token-dialog");
  $("token-text").textContent = rejected
    ? "That token was not accepted. Enter the appliance's access token."
    : "This appliance asks for an access token.";
  $("token").value = rejected ?? "";
  $("token-error").textContent = rejected ? "That token was not accepted: check it against the token file." : "";
  if (rejected) $("token").setAttribute("aria-invalid", "true");
  else $("token").removeAttribute("aria-invalid");
  dialog.returnValue = "";
  dialog.showModal();
  if (rejected) $("token").select();
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        const token = $("token").value.trim();
        $("token").value = "";
        if (dialog.returnValue === "ok" && token) {
          sessionStorage.setItem(TOKEN_KEY, token);
          resolve(true);
        } else {
          resolve(false); // Cancel or Escape
        }
      },
      { once: true },
    );
  });
}

// Asks for the token, showing the one that was refused if any; true when one was given.
export function askToken(rejected) {
  pending ??= ask(rejected).finally(() => (pending = null));
  return pending;
}
