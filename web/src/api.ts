// The one way the portal talks to the daemon. Every request is same-origin
// and carries the browser session cookie; state-changing requests echo the
// anti-forgery cookie in X-XSRF-Token, and data routes name the chosen team
// in X-Vigilnest-Tenant. Failures come back as ApiError with a message meant
// for people and, for body validation, the message of each field by path.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// What kind of failure an ApiError is; pages pick their wording and their
// next step (sign in again, wait, reload) from it, never from the text.
export type FailureKind =
  | "session" // 401: the browser session ended or was never there
  | "forbidden" // 403
  | "notfound" // 404
  | "conflict" // 409, 410
  | "invalid" // 400, 422
  | "ratelimited" // 429, with retryAfter
  | "outdated" // 426: this page is older than the server
  | "server" // 5xx
  | "network"; // no answer at all

export class ApiError extends Error {
  readonly kind: FailureKind;
  readonly status: number;
  // Field path (as the server names it, e.g. "projects[0].role") to message.
  readonly fields: Record<string, string>;
  // Seconds to wait before trying again, for "ratelimited".
  readonly retryAfter: number | null;
  // The decoded error body, for callers that need more (in-use counts).
  readonly body: { [key: string]: Json } | null;

  constructor(
    kind: FailureKind,
    status: number,
    message: string,
    fields: Record<string, string> = {},
    retryAfter: number | null = null,
    body: { [key: string]: Json } | null = null,
  ) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
    this.status = status;
    this.fields = fields;
    this.retryAfter = retryAfter;
    this.body = body;
  }
}

export function kindOf(status: number): FailureKind {
  if (status === 401) return "session";
  if (status === 403) return "forbidden";
  if (status === 404) return "notfound";
  if (status === 409 || status === 410) return "conflict";
  if (status === 426) return "outdated";
  if (status === 429) return "ratelimited";
  if (status >= 500) return "server";
  return "invalid";
}

