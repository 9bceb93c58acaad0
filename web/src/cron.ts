// Five-field cron schedules (minute hour day-of-month month day-of-week) and
// their next firing instants in a time zone, read exactly as the daemon
// reads them, so the runs a rule form previews are the runs the daemon
// expects. Zone offsets come from the browser's Intl time-zone data.
//
//   const runs = nextRuns("0 9 * * mon-fri", "Europe/Berlin", Date.now(), 5);
//
// Day fields follow classic cron: when either field begins with "*" (so
// "*/10" counts as a star) a day must match both fields; when neither does,
// a day matching either fires. A wall time that a zone skips fires at the
// moment of the change; a wall time that repeats fires once, at its first
// pass. Everything here is pure and free of the page.
import { utc, zoneNamed } from "./oncall_timeline.js";

// An expression parseCron refuses; the message is the daemon's own wording
// ("minute: value \"60\" is outside 0-59").
export class CronError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CronError";
  }
}

export interface CronSchedule {
  minute: boolean[]; // index 0 to 59
  hour: boolean[]; // 0 to 23
  dom: boolean[]; // 1 to 31
  month: boolean[]; // 1 to 12
  dow: boolean[]; // 0 Sunday to 6 Saturday (7 is folded into 0)
  domStar: boolean;
  dowStar: boolean;
}

interface Field {
  name: string;
  min: number;
  max: number;
  names: string[]; // names[p] stands for min + p
}

