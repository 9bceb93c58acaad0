// The rule form's editable copy of a rule as the daemon answers it (texts as
// typed, so what a person typed survives a refusal), the conversion between
// the two, and where each field error goes. Every input of the form is
// named by the path the API uses in its errors ("escalations[1].after_minutes").

import type { ConditionValue, EscalationLevel, Rule, RuleTrigger } from "../../rule_api";

export type ValueKind = "string" | "number" | "boolean" | "null";

export interface ConditionDraft {
  key: string;
  op: string;
  value: string;
  kind: ValueKind;
}

export interface LevelDraft {
  after: string;
  repeat: string;
  accounts: string[];
  schedules: string[];
}

export interface Draft {
  name: string;
  kind: "event" | "source_silent";
  // The stored rule named its event trigger; an edit keeps it that way.
  eventTrigger: boolean;
  minLevel: string;
  sources: string[];
  tags: string[];
  templateContains: string;
  conditions: ConditionDraft[];
  fireAfter: boolean;
  count: string;
  windowMinutes: string;
  distinctSources: boolean;
  identifierKeys: string[];
  actions: string[];
  dedup: string;
  renotify: string;
  maxRenotify: string;
  investigate: boolean;
  autoResolve: string;
  levels: LevelDraft[];
  watched: string[];
  silentMode: "period" | "cron";
  silentFor: string;
  cron: string;
  timezone: string;
  grace: string;
}

// 525600 minutes are 365 days, the longest period a rule may name.
export const YEAR_MINUTES = 525600;

function num(n: number | undefined): string {
  return n === undefined || n === 0 ? "" : String(n);
}

export function valueKind(v: ConditionValue): ValueKind {
  if (v === null) return "null";
  if (typeof v === "boolean") return "boolean";
  if (typeof v === "number") return "number";
  return "string";
}

export function emptyDraft(timezone: string): Draft {
  return {
    name: "",
    kind: "event",
    eventTrigger: false,
    minLevel: "",
    sources: [],
    tags: [],
    templateContains: "",
    conditions: [],
    fireAfter: false,
    count: "",
    windowMinutes: "",
    distinctSources: false,
    identifierKeys: [],
    actions: [],
    dedup: "",
    renotify: "",
    maxRenotify: "",
    investigate: false,
    autoResolve: "",
    levels: [],
    watched: [],
    silentMode: "period",
    silentFor: "",
    cron: "",
    timezone,
    grace: "",
  };
}

export function toDraft(r: Rule, timezone: string): Draft {
  const t = r.trigger;
  const silent = t !== undefined && t.type === "source_silent";
  return {
    name: r.name,
    kind: silent ? "source_silent" : "event",
    eventTrigger: t !== undefined && !silent,
    minLevel: num(r.match?.min_level),
    sources: [...(r.match?.sources ?? [])],
    tags: [...(r.match?.tags ?? [])],
    templateContains: r.match?.template_contains ?? "",
    conditions: (r.conditions ?? []).map((c) => ({
      key: c.key,
      op: c.op,
      value: c.value === null ? "" : String(c.value),
      kind: valueKind(c.value),
    })),
    fireAfter: r.fire_after !== undefined,
    count: num(r.fire_after?.count),
    windowMinutes: num(r.fire_after?.window_minutes),
    distinctSources: r.fire_after?.distinct_sources === true,
    identifierKeys: [...(r.identifier_keys ?? [])],
    actions: [...(r.actions ?? [])],
    dedup: num(r.dedup_window_minutes),
    renotify: num(r.renotify_minutes),
    maxRenotify: num(r.max_renotify),
    investigate: r.investigate === true,
    autoResolve: num(r.auto_resolve_quiet_minutes),
    levels: (r.escalations ?? []).map((l) => ({
      after: String(l.after_minutes),
      repeat: num(l.repeat_minutes),
      accounts: [...(l.accounts ?? [])],
      schedules: [...(l.schedules ?? [])],
    })),
    watched: silent ? [...(t.sources ?? [])] : [],
    silentMode: silent && (t.cron ?? "") !== "" ? "cron" : "period",
    silentFor: silent ? num(t.silent_for_minutes) : "",
    cron: silent ? (t.cron ?? "") : "",
    timezone: silent && (t.timezone ?? "") !== "" ? (t.timezone ?? "") : timezone,
    grace: silent ? num(t.grace_minutes) : "",
  };
}