// A message shown beside its input need not repeat a nested field's path
// ("escalations[1].after_minutes must ..." reads "Must ..." there); a plain
// name ("email must be ...") is kept, as it reads like a sentence.
function besideField(field: string, message: string): string {
  if (!/[.[]/.test(field) || !message.startsWith(field + " ")) return message;
  return message.slice(field.length + 1);
}

function capitalize(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

// Builds the error a page shows from a failed answer's status, body and
// Retry-After header. A 401 means the session ended only when the request
// leaned on the session; otherwise (signing in, a wrong password given to
// re-prove an action while the session lives on) it is a refusal of what was
// typed, with the server's reason as the message. Exported for its tests.
export function errorFromAnswer(
  status: number,
  body: unknown,
  retryAfterHeader: string | null,
  presentedSession = true,
): ApiError {
  const kind = status === 401 && !presentedSession ? "invalid" : kindOf(status);
  const obj = body !== null && typeof body === "object" && !Array.isArray(body) ? (body as { [key: string]: Json }) : null;
  const said = obj !== null && typeof obj.error === "string" ? obj.error : "";
  const fields: Record<string, string> = {};
  const extra: string[] = [];
  if (obj !== null && Array.isArray(obj.fields)) {
    for (const f of obj.fields) {
      if (f !== null && typeof f === "object" && !Array.isArray(f) && typeof f.field === "string") {
        fields[f.field] = typeof f.message === "string" ? capitalize(besideField(f.field, f.message)) : "Not accepted";
      }
    }
  }
  if (obj !== null && Array.isArray(obj.errors)) {
    for (const e of obj.errors) if (typeof e === "string") extra.push(capitalize(e));
  }
  let retryAfter: number | null = null;
  if (retryAfterHeader !== null && /^\d+$/.test(retryAfterHeader.trim())) retryAfter = Number(retryAfterHeader.trim());

  let message: string;
  switch (kind) {
    case "session":
      message = "Your session has ended. Sign in again to continue.";
      break;
    case "ratelimited":
      if (said !== "" && said !== "rate limit exceeded") {
        // A refusal the plan or a cap makes, answered as 429: its own words.
        message = `${capitalize(said)}.`;
        if (retryAfter !== null) message += ` Try again in ${retryAfter} second${retryAfter === 1 ? "" : "s"}.`;
      } else {
        message =
          retryAfter !== null
            ? `Too many attempts. Wait ${retryAfter} second${retryAfter === 1 ? "" : "s"} and try again.`
            : "Too many attempts. Wait a moment and try again.";
      }
      break;
    case "outdated":
      message = "This page is older than the server. Reload the page to update it.";
      break;
    case "server":
      if (status === 503) {
        // Load shedding or a store that cannot be opened right now: the
        // request did nothing and may simply be sent again.
        message = `The server is too busy to answer right now${said !== "" ? " (" + said + ")" : ""}. Nothing was changed; try again`;
        message += retryAfter !== null ? ` in ${retryAfter} second${retryAfter === 1 ? "" : "s"}.` : " in a moment.";
      } else {
        message = `The server could not do this (${status}${said !== "" ? ": " + said : ""}). Try again in a moment.`;
      }
      break;
    default:
      if (extra.length > 0) message = extra.join(" ");
      else if (said === "validation failed" && Object.keys(fields).length > 0) message = "Check the marked fields.";
      else if (said !== "") message = capitalize(said) + ".";
      else message = `The request was refused (${status}).`;
  }
  return new ApiError(kind, status, message, fields, retryAfter, obj);
}

// The anti-forgery cookie: "__Host-vn_xsrf" when the portal is served over
// https, "vn_xsrf" with the development cookies of a loopback origin.
export function xsrfToken(cookies: string = document.cookie): string {
  for (const part of cookies.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (name === "__Host-vn_xsrf" || name === "vn_xsrf") return part.slice(eq + 1).trim();
  }
  return "";
}

type Listener = (err: ApiError) => void;
const sessionListeners = new Set<Listener>();

// Registers a callback for every 401 on a request that expected a session,
// so the shell can offer to sign in again without dropping the page.
export function onSessionEnded(fn: Listener): () => void {
  sessionListeners.add(fn);
  return () => sessionListeners.delete(fn);
}

// Called after any request refused for want of permission (403): the
// caller's role may have changed since the page read it.
const forbiddenListeners = new Set<Listener>();

export function onForbidden(fn: Listener): () => void {
  forbiddenListeners.add(fn);
  return () => forbiddenListeners.delete(fn);
}

export interface RequestOptions {
  // The team the request acts for, sent as X-Vigilnest-Tenant.
  tenant?: string;
  // A 401 on this request is an answer of its own (sign-in), not an ended session.
  public?: boolean;
  // Ends the request early (a long poll whose page went away).
  signal?: AbortSignal;
}

// The browser session's own route; account_api reads it, and a 401 is
// checked against it here.
export const SESSION_PATH = "/v1/web/session";

// Asks whether the browser session still lives, to tell an ended session
// from a 401 about the request's own credential (a re-proving password).
async function sessionAlive(): Promise<boolean> {
  try {
    const res = await fetch(SESSION_PATH, { credentials: "same-origin", cache: "no-store" });
    return res.ok;
  } catch {
    return false;
  }
}

// A read the team's request rate refused is asked again after the wait
// the server names, a few times: a page that reads several lists at once
// can outrun the rate for a moment, and nothing changed on the server.
// Writes are never repeated; a long poll (given a signal) paces itself.
const READ_RETRIES = 3;
const READ_RETRY_MAX_SECONDS = 10;

export async function request<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await requestOnce<T>(method, path, body, opts);
    } catch (e) {
      const readAgain = method === "GET" && opts.signal === undefined && attempt < READ_RETRIES;
      if (!(e instanceof ApiError) || e.kind !== "ratelimited" || !readAgain) throw e;
      const wait = Math.min(Math.max(e.retryAfter ?? 1, 1), READ_RETRY_MAX_SECONDS);
      await new Promise((resolve) => setTimeout(resolve, wait * 1000));
    }
  }
}

