// What the form may send: the appliance stores texts in fields of fixed size in bytes of UTF-8
// and cuts longer ones without notice, so each limit is checked here, in bytes.
export const BYTE_LIMITS = { tunnel_username: 255, tunnel_password: 31, tunnel_isp: 255 };
// "get" shows a stored password as this, and "set" takes it back as "keep the stored one".
export const PASSWORD_PLACEHOLDER = "********";

const encoder = new TextEncoder();

export function utf8Bytes(text) {
  return encoder.encode(text).length;
}

function overLimit(name, text) {
  const over = utf8Bytes(text) - BYTE_LIMITS[name];
  if (over <= 0) return "";
  return `${over} ${over === 1 ? "byte" : "bytes"} too long: at most ${BYTE_LIMITS[name]} bytes` +
    " (é takes 2 bytes, a Chinese character 3, an emoji 4).";
}

// The problem of each text field, "" when there is none, for a form with these values.
export function problems(values) {
  const found = {};
  for (const name of Object.keys(BYTE_LIMITS)) found[name] = overLimit(name, values[name]);
  if (!found.tunnel_password && values.tunnel_password === PASSWORD_PLACEHOLDER) {
    found.tunnel_password =
      "Eight asterisks tell the appliance to keep the stored password; choose another password.";
  }
  if (!found.tunnel_username && values.tunnel_auth && !values.tunnel_username.trim()) {
    found.tunnel_username = "Enter the user name: Authentication is on.";
  }
  return found;
}
