// Calls of the tunnel API over the host's /webapi, with a time limit, the access token and
// every answer turned into data or an ApiError that says in words what went wrong.
import { askToken, TOKEN_KEY } from "./token.js";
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
const MESSAGES = {
  4300: "The settings could not be read or applied.",
  [CODE_NOT_STARTED]: `${NOT_STARTED}.`,
};
const LOST = "The connection to the appliance was lost. Check that it is running, then try again.";
const slow = (ms) => `The appliance did not answer within ${ms / 1000} seconds. Check that it is running, then try again.`;
const NO_TOKEN = "An access token is needed to read or change the settings.";

export class ApiError extends Error {
  constructor(message, { code = null, kind = "refused" } = {}) {
    super(message);
    this.code = code; // the module's error code, when it gave one
    this.kind = kind; // refused, lost, timeout, unreadable or token
  }
}

// Set once the user declined to give a token: calls fail at once until askAgain().
let declined = false;

export function tokenDeclined() {
  return declined;
}

export function askAgain() {
  declined = false;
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

export async function call(method, params = {}) {
  if (declined) throw new ApiError(NO_TOKEN, { kind: "token" });
  const token = sessionStorage.getItem(TOKEN_KEY);
  const body = JSON.stringify({ api: API, version: 1, method, params });
  const { response, text } = await post(body, token, TIME_LIMITS_MS[method] ?? TIME_LIMITS_MS.get);
  if (response.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    if (await askToken(token)) return call(method, params);
    declined = true;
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
  if (MESSAGES[code]) throw new ApiError(MESSAGES[code], { code });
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
export async function readSettings() {
  const data = await call("get");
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