async function requestOnce<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const res = await rawRequest(method, path, {
    ...opts,
    body: body === undefined ? undefined : JSON.stringify(body),
    contentType: body === undefined ? undefined : "application/json",
  });
  if (!res.ok) throw await failureOf(res, opts);
  return (await answerJson(res)) as T;
}

// A request whose body or answer is not JSON: an uploaded image, a file to
// download, a long-polled stream read line by line. It carries the same
// session, anti-forgery and team headers as `request`; the caller reads the
// answer, and `failureOf` turns a refusal into the page's ApiError.
export interface RawOptions extends RequestOptions {
  // The Accept header; JSON unless the caller wants another kind.
  accept?: string;
  // A body sent as it is, with its Content-Type.
  body?: BodyInit;
  contentType?: string;
}

function headersFor(method: string, opts: RawOptions): Record<string, string> {
  const headers: Record<string, string> = { Accept: opts.accept ?? "application/json" };
  if (opts.contentType !== undefined) headers["Content-Type"] = opts.contentType;
  if (method !== "GET" && method !== "HEAD") headers["X-XSRF-Token"] = xsrfToken();
  if (opts.tenant !== undefined) headers["X-Vigilnest-Tenant"] = opts.tenant;
  return headers;
}

export async function rawRequest(method: string, path: string, opts: RawOptions = {}): Promise<Response> {
  try {
    return await fetch(path, { method, headers: headersFor(method, opts), body: opts.body, credentials: "same-origin", cache: "no-store", signal: opts.signal });
  } catch {
    throw new ApiError("network", 0, "Could not reach the server. Check your connection and try again.");
  }
}

// An answer's JSON body, or null when it has none or it is not JSON.
async function answerJson(res: Response): Promise<unknown> {
  const text = await res.text().catch(() => "");
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The error of a refused answer, from its JSON body if any. Every refusal,
// raw or not, comes through here, so an ended session brings up the sign-in
// prompt and a 403 has the shell read the caller's role again whichever
// kind of request met it. `opts` are the request's own (is it public?).
export async function failureOf(res: Response, opts: RequestOptions = {}): Promise<ApiError> {
  const parsed = await answerJson(res);
  const ended = res.status === 401 && !opts.public && !(await sessionAlive());
  const err = errorFromAnswer(res.status, parsed, res.headers.get("Retry-After"), ended);
  if (err.kind === "session" && !opts.public) for (const fn of sessionListeners) fn(err);
  if (err.kind === "forbidden") for (const fn of forbiddenListeners) fn(err);
  return err;
}

export const api = {
  get: <T>(path: string, opts?: RequestOptions) => request<T>("GET", path, undefined, opts),
  post: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("POST", path, body ?? {}, opts),
  put: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("PUT", path, body ?? {}, opts),
  del: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("DELETE", path, body, opts),
  patch: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("PATCH", path, body ?? {}, opts),
};

// The API as one team sees it: every request names the team in
// X-Vigilnest-Tenant, as the routes outside /v1/tenants/{tid} need.
export function teamApi(tid: string) {
  const opts: RequestOptions = { tenant: tid };
  return {
    get: <T>(path: string) => request<T>("GET", path, undefined, opts),
    post: <T>(path: string, body?: unknown) => request<T>("POST", path, body ?? {}, opts),
    put: <T>(path: string, body?: unknown) => request<T>("PUT", path, body ?? {}, opts),
    patch: <T>(path: string, body?: unknown) => request<T>("PATCH", path, body ?? {}, opts),
    del: <T>(path: string, body?: unknown) => request<T>("DELETE", path, body, opts),
  };
}

export type TeamApi = ReturnType<typeof teamApi>;

// Path segments from outside (IDs, tokens) are always escaped.
export function seg(value: string): string {
  return encodeURIComponent(value);
}
