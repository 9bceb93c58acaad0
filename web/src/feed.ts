// The live alert feed of one team: every alert the caller may see, kept
// current by one long poll of the pull route per tab. Pages subscribe to it;
// the poll runs while at least one page listens and stops when none does.
// After a failed poll it resumes from the last cursor it was given, so a
// dropped connection neither loses changes nor shows an alert twice (each
// alert is kept once, by ID, in its latest state).
import { pullPath, type AlertView, type PullAnswer } from "./alert_api";
import { ApiError, request } from "./api";

// How the feed is doing, for the page's "live" indicator and notices.
export type FeedStatus = "loading" | "live" | "retrying" | "stopped";

export interface FeedState {
  status: FeedStatus;
  // Every alert seen, by ID, in its latest state; replaced (never mutated)
  // on each change so pages can compare by identity.
  alerts: ReadonlyMap<string, AlertView>;
  // The projects the caller sees, by name, as the last answer listed them.
  projects: readonly string[];
  // The last failure, kept while retrying or after stopping.
  error: ApiError | null;
  // When the next attempt starts (ms since the epoch), while retrying.
  retryAt: number | null;
}

// Applies a pull answer's alerts to the map: each alert replaces its older
// self unless the map already holds a later change of it (an ack answered
// directly may arrive before the poll that carries the same change).
export function mergeAlerts(into: ReadonlyMap<string, AlertView>, changes: AlertView[]): Map<string, AlertView> {
  const next = new Map(into);
  for (const a of changes) {
    const had = next.get(a.id);
    if (had === undefined || had.updated_seq <= a.updated_seq) next.set(a.id, a);
  }
  return next;
}

// `next`, or `prev` when it names the same projects, so pages can compare
// the list by identity.
function sameNames(prev: readonly string[], next: string[]): readonly string[] {
  return prev.length === next.length && prev.every((n, i) => n === next[i]) ? prev : next;
}

// The map without the alerts of projects that are not in `projects`: a
// deleted project's alerts are gone on the server, and a project the caller
// lost access to is not theirs to see, yet neither sends a change that
// would remove them. Answers `from` itself when nothing goes.
export function keepProjects(from: ReadonlyMap<string, AlertView>, projects: readonly string[]): ReadonlyMap<string, AlertView> {
  const names = new Set(projects);
  let next: Map<string, AlertView> | null = null;
  for (const [id, a] of from) {
    if (names.has(a.project)) continue;
    next ??= new Map(from);
    next.delete(id);
  }
  return next ?? from;
}

// The wait before retry number `attempt` (0-based) after a failure: one
// second doubling to half a minute, or what the server's Retry-After asks.
export function retryDelay(attempt: number, retryAfterSeconds: number | null): number {
  if (retryAfterSeconds !== null) return Math.max(1, retryAfterSeconds) * 1000;
  return Math.min(30000, 1000 * 2 ** Math.min(attempt, 5));
}

// The longest a poll waits for a change, in seconds (the API allows 60).
const LONG_POLL_SECONDS = 50;

// After the session's park limit refuses a long poll (other tabs hold
// them), the feed asks without parking at this interval for a while.
const SHORT_POLL_MS = 15000;
const SHORT_POLL_ROUNDS = 8;

export type Fetcher = (path: string, tenant: string, signal: AbortSignal) => Promise<PullAnswer>;

const defaultFetcher: Fetcher = (path, tenant, signal) => request<PullAnswer>("GET", path, undefined, { tenant, signal });

export class AlertFeed {
  private state: FeedState = { status: "loading", alerts: new Map(), projects: [], error: null, retryAt: null };
  private listeners = new Set<() => void>();
  private cursor = 0;
  private loaded = false;
  private running = false;
  private abort: AbortController | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private shortRounds = 0;
  private resumed = false;
  // Set when a project left the list: the next poll reads every alert again
  // from the start and replaces the map. A renamed project leaves under its
  // old name, and its alerts move to the new one without a change of their
  // own that a poll from the cursor would carry.
  private resync = false;

  constructor(
    readonly tenant: string,
    private readonly fetcher: Fetcher = defaultFetcher,
  ) {}