const fields: Field[] = [
  { name: "minute", min: 0, max: 59, names: [] },
  { name: "hour", min: 0, max: 23, names: [] },
  { name: "day of month", min: 1, max: 31, names: [] },
  { name: "month", min: 1, max: 12, names: ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"] },
  { name: "day of week", min: 0, max: 7, names: ["sun", "mon", "tue", "wed", "thu", "fri", "sat"] },
];

const maxExpressionBytes = 128;
// Dates walked: the day before the reading, the date itself and 2928 more,
// enough to reach a February 29 eight years on.
const datesWalked = 2930;
// Wall times this many minutes before the reading are still resolved, so a
// repeated or skipped hour around it is seen.
const wallSlackMinutes = 180;
// The longest length of each month, February counted as 29.
const daysIn = [0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// The daemon's double-quoted form of a text, with backslash escapes.
export function quote(text: string): string {
  let out = '"';
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0;
    switch (ch) {
      case '"': out += '\\"'; break;
      case "\\": out += "\\\\"; break;
      case "\x07": out += "\\a"; break;
      case "\b": out += "\\b"; break;
      case "\f": out += "\\f"; break;
      case "\n": out += "\\n"; break;
      case "\r": out += "\\r"; break;
      case "\t": out += "\\t"; break;
      case "\v": out += "\\v"; break;
      default:
        out += cp < 0x20 || cp === 0x7f ? `\\x${cp.toString(16).padStart(2, "0")}` : ch;
    }
  }
  return out + '"';
}

// The white space that separates fields: Unicode White_Space.
function isSpace(cp: number): boolean {
  return (
    (cp >= 0x09 && cp <= 0x0d) || cp === 0x20 || cp === 0x85 || cp === 0xa0 || cp === 0x1680 ||
    (cp >= 0x2000 && cp <= 0x200a) || cp === 0x2028 || cp === 0x2029 || cp === 0x202f || cp === 0x205f || cp === 0x3000
  );
}

function splitFields(text: string): string[] {
  const out: string[] = [];
  let cur: string | null = null;
  for (const ch of text) {
    if (isSpace(ch.codePointAt(0) ?? 0)) {
      if (cur !== null) out.push(cur);
      cur = null;
    } else {
      cur = (cur ?? "") + ch;
    }
  }
  if (cur !== null) out.push(cur);
  return out;
}

// A decimal integer with an optional sign ("+5", "-0", "07"); null otherwise.
function parseInteger(text: string): number | null {
  if (!/^(?:\+\d+|-?\d+)$/.test(text)) return null;
  return Number(text);
}

function lowerASCII(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function cronValue(f: Field, text: string): number {
  const folded = lowerASCII(text);
  const at = f.names.indexOf(folded);
  if (at >= 0) return f.min + at;
  const v = parseInteger(text);
  if (v === null || v < f.min || v > f.max) throw new CronError(`value ${quote(text)} is outside ${f.min}-${f.max}`);
  return v;
}

function parseField(f: Field, text: string): boolean[] {
  const set: boolean[] = new Array<boolean>(64).fill(false);
  for (const item of text.split(",")) {
    if (item === "") throw new CronError("empty list item");
    let range = item;
    let step = 1;
    let stepped = false;
    const slash = item.indexOf("/");
    if (slash >= 0) {
      range = item.slice(0, slash);
      const stepText = item.slice(slash + 1);
      const s = parseInteger(stepText);
      if (s === null || s <= 0 || s > f.max) throw new CronError(`bad step ${quote(stepText)}`);
      step = s;
      stepped = true;
    }
    let lo: number;
    let hi: number;
    const dash = range.indexOf("-");
    if (range === "*") {
      lo = f.min;
      hi = f.max;
    } else if (dash < 0) {
      lo = cronValue(f, range);
      hi = stepped ? f.max : lo;
    } else {
      lo = cronValue(f, range.slice(0, dash));
      hi = cronValue(f, range.slice(dash + 1));
      if (hi < lo) throw new CronError(`range ${quote(range)} runs backwards`);
    }
    for (let v = lo; v <= hi; v += step) set[v] = true;
  }
  return set;
}

// Parses an expression; throws CronError with the first problem, in field order.
export function parseCron(expression: string): CronSchedule {
  if (new TextEncoder().encode(expression).length > maxExpressionBytes) {
    throw new CronError(`longer than ${maxExpressionBytes} bytes`);
  }
  const parts = splitFields(expression);
  if (parts.length !== 5) {
    throw new CronError(`has ${parts.length} fields, want 5 (minute hour day-of-month month day-of-week)`);
  }
  const sets = parts.map((text, i) => {
    try {
      return parseField(fields[i], text);
    } catch (e) {
      throw new CronError(`${fields[i].name}: ${(e as Error).message}`);
    }
  });
  const s: CronSchedule = {
    minute: sets[0],
    hour: sets[1],
    dom: sets[2],
    month: sets[3],
    dow: sets[4],
    domStar: parts[2].startsWith("*"),
    dowStar: parts[4].startsWith("*"),
  };
  if (s.dow[7]) {
    s.dow[7] = false;
    s.dow[0] = true;
  }
  if (!canFire(s)) throw new CronError("never fires: no month has that day");
  return s;
}

function canFire(s: CronSchedule): boolean {
  if (!s.domStar && !s.dowStar) return true;
  for (let m = 1; m <= 12; m++) {
    if (!s.month[m]) continue;
    for (let d = 1; d <= daysIn[m]; d++) if (s.dom[d]) return true;
  }
  return false;
}

// Calendar of a day number (days since 1970-01-01, UTC).
function civil(day: number): { month: number; dom: number; weekday: number } {
  const t = new Date(day * 86400000);
  return { month: t.getUTCMonth() + 1, dom: t.getUTCDate(), weekday: t.getUTCDay() };
}

// Whether the schedule fires on the day `day` (days since 1970-01-01).
export function dayMatches(s: CronSchedule, day: number): boolean {
  const c = civil(day);
  if (!s.month[c.month]) return false;
  const inDom = s.dom[c.dom];
  const inDow = s.dow[c.weekday];
  if (s.domStar || s.dowStar) return inDom && inDow;
  return inDom || inDow;
}

// Whether this browser knows the zone, so runs can be computed in it.
export function zoneKnown(zone: string): boolean {
  return zone !== "" && zoneNamed(zone) !== null;
}

// The zone's offset from UTC in seconds at Unix second `s` (east positive).
function offsetAt(zone: string, s: number): number {
  return (zoneNamed(zone) ?? utc).offsetAt(s);
}

// The first instant, searched forward from `from` (Unix seconds) for at most
// 48 hours by bisection to the nanosecond as the daemon does, at which the
// zone's offset is `wanted`; answered in whole seconds.
function firstInstantAtOffset(zone: string, from: number, wanted: number): number {
  if (offsetAt(zone, from) === wanted) return from;
  let low = 0;
  let high = 48 * 3600 * 1e9; // nanoseconds after `from`, exact in a double
  while (high - low > 1) {
    const mid = low + Math.floor((high - low) / 2);
    if (offsetAt(zone, from + Math.floor(mid / 1e9)) === wanted) high = mid;
    else low = mid;
  }
  return from + Math.floor(high / 1e9);
}

// The Unix second at which wall time hour:minute of `day` happens in the
// zone: the first pass of a repeated time, the change for a skipped one.
export function resolveWall(zone: string, day: number, hour: number, minute: number): number {
  const w = day * 86400 + hour * 3600 + minute * 60;
  const o1 = offsetAt(zone, w - 86400);
  const o2 = offsetAt(zone, w + 86400);
  const wantDom = civil(day).dom;
  let best: number | null = null;
  for (const o of [o1, o2]) {
    const cand = w - o;
    const local = cand + offsetAt(zone, cand);
    const localDay = Math.floor(local / 86400);
    const inDay = local - localDay * 86400;
    if (civil(localDay).dom !== wantDom || Math.floor(inDay / 3600) !== hour || Math.floor((inDay % 3600) / 60) !== minute) continue;
    if (best === null || cand < best) best = cand;
  }
  if (best !== null) return best;
  return firstInstantAtOffset(zone, w - o1 - 12 * 3600, o2);
}

function indexes(set: boolean[], lo: number, hi: number): number[] {
  const out: number[] = [];
  for (let v = lo; v <= hi; v++) if (set[v]) out.push(v);
  return out;
}

// The earliest firing instant strictly after `afterMs` (milliseconds since
// the epoch), in milliseconds; null when none lies within 2930 days.
export function nextRun(s: CronSchedule, afterMs: number, zone: string): number | null {
  const afterS = Math.floor(afterMs / 1000);
  const local = afterS + offsetAt(zone, afterS);
  const readDay = Math.floor(local / 86400);
  const floorMinute = readDay * 1440 + Math.floor((local - readDay * 86400) / 60) - wallSlackMinutes;
  const hours = indexes(s.hour, 0, 23);
  const minutes = indexes(s.minute, 0, 59);
  for (let i = 0, day = readDay - 1; i < datesWalked; i++, day++) {
    if (!dayMatches(s, day)) continue;
    const base = day * 1440;
    for (const h of hours) {
      for (const m of minutes) {
        if (base + h * 60 + m < floorMinute) continue;
        const at = resolveWall(zone, day, h, m);
        if (at > afterS) return at * 1000;
      }
    }
  }
  return null;
}

// Up to `count` firing instants after `fromMs`, in milliseconds. Throws
// CronError for an expression the daemon would refuse.
export function nextRuns(expression: string, zone: string, fromMs: number, count: number): number[] {
  const s = parseCron(expression);
  const out: number[] = [];
  let t = fromMs;
  while (out.length < count) {
    const next = nextRun(s, t, zone);
    if (next === null) break;
    out.push(next);
    t = next;
  }
  return out;
}
