// The live tail of the logs page: one long poll at a time, resuming from
// its cursor, with a back-off after a failure. A refusal that asking again
// cannot mend (a query the daemon will not run, a role without the right,
// an ended session) stops it; the page shows why, and an ended session has
// already brought up the shell's sign-in prompt.
import { ApiError } from "./api";
import { tailLogs, type LogLine, type TailAnswer } from "./log_api";

export type TailState = "starting" | "live" | "retrying" | "stopped";

export interface TailCriteria {
  // The query as the tail can follow it (log_query's tailableQuery).
  q: string;
  // One project's name, or "" for every project.
  project: string;
}

export interface TailWatcher {
  // Lines that arrived, newest first.
  lines(fresh: LogLine[]): void;
  // The tail's state, with the refusal that stopped it.
  state(state: TailState, problem: ApiError | null): void;
}

export type TailFetcher = (tid: string, query: string, signal: AbortSignal) => Promise<TailAnswer>;
// The back-off's wait of `ms`; the tail looks at its signal after it.
export type TailPause = (ms: number) => Promise<void>;

const pauseFor: TailPause = (ms) => new Promise((r) => setTimeout(r, ms));

// Statuses no later poll answers differently.
const ENDS_TAIL = new Set([400, 401, 403, 422]);

// Follows the tail until `stop` aborts or a refusal ends it.
export async function followTail(
  tid: string,
  criteria: TailCriteria,
  stop: AbortSignal,
  watch: TailWatcher,
  fetchTail: TailFetcher = tailLogs,
  pause: TailPause = pauseFor,
): Promise<void> {
  let cursor: number | null = null;
  let failures = 0;
  while (!stop.aborted) {
    const qs = new URLSearchParams();
    qs.set("limit", "200");
    if (criteria.q.trim() !== "") qs.set("q", criteria.q);
    if (criteria.project !== "") qs.set("projects", criteria.project);
    if (cursor === null) qs.set("limit", "20");
    else {
      qs.set("after", String(cursor));
      qs.set("wait", "25");
    }
    try {
      const body = await fetchTail(tid, qs.toString(), stop);
      if (body === null || typeof body !== "object" || !Array.isArray(body.lines)) throw new ApiError("server", 200, "The tail's answer held no lines.");
      failures = 0;
      watch.state("live", null);
      cursor = body.cursor;
      if (body.lines.length > 0) watch.lines([...body.lines].reverse());
    } catch (e) {
      if (stop.aborted) return;
      if (e instanceof ApiError && ENDS_TAIL.has(e.status)) {
        watch.state("stopped", e);
        return;
      }
      failures++;
      watch.state("retrying", null);
      await pause(Math.min(30000, 1000 * 2 ** Math.min(failures, 5)));
    }
  }
}
