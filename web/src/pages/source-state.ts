// What the sources and heartbeats pages read about a project's sources: the
// source rows, the silence rules that watch them, the open source-health
// alerts, and the heartbeat state a person reads from all three. An open
// source-health alert is down whatever else holds; otherwise the page reads
// each watch as the daemon's health check does (a quiet period passed, a
// scheduled run missed or overrunning its grace), so a state is right even
// between two of the daemon's health passes.
import { ApiError } from "../api";
import { nextRun, parseCron, type CronSchedule } from "../cron";
import { feedOf } from "../feed";
import { listRules } from "../rule_api";
import { AGENT_PATHS, heartbeatUrl, INGEST_PATH, type SourceRow } from "../source_api";

// One silence rule's watch over one source.
export interface Watch {
  rule: string;
  silentFor: number; // minutes; 0 for a schedule
  cron: string;
  timezone: string;
  grace: number; // minutes, schedules only
  since: number; // Unix seconds the rule exists from: its watch began no earlier
  mutedUntil: number | null;
}

export interface HealthAlert {
  rule: string;
  message: string;
}

export type HeartbeatState = "up" | "late" | "down" | "paused" | "new" | "unwatched";

// The watches of each source of a project, keyed by source name.
export async function listWatches(tid: string, project: string): Promise<Map<string, Watch[]>> {
  const rules = await listRules(tid, project);
  const out = new Map<string, Watch[]>();
  for (const r of rules) {
    const t = r.trigger;
    if (t === undefined || t.type !== "source_silent") continue;
    for (const s of t.sources ?? []) {
      const list = out.get(s) ?? [];
      list.push({
        rule: r.name,
        silentFor: t.silent_for_minutes ?? 0,
        cron: t.cron ?? "",
        timezone: t.timezone ?? "",
        grace: t.grace_minutes ?? 0,
        since: r.created_at,
        mutedUntil: r.muted_until ?? null,
      });
      out.set(s, list);
    }
  }
  return out;
}

// The open source-health alerts of the team, keyed "project\nsource", from
// the tab's alert feed (which asks only for what changed since it last ran).
export async function openHealthAlerts(tid: string): Promise<Map<string, HealthAlert[]>> {
  const alerts = await feedOf(tid).current();
  const out = new Map<string, HealthAlert[]>();
  for (const a of alerts.values()) {
    if (a.kind !== "source_health" || a.source === undefined) continue;
    if (a.state !== "firing" && a.state !== "acked") continue;
    const key = `${a.project}\n${a.source}`;
    const list = out.get(key) ?? [];
    list.push({ rule: a.rule, message: a.last_message });
    out.set(key, list);
  }
  return out;
}

export function healthKey(project: string, source: string): string {
  return `${project}\n${source}`;
}

// How a watch reads to a person: "quiet for 10 min" or the schedule.
export function watchText(w: Watch): string {
  if (w.cron !== "") return `runs ${w.cron} (${w.timezone}), grace ${w.grace} min`;
  return `report at least every ${w.silentFor} min`;
}

export interface StateReading {
  state: HeartbeatState;
  why: string;
}

// The run a schedule watch waits for, in Unix seconds, worked out as the
// health check does: a report counts for the scheduled run it came nearest
// to within the grace (the earlier run on a tie), and the run after that
// one is expected; with no report since the watch began, the first run
// after it began. Null when the schedule does not read or has no run.
export function expectedRun(w: Watch, lastSeen: number | undefined): number | null {
  let schedule: CronSchedule;
  try {
    schedule = parseCron(w.cron);
  } catch {
    return null;
  }
  const after = (t: number): number | null => {
    const r = nextRun(schedule, t * 1000, w.timezone);
    return r === null ? null : Math.floor(r / 1000);
  };
  if (lastSeen === undefined || lastSeen < w.since) return after(w.since);
  const grace = w.grace * 60;
  const next = after(lastSeen);
  if (next === null) return null;
  // The latest run at or before the report, if it lies within the grace.
  let prev: number | null = null;
  for (let t = after(lastSeen - grace - 1), i = 0; t !== null && t <= lastSeen && i < 2000; t = after(t), i++) prev = t;
  const toNext = next - lastSeen;
  const countsForNext = toNext <= grace && (prev === null || toNext < lastSeen - prev);
  return countsForNext ? after(next) : next;
}

function at(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString();
}

const rank: Record<HeartbeatState, number> = { down: 3, late: 2, up: 1, new: 0, paused: 0, unwatched: 0 };

