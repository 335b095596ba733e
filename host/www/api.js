// Calls of the tunnel API over the host's /webapi, with a time limit, the access token and
// every answer turned into data or an ApiError that says in words what went wrong.
import LIMITS from "./time-limits.json" with { type: "json" };

const API = "VEXA.Core.Network.IPv6Tunnel";
// How long the page waits for an answer, from the limits that the host and the platform are
// built with. A call may wait for the module queue_wait_seconds before it runs; "get" then
// answers at once, and a failing "set" runs up to scripts_per_failing_set service scripts
// (stop, a start that fails, the start or stop that puts the previous settings back), each up
// to script_seconds. The margin covers the rest of the way.
export const TIME_LIMITS_MS = {
  get: (LIMITS.queue_wait_seconds + LIMITS.margin_seconds) * 1000,
  set: (LIMITS.queue_wait_seconds + LIMITS.script_seconds * LIMITS.scripts_per_failing_set +
    LIMITS.margin_seconds) * 1000,
};
export const CODE_NOT_STARTED = 4314;
export const NOT_STARTED =
  "The tunnel service did not start with the new settings; the previous settings were put back";
// The access token of this tab, kept for the tab only.
export const TOKEN_KEY = "webapi-access-token";
const MESSAGES = {
  get: { 4300: "The settings could not be read." },
  set: {
    4300: "The settings could not be applied; the previous settings stay in force.",
    [CODE_NOT_STARTED]: `${NOT_STARTED}.`,
  },
};
const LOST = "The connection to the appliance was lost. Check that it is running, then try again.";
const slow = (ms) => `The appliance did not answer within ${ms / 1000} seconds. Check that it is running, then try again.`;
const NO_TOKEN = "An access token is needed to read or change the settings.";

export class ApiError extends Error {
  constructor(message, { code = null, kind = "refused", until = 0 } = {}) {
    super(message);
    this.code = code; // the module's error code, when it gave one
    this.kind = kind; // refused, lost, timeout, unreadable, token or locked
    this.until = until; // locked: when the host takes tokens again (ms since the epoch)
  }
}

// What the page does when the host wants a token: resolves true once a token that the host
// accepts is kept in TOKEN_KEY. `blocked` says whether to ask at all; set by the page.
let tokens = { needed: async () => false, blocked: () => false };

export function onTokenNeeded(handlers) {
  tokens = handlers;
}

// The host makes a client that sent too many wrong tokens wait; Retry-After says how long.
function lockedError(response) {
  const seconds = Number.parseInt(response.headers.get("Retry-After") ?? "", 10);
  const until = Date.now() + (Number.isFinite(seconds) && seconds > 0 ? seconds : 60) * 1000;
  const at = new Date(until).toLocaleTimeString("en-GB", { hour12: false });
  return new ApiError(`Too many wrong access tokens came from this address: the appliance takes none until ${at}.`, {
    kind: "locked",
    until,
  });
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Posts one request; resolves with the fetch response and its body text, within the time limit.
async function post(body, token, limitMs) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  try {
    const response = await fetch("/webapi", { method: "POST", headers, body, signal: controller.signal });
    return { response, text: await response.text() };
  } catch {
    throw controller.signal.aborted ? new ApiError(slow(limitMs), { kind: "timeout" }) : new ApiError(LOST, { kind: "lost" });
  } finally {
    clearTimeout(timer);
  }
}

function unreadable(status) {
  return new ApiError(`The appliance gave an answer that could not be read (HTTP ${status}).`, {
    kind: "unreadable",
  });
}

const request = (method, params) => JSON.stringify({ api: API, version: 1, method, params });

// Tries a token that the user gave with a "get": "ok" when the host takes it, "wrong" when it
// refuses it; throws an ApiError when it can't tell (a lockout, a lost connection).
export async function tryToken(token) {
  const { response } = await post(request("get", {}), token, TIME_LIMITS_MS.get);
  if (response.status === 429) throw lockedError(response);
  return response.status === 401 ? "wrong" : "ok";
}

// Calls `method`. interactive: the user asked for it (a save, "Enter token"), so the token
// dialog may open at once.
export async function call(method, params = {}, { interactive = false } = {}) {
  if (tokens.blocked(interactive)) throw new ApiError(NO_TOKEN, { kind: "token" });
  const token = sessionStorage.getItem(TOKEN_KEY);
  const { response, text } = await post(request(method, params), token, TIME_LIMITS_MS[method] ?? TIME_LIMITS_MS.get);
  if (response.status === 429) throw lockedError(response);
  if (response.status === 401) {
    if (sessionStorage.getItem(TOKEN_KEY) === token) sessionStorage.removeItem(TOKEN_KEY);
    if (await tokens.needed({ rejected: token, interactive })) return call(method, params, { interactive });
    throw new ApiError(NO_TOKEN, { kind: "token" });
  }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw unreadable(response.status);
  }
  if (!isObject(answer) || typeof answer.success !== "boolean") throw unreadable(response.status);
  if (answer.success) return answer.data;
  const error = isObject(answer.error) ? answer.error : {};
  const code = Number.isInteger(error.code) ? error.code : null;
  const known = MESSAGES[method]?.[code];
  if (known) throw new ApiError(known, { code });
  if (typeof error.message === "string" && error.message) {
    throw new ApiError(`The appliance refused the request: ${error.message}.`, { code });
  }
  const which = code === null ? "" : ` (code ${code})`;
  throw new ApiError(`The appliance reported an unknown error${which}.`, { code });
}

const SHAPE = {
  tunnel_enable: "boolean",
  is_default_gateway: "boolean",
  tunnel_auth: "boolean",
  tunnel_username: "string",
  tunnel_password: "string",
  tunnel_isp: "string",
  tunnel_connected: "boolean",
  tunnel_ip: "string",
};

// Reads "get"; the answer must be an object with the eight members of their types.
export async function readSettings(options) {
  const data = await call("get", {}, options);
  if (!isObject(data)) {
    throw new ApiError("The appliance answered without the settings.", { kind: "unreadable" });
  }
  for (const [name, type] of Object.entries(SHAPE)) {
    if (typeof data[name] !== type) {
      throw new ApiError(`The appliance's answer could not be read: ${name} is missing or not a ${type}.`, {
        kind: "unreadable",
      });
    }
  }
  return data;
}