// What the form sends, or the problems found before sending: a number that
// is not a whole number in its range, a list entry left blank.
export function toRule(d: Draft): { rule: Rule; problems: Record<string, string> } {
  const problems: Record<string, string> = {};
  const int = (path: string, text: string, min: number, max: number): number => {
    const s = text.trim();
    if (s === "") return 0;
    if (!/^\d+$/.test(s) || Number(s) < min || Number(s) > max) {
      problems[path] = max === Infinity ? `Enter a whole number, ${min} or more.` : `Enter a whole number from ${min} to ${max}.`;
      return 0;
    }
    return Number(s);
  };
  const required = (path: string, text: string, min: number, max: number): number => {
    if (text.trim() === "") {
      problems[path] = "Fill this in.";
      return 0;
    }
    return int(path, text, min, max);
  };
  const list = (path: string, items: string[]): string[] => {
    items.forEach((v, i) => {
      if (v.trim() === "") problems[`${path}[${i}]`] = "Fill this in or remove it.";
    });
    return items.map((v) => v.trim());
  };

  const rule: Rule = { name: d.name.trim(), match: {}, renotify_minutes: 0 };
  if (d.kind === "source_silent") {
    const t: RuleTrigger = { type: "source_silent" };
    const watched = list("trigger.sources", d.watched);
    if (watched.length > 0) t.sources = watched;
    if (d.silentMode === "cron") {
      if (d.cron.trim() !== "") t.cron = d.cron.trim();
      if (d.timezone.trim() !== "") t.timezone = d.timezone.trim();
      const grace = int("trigger.grace_minutes", d.grace, 0, Infinity);
      if (grace !== 0) t.grace_minutes = grace;
    } else {
      const quiet = int("trigger.silent_for_minutes", d.silentFor, 0, Infinity);
      if (quiet !== 0) t.silent_for_minutes = quiet;
    }
    rule.trigger = t;
  } else {
    if (d.eventTrigger) rule.trigger = { type: "event" };
    const level = int("match.min_level", d.minLevel, 0, Infinity);
    if (level !== 0) rule.match.min_level = level;
    const sources = list("match.sources", d.sources);
    if (sources.length > 0) rule.match.sources = sources;
    const tags = list("match.tags", d.tags);
    if (tags.length > 0) rule.match.tags = tags;
    if (d.templateContains !== "") rule.match.template_contains = d.templateContains;
    if (d.conditions.length > 0) {
      rule.conditions = d.conditions.map((c, i) => {
        if (c.key.trim() === "") problems[`conditions[${i}].key`] = "Fill this in.";
        let value: ConditionValue = c.value;
        if (c.kind === "null") value = null;
        else if (c.kind === "boolean") value = c.value === "true";
        else if (c.kind === "number") {
          const n = Number(c.value.trim());
          if (c.value.trim() === "" || !Number.isFinite(n)) problems[`conditions[${i}].value`] = "Enter a number.";
          value = Number.isFinite(n) ? n : 0;
        }
        return { key: c.key.trim(), op: c.op, value };
      });
    }
    if (d.fireAfter) {
      rule.fire_after = {
        count: required("fire_after.count", d.count, 1, 100000),
        window_minutes: required("fire_after.window_minutes", d.windowMinutes, 1, YEAR_MINUTES),
      };
      if (d.distinctSources) rule.fire_after.distinct_sources = true;
    }
    const keys = list("identifier_keys", d.identifierKeys);
    if (keys.length > 0) rule.identifier_keys = keys;
    const dedup = int("dedup_window_minutes", d.dedup, 0, YEAR_MINUTES);
    if (dedup !== 0) rule.dedup_window_minutes = dedup;
    const quiet = int("auto_resolve_quiet_minutes", d.autoResolve, 0, YEAR_MINUTES);
    if (quiet !== 0) rule.auto_resolve_quiet_minutes = quiet;
  }
  const actions = list("actions", d.actions);
  if (actions.length > 0) rule.actions = actions;
  rule.renotify_minutes = int("renotify_minutes", d.renotify, 0, YEAR_MINUTES);
  const max = int("max_renotify", d.maxRenotify, 0, YEAR_MINUTES);
  if (max !== 0) rule.max_renotify = max;
  if (d.investigate) rule.investigate = true;
  if (d.levels.length > 0) {
    rule.escalations = d.levels.map((l, i) => {
      const level: EscalationLevel = { after_minutes: required(`escalations[${i}].after_minutes`, l.after, 1, YEAR_MINUTES) };
      const schedules = list(`escalations[${i}].schedules`, l.schedules);
      if (schedules.length > 0) level.schedules = schedules;
      const accounts = list(`escalations[${i}].accounts`, l.accounts);
      if (accounts.length > 0) level.accounts = accounts;
      const repeat = int(`escalations[${i}].repeat_minutes`, l.repeat, 0, YEAR_MINUTES);
      if (repeat !== 0) level.repeat_minutes = repeat;
      return level;
    });
  }
  return { rule, problems };
}