// One watch's reading of a source that has reported or is past its first
// deadline.
function watchReading(src: SourceRow, w: Watch, now: number): StateReading {
  if (w.cron === "") {
    const baseline = Math.max(src.last_seen_at ?? 0, w.since, src.created_at);
    if (w.silentFor > 0 && now - baseline >= w.silentFor * 60) {
      return { state: "down", why: `Quiet for longer than ${w.silentFor} min (rule ${w.rule}).` };
    }
    return { state: "up", why: `Reported within ${w.silentFor} min (rule ${w.rule}).` };
  }
  const started = src.heartbeat_started_at;
  if (started !== undefined && now >= started + w.grace * 60) {
    return { state: "down", why: `A run started ${at(started)} and did not finish within ${w.grace} min (rule ${w.rule}).` };
  }
  const due = expectedRun(w, src.last_seen_at);
  if (due !== null && now >= due + w.grace * 60) {
    return { state: "down", why: `Missed its run expected ${at(due)} (rule ${w.rule}).` };
  }
  if (due !== null && now >= due) {
    return { state: "late", why: `The run expected ${at(due)} has not reported; ${w.grace} min of grace (rule ${w.rule}).` };
  }
  if (started !== undefined) return { state: "up", why: `A run is in progress since ${at(started)}.` };
  return { state: "up", why: due !== null ? `Next run expected ${at(due)} (rule ${w.rule}).` : `Rule ${w.rule}.` };
}

// The state of one source under its watches at `now` (Unix seconds): down
// when an alert says so or a watch counts a report missed, late when a
// scheduled run is due but still within its grace.
export function heartbeatState(src: SourceRow, watches: Watch[], alerts: HealthAlert[], now: number): StateReading {
  if (alerts.length > 0) return { state: "down", why: alerts[0].message };
  if (src.heartbeat_pending) return { state: "new", why: "The heartbeat URL has not been pinged yet." };
  if (watches.length === 0) {
    return { state: "unwatched", why: "No silence rule watches this source, so a missed report raises no alert." };
  }
  if (watches.every((w) => w.mutedUntil !== null && w.mutedUntil > now)) {
    return { state: "paused", why: "Every rule that watches this source is muted." };
  }
  let worst: StateReading | null = null;
  for (const w of watches) {
    const r = watchReading(src, w, now);
    if (worst === null || rank[r.state] > rank[worst.state]) worst = r;
  }
  if (worst !== null && worst.state === "up" && src.last_seen_at === undefined) {
    return { state: "new", why: "The source has not reported yet." };
  }
  return worst ?? { state: "up", why: "" };
}

// The label beside the dot.
export function stateLabel(s: HeartbeatState): string {
  return s === "unwatched" ? "not watched" : s;
}

export function stateDot(s: HeartbeatState): string {
  return s === "unwatched" ? "off" : s;
}

// Names of the lists a refusal answers (what still uses the thing), each
// with its items, in the order the answer gives them.
export function refusalLists(body: { [key: string]: unknown } | null): { key: string; items: string[] }[] {
  if (body === null) return [];
  const out: { key: string; items: string[] }[] = [];
  for (const [key, value] of Object.entries(body)) {
    if (key === "fields" || key === "errors" || !Array.isArray(value)) continue;
    const items = value.filter((v): v is string => typeof v === "string");
    if (items.length > 0) out.push({ key, items });
  }
  return out;
}

// A refusal that lists what still uses the thing reads as a sentence of
// its own; the lists themselves show beside it.
export function explainRefusal(e: unknown, what: string): unknown {
  if (!(e instanceof ApiError) || e.status !== 409 || refusalLists(e.body).length === 0) return e;
  return new ApiError(e.kind, e.status, `This ${what} is still in use. Remove it from what is listed below, then delete it.`,
    e.fields, e.retryAfter, e.body);
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(s < 10 ? 1 : 0)} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${Math.round(s - m * 60)} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// Ready commands for a token shown once. The message is fixed text, so a
// source name with quotes cannot break the shell line.
export function ingestExample(origin: string, token: string): string {
  return [
    `curl -X POST ${origin}${INGEST_PATH} \\`,
    `  -H "Authorization: Bearer ${token}" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d '{"message":"Test event: the source is connected","level":200}'`,
  ].join("\n");
}

export function heartbeatExample(origin: string, token: string): string {
  const url = heartbeatUrl(origin, token);
  return [
    `# after each successful run`,
    `curl -fsS ${url}`,
    `# around a job: start, then ok or fail (POST a body to keep its output)`,
    `curl -fsS ${url}/start`,
    `if ./job.sh; then curl -fsS ${url}; else curl -fsS ${url}/fail; fi`,
  ].join("\n");
}

export function agentExample(origin: string, token: string): string {
  return [
    `curl -X POST ${origin}${AGENT_PATHS.heartbeat} \\`,
    `  -H "Authorization: Bearer ${token}" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d '{"message":"agent alive"}'`,
  ].join("\n");
}
