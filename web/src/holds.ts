// What holds back the notifications of a rule's alerts right now: a live
// mute of the rule, or a running maintenance window that covers it, worked
// out from what the project's mutes, windows and rules answer, as the
// daemon's mute gate decides it. Free of the browser, for its tests.
//
//   const hold = holdOf(project, alert.rule, Math.floor(Date.now() / 1000));
//   if (hold !== null && heldSinceOpening(hold, alert.first_seen)) ...

import type { MaintenanceWindow, Occurrence } from "./maintenance_api";
import type { MuteJson, Rule } from "./rule_api";

// The parts of a window that decide whether it holds a rule now.
export type WindowJson = Pick<MaintenanceWindow, "id" | "name" | "created_at" | "updated_at" | "scope" | "current" | "next_occurrences">;

// The parts of a rule that a window naming sources can cover it by.
export type RuleSourcesJson = Pick<Rule, "name" | "trigger"> & { match?: Rule["match"] };

// A project's mutes, windows and rules as read together.
export interface ProjectHolds {
  mutes: MuteJson[];
  windows: WindowJson[];
  rules: RuleSourcesJson[];
}

export type Hold =
  // The rule is muted until `until`; `since` is when the mute was set.
  | { kind: "mute"; until: number; since: number }
  // A window covers the rule; its running occurrence began at `since` and
  // the last covering occurrence ends at `until`.
  | { kind: "maintenance"; window: string; until: number; since: number; createdAt: number };

// The occurrence of a window running at `now`, if any.
function runningAt(w: WindowJson, now: number): Occurrence | null {
  for (const o of [w.current, ...w.next_occurrences]) {
    if (o !== null && o.start <= now && now < o.end) return o;
  }
  return null;
}

// Whether a window covers a rule: the whole project, the rule by name, or a
// source the rule matches on or watches for silence.
export function windowCovers(w: WindowJson, rule: string, def: RuleSourcesJson | undefined): boolean {
  if (w.scope.project) return true;
  if (w.scope.rules.includes(rule)) return true;
  const sources = [...(def?.match?.sources ?? []), ...(def?.trigger?.type === "source_silent" ? (def.trigger.sources ?? []) : [])];
  return sources.some((s) => w.scope.sources.includes(s));
}

// What holds the rule's notifications at `now` (Unix seconds): a live mute
// first, as the daemon asks it first; else the covering window whose
// running occurrence ends last. Null when nothing does.
export function holdOf(p: ProjectHolds, rule: string, now: number): Hold | null {
  const mute = p.mutes.find((m) => m.rule === rule && m.until > now);
  if (mute !== undefined) return { kind: "mute", until: mute.until, since: mute.created_at };
  const def = p.rules.find((r) => r.name === rule);
  let best: Hold | null = null;
  for (const w of p.windows) {
    const o = runningAt(w, now);
    if (o === null || !windowCovers(w, rule, def)) continue;
    if (best === null || o.end > best.until) {
      best = { kind: "maintenance", window: w.name, until: o.end, since: o.start, createdAt: Math.max(w.created_at, w.updated_at) };
    }
  }
  return best;
}

// Whether the hold already held when an alert opened at `firstSeen`, so that
// its opening was never announced and nothing of it was sent. A mute's
// setting time is its latest, so a mute set before the opening and live now
// was live throughout; a window counts only when it was already planned as
// it is now.
export function heldSinceOpening(h: Hold, firstSeen: number): boolean {
  if (h.kind === "mute") return h.since <= firstSeen;
  return h.since <= firstSeen && h.createdAt <= firstSeen;
}

// The hold as one short phrase for a row's mark: "muted", "in maintenance".
export function holdWord(h: Hold): string {
  return h.kind === "mute" ? "muted" : "in maintenance";
}

// Two holds that read the same, so a page can keep the older object and
// spare the rows that show it a new drawing.
export function sameHold(a: Hold | null, b: Hold | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind !== b.kind || a.until !== b.until || a.since !== b.since) return false;
  return a.kind === "mute" || (b.kind === "maintenance" && a.window === b.window);
}