  snapshot(): FeedState {
    return this.state;
  }

  // Adds a listener; the poll starts with the first and stops after the last.
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    if (!this.running) this.start();
    return () => {
      this.listeners.delete(fn);
      if (this.listeners.size === 0) this.stop();
    };
  }

  // Takes an alert answered by an action (ack, resolve) at once, ahead of
  // the poll that will carry the same change.
  apply(view: AlertView): void {
    this.set({ alerts: mergeAlerts(this.state.alerts, [view]) });
  }

  // Every alert as the server has them now: at once while the feed is live,
  // else after one poll (from the last cursor, so a feed that ran before
  // asks only for what changed since). A failed poll rejects with its
  // error, but for a rate limit, whose named wait the feed takes first.
  current(): Promise<ReadonlyMap<string, AlertView>> {
    if (this.running && this.state.status === "live") return Promise.resolve(this.state.alerts);
    return new Promise((resolve, reject) => {
      const stop = this.subscribe(() => {
        const { status, error } = this.state;
        if (status === "live") {
          stop();
          resolve(this.state.alerts);
        } else if (error !== null && (status === "stopped" || error.kind !== "ratelimited")) {
          stop();
          reject(error);
        }
      });
    });
  }

  // Asks at once, without parking, after this tab changed something that
  // sends no alert change of its own (a project deleted or renamed), so
  // the feed's project list, and the alerts it keeps, follow without
  // waiting for the next change.
  refresh(): void {
    if (!this.running) return;
    this.clearTimer();
    this.resumed = true;
    void this.poll();
  }

  // Tries again at once after a stop or during a back-off.
  retryNow(): void {
    this.clearTimer();
    if (!this.running) this.start();
    else void this.poll();
  }

  private set(next: Partial<FeedState>): void {
    this.state = { ...this.state, ...next };
    for (const fn of this.listeners) fn();
  }

  private start(): void {
    this.running = true;
    this.failures = 0;
    // The first poll after a pause answers at once, so the map is known to
    // be current before the feed parks again.
    this.resumed = true;
    this.set({ status: this.loaded ? "retrying" : "loading", error: null, retryAt: null });
    void this.poll();
  }

  // Ends the feed for good: its listeners are dropped with it.
  close(): void {
    this.listeners.clear();
    this.stop();
  }

  private stop(): void {
    this.running = false;
    this.clearTimer();
    this.abort?.abort();
    this.abort = null;
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private async poll(): Promise<void> {
    this.abort?.abort();
    const abort = new AbortController();
    this.abort = abort;
    // The first read answers at once with everything stored; later ones park.
    const resync = this.resync;
    const wait = !this.loaded || this.resumed || resync || this.shortRounds > 0 ? 0 : LONG_POLL_SECONDS;
    const cursor = resync ? 0 : this.cursor;
    const path = pullPath(cursor, wait);
    let answer: PullAnswer;
    try {
      answer = await this.fetcher(path, this.tenant, abort.signal);
    } catch (e) {
      if (abort.signal.aborted || !this.running) return;
      this.failed(e instanceof ApiError ? e : new ApiError("network", 0, String(e)));
      return;
    }
    if (abort.signal.aborted || !this.running) return;
    this.failures = 0;
    const hadProjects = this.loaded ? this.state.projects : null;
    this.loaded = true;
    this.resumed = false;
    this.cursor = Math.max(this.cursor, answer.cursor);
    const projects = sameNames(this.state.projects, Object.keys(answer.config_versions).sort());
    let alerts: ReadonlyMap<string, AlertView>;
    if (resync) {
      // Everything stored, as it is now; an alert answered by an action
      // while this poll was out is kept when it is the later change.
      this.resync = false;
      const fresh = mergeAlerts(new Map(), answer.alerts);
      for (const a of this.state.alerts.values()) {
        const f = fresh.get(a.id);
        if (f !== undefined && f.updated_seq < a.updated_seq) fresh.set(a.id, a);
      }
      alerts = keepProjects(fresh, projects);
    } else {
      alerts = keepProjects(answer.alerts.length > 0 ? mergeAlerts(this.state.alerts, answer.alerts) : this.state.alerts, projects);
      if (hadProjects !== null && hadProjects.some((n) => !projects.includes(n))) this.resync = true;
    }
    this.set({ status: "live", alerts, projects, error: null, retryAt: null });
    // A listener may have been the last and left on hearing this answer.
    if (!this.running) return;
    if (this.shortRounds > 0) {
      this.shortRounds--;
      this.timer = setTimeout(() => void this.poll(), SHORT_POLL_MS);
    } else {
      void this.poll();
    }
  }

  private failed(err: ApiError): void {
    // Refusals that waiting cannot mend stop the feed until asked again:
    // no permission, a page older than the server, a bad request.
    if (err.kind === "forbidden" || err.kind === "outdated" || err.kind === "invalid" || err.kind === "notfound") {
      this.running = false;
      this.set({ status: "stopped", error: err, retryAt: null });
      return;
    }
    if (err.kind === "ratelimited" && err.body?.error === "too many long-polls open for this session") {
      this.shortRounds = SHORT_POLL_ROUNDS;
    }
    // The retry answers at once rather than parking: until it does the
    // feed is not live, and a page reading the current alerts waits on it.
    this.resumed = true;
    const delay = retryDelay(this.failures, err.retryAfter);
    this.failures++;
    this.set({ status: this.loaded ? "retrying" : "loading", error: err, retryAt: Date.now() + delay });
    this.timer = setTimeout(() => void this.poll(), delay);
  }
}