// Every path the form shows for this draft, containers included.
export function formPaths(d: Draft): string[] {
  const out = ["name", "trigger", "trigger.type", "actions", "renotify_minutes", "max_renotify", "investigate", "escalations"];
  d.actions.forEach((_, i) => out.push(`actions[${i}]`));
  d.levels.forEach((l, i) => {
    out.push(`escalations[${i}]`, `escalations[${i}].after_minutes`, `escalations[${i}].repeat_minutes`);
    out.push(`escalations[${i}].accounts`, `escalations[${i}].schedules`);
    l.accounts.forEach((_, j) => out.push(`escalations[${i}].accounts[${j}]`));
    l.schedules.forEach((_, j) => out.push(`escalations[${i}].schedules[${j}]`));
  });
  if (d.kind === "source_silent") {
    out.push("trigger.sources");
    d.watched.forEach((_, i) => out.push(`trigger.sources[${i}]`));
    if (d.silentMode === "cron") out.push("trigger.cron", "trigger.timezone", "trigger.grace_minutes");
    else out.push("trigger.silent_for_minutes");
  } else {
    out.push("match", "match.min_level", "match.sources", "match.tags", "match.template_contains");
    d.sources.forEach((_, i) => out.push(`match.sources[${i}]`));
    d.tags.forEach((_, i) => out.push(`match.tags[${i}]`));
    out.push("conditions");
    d.conditions.forEach((_, i) => out.push(`conditions[${i}]`, `conditions[${i}].key`, `conditions[${i}].op`, `conditions[${i}].value`));
    if (d.fireAfter) out.push("fire_after", "fire_after.count", "fire_after.window_minutes");
    else out.push("fire_after");
    out.push("identifier_keys", "dedup_window_minutes", "auto_resolve_quiet_minutes");
    d.identifierKeys.forEach((_, i) => out.push(`identifier_keys[${i}]`));
  }
  return out;
}

// Puts each error beside its input. The API names most fields by their
// full path; a few checks name only the last part ("min_level",
// "sources[0]"), which goes to the one input of the form whose path ends
// that way. What fits no single input is given back to be listed apart.
export function placeErrors(fields: Record<string, string>, paths: string[]): { at: Record<string, string>; rest: string[] } {
  const at: Record<string, string> = {};
  const rest: string[] = [];
  const known = new Set(paths);
  for (const [field, message] of Object.entries(fields)) {
    let target: string | undefined = known.has(field) ? field : undefined;
    if (target === undefined) {
      const fits = paths.filter((p) => p.endsWith("." + field));
      if (fits.length === 1) target = fits[0];
    }
    if (target === undefined) rest.push(message);
    else at[target] = at[target] === undefined ? message : `${at[target]} ${message}`;
  }
  return { at, rest };
}
