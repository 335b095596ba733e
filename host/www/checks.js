// What the form may send: the appliance stores texts in fields of fixed size in bytes of UTF-8
// and cuts longer ones without notice, so each limit is checked here, in bytes.
export const BYTE_LIMITS = { tunnel_username: 255, tunnel_password: 31, tunnel_isp: 255 };
// "get" shows a stored password as this, and "set" takes it back as "keep the stored one".
export const PASSWORD_PLACEHOLDER = "********";
const LABELS = { tunnel_username: "user name", tunnel_password: "password", tunnel_isp: "provider" };
// C0 and C1 control characters and DEL.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
// Format characters (Unicode category Cf): invisible ones such as U+200B and U+2060, the direction
// marks and overrides (U+200E, U+202E, U+2066…), the byte order mark U+FEFF.
const FORMAT = /\p{Cf}/u;
const MARKED_ALL = /[\u0000-\u001f\u007f-\u009f]|\p{Cf}/gu;
const CONTROL_NAMES = { "\n": "LF", "\r": "CR", "\t": "TAB", "\u0000": "NUL", "\u001b": "ESC", "\u007f": "DEL" };

const encoder = new TextEncoder();

export function utf8Bytes(text) {
  return encoder.encode(text).length;
}

const codePoint = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}`;

// True when the text holds a character that the page shows marked: a control or a format one.
export function hasMarked(text) {
  return CONTROL.test(text) || FORMAT.test(text);
}

// The text with each control and format character shown as a visible mark, e.g. ⟨LF⟩, ⟨U+0007⟩
// or ⟨U+200B⟩.
export function showMarks(text) {
  return text.replace(MARKED_ALL, (c) => `⟨${CONTROL_NAMES[c] ?? codePoint(c)}⟩`);
}

// Where the first format character of the text is, and how many more follow; null when none.
function firstFormat(text) {
  const characters = [...text];
  const at = characters.findIndex((c) => FORMAT.test(c));
  if (at < 0) return null;
  const more = characters.slice(at + 1).filter((c) => FORMAT.test(c)).length;
  return { code: codePoint(characters[at]), position: at + 1, more };
}

function overLimit(name, text) {
  const over = utf8Bytes(text) - BYTE_LIMITS[name];
  if (over <= 0) return "";
  return `${over} ${over === 1 ? "byte" : "bytes"} too long: at most ${BYTE_LIMITS[name]} bytes` +
    " (é takes 2 bytes, a Chinese character 3, an emoji 4).";
}

// What is refused in a text the user typed: control characters, invisible and direction
// characters, and spaces at either end, which are nearly always slips (or pasted along) and would
// be stored as they are, unseen.
function badInput(name, text) {
  if (CONTROL.test(text)) return `The ${LABELS[name]} can't contain control characters (such as a line break or a tab).`;
  const format = firstFormat(text);
  if (format) {
    const more = format.more ? ` (and ${format.more} more)` : "";
    return `The ${LABELS[name]} can't contain an invisible character ${format.code} at position ${format.position}${more}.`;
  }
  if (/^\s/.test(text)) return `The ${LABELS[name]} can't start with a space.`;
  if (/\s$/.test(text)) return `The ${LABELS[name]} can't end with a space.`;
  return "";
}

// The problem of each text field, "" when there is none, for a form with these values; `typed`
// holds the fields whose text is the user's own, which alone are checked for what is refused.
export function problems(values, typed = new Set()) {
  const found = {};
  for (const name of Object.keys(BYTE_LIMITS)) {
    found[name] = (typed.has(name) && values[name] !== "" ? badInput(name, values[name]) : "") ||
      overLimit(name, values[name]);
  }
  if (!found.tunnel_password && values.tunnel_password === PASSWORD_PLACEHOLDER) {
    found.tunnel_password =
      "Eight asterisks tell the appliance to keep the stored password; choose another password.";
  }
  if (!found.tunnel_username && values.tunnel_auth && !values.tunnel_username.trim()) {
    found.tunnel_username = "Enter the user name: Authentication is on.";
  }
  return found;
}