// One feed per team for the whole tab; switching teams stops the old one
// once its pages are gone.
const feeds = new Map<string, AlertFeed>();

export function feedOf(tenant: string): AlertFeed {
  let f = feeds.get(tenant);
  if (f === undefined) {
    f = new AlertFeed(tenant);
    feeds.set(tenant, f);
  }
  return f;
}

// Drops every team's feed and what it holds, when the account changes: the
// next account must not see, even for a moment, alerts the last one could.
export function forgetFeeds(): void {
  for (const f of feeds.values()) f.close();
  feeds.clear();
}

// Whether an alert's words hold the filter text: its message, rule, project,
// sources and identifiers, without regard to case.
export function textMatches(needle: string, a: AlertView): boolean {
  if (needle === "") return true;
  const words = [a.last_message, a.rule, a.project, a.source ?? "", ...(a.reported_by ?? []).map((r) => r.source), ...Object.entries(a.identifiers ?? {}).flat()];
  return words.some((w) => w.toLowerCase().includes(needle));
}

// The alert's state as the portal words it.
export function stateWord(state: AlertView["state"]): string {
  return state === "acked" ? "acknowledged" : state;
}

// The words of a secret-shaped value's pattern, with the right article
// ("an AWS access key", "a JWT").
const secretPatternWords: Record<string, string> = {
  "basic authorization": "a Basic authorization header",
  "bearer token": "a bearer token",
  "url credentials": "a URL with a password in it",
  jwt: "a JWT (JSON web token)",
  "aws access key": "an AWS access key",
  "vigilnest token": "a vigilnest token",
  "secret key-value": "a secret in a key=value pair",
};

export function secretPatternPhrase(pattern: string): string {
  const known = secretPatternWords[pattern];
  if (known !== undefined) return known;
  const named = /^key named `(.*)`$/.exec(pattern);
  if (named !== null) return `a value under the key \`${named[1]}\``;
  return `${/^[aeiou]/i.test(pattern) ? "an" : "a"} ${pattern}`;
}

// What an alert says, as the portal shows it: its last message (a secret
// warning's pattern in words), else its rule.
export function alertText(a: AlertView): string {
  const pattern = a.identifiers?.pattern;
  if (a.rule === "secret-warning" && pattern !== undefined) {
    const raw = `shaped like a ${pattern};`;
    if (a.last_message.includes(raw)) return a.last_message.replace(raw, `shaped like ${secretPatternPhrase(pattern)};`);
  }
  return a.last_message !== "" ? a.last_message : a.rule;
}
