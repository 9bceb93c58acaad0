// Who is on call, worked out in the browser the way the daemon works it out,
// so the page can draw the coming weeks although the API only answers "who
// is on call now". A schedule is a stack of layers, the bottom one first;
// each layer rotates its participants through shifts counted in wall-clock
// minutes of the schedule's zone from its rotation start, may be limited to
// a daily window on chosen weekdays, and covers the layers below it whenever
// it has someone. An active override beats every layer, the most recently
// created one first.
//
// The zone helpers at the top are shared with the maintenance page: the
// offset of a named IANA zone at an instant (from the browser's own zone
// data), the wall-clock reading of an instant in it, and the way back from
// a local date and time to an instant. Wall times are "local seconds", the
// same count as if the wall reading were UTC.
//
// Instants are Unix seconds. Hand-overs whose wall time the clocks skip can
// fall a nanosecond after a whole second; such an instant is written as the
// second plus NANO, which orders the same against every whole second.

export interface Zone {
  // The name the zone goes by ("UTC" for the fallback).
  readonly name: string;
  // Offset from UTC in seconds at the instant, east positive. Offsets
  // change on whole seconds, so the instant is floored to its second.
  offsetAt(t: number): number;
}

const DAY = 86400;

function floorMod(a: number, n: number): number {
  return ((a % n) + n) % n;
}

export const utc: Zone = { name: "UTC", offsetAt: () => 0 };

const zones = new Map<string, Zone | null>();

// The zone of that name, or null when the browser does not know it. Names
// are looked up as the browser reads them: legacy names ("US/Eastern") and
// other letter cases resolve.
export function zoneNamed(name: string): Zone | null {
  if (name === "UTC" || name === "") return utc;
  const known = zones.get(name);
  if (known !== undefined) return known;
  let made: Zone | null = null;
  try {
    const fmt = new Intl.DateTimeFormat("en-US", {
      timeZone: name,
      hourCycle: "h23",
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
      era: "short",
    });
    const cache = new Map<number, number>();
    made = {
      name,
      offsetAt(t: number): number {
        const s = Math.floor(t);
        const hit = cache.get(s);
        if (hit !== undefined) return hit;
        const parts: Record<string, string> = {};
        for (const p of fmt.formatToParts(new Date(s * 1000))) parts[p.type] = p.value;
        let year = Number(parts.year);
        if (parts.era === "BC" || parts.era === "B") year = 1 - year;
        const wall = Date.UTC(year, Number(parts.month) - 1, Number(parts.day), Number(parts.hour), Number(parts.minute), Number(parts.second));
        // Date.UTC reads years 0 to 99 as 1900 to 1999.
        const fixed = year >= 0 && year < 100 ? new Date(wall).setUTCFullYear(year) : wall;
        const off = Math.round(fixed / 1000) - s;
        if (cache.size > 50000) cache.clear();
        cache.set(s, off);
        return off;
      },
    };
  } catch {
    made = null;
  }
  zones.set(name, made);
  return made;
}

// The wall-clock reading of instant t in the zone, in local seconds.
export function toLocal(zone: Zone, t: number): number {
  const s = Math.floor(t);
  return s + zone.offsetAt(s);
}

// Minute of the local day (0 to 1439) of a wall time in local seconds.
export function minuteOfDay(local: number): number {
  return Math.floor(floorMod(Math.floor(local), DAY) / 60);
}

// Weekday of a wall time in local seconds, 0 Sunday to 6 Saturday.
export function weekday(local: number): number {
  // 1 January 1970 was a Thursday.
  return floorMod(Math.floor(local / DAY) + 4, 7);
}

// "YYYY-MM-DDTHH:MM" of a wall time in local seconds.
export function wallText(local: number): string {
  const d = new Date(Math.floor(local) * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getUTCFullYear()).padStart(4, "0")}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}T${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

// The wall time of a "YYYY-MM-DDTHH:MM" text (seconds allowed), in local
// seconds, or null when the text is not a real local date and time.
export function parseWall(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (m === null) return null;
  const [y, mo, d, h, mi, s] = [Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return null;
  const date = new Date(0);
  date.setUTCFullYear(y, mo - 1, d);
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return null;
  return Math.floor(date.getTime() / 1000 / DAY) * DAY + h * 3600 + mi * 60 + s;
}

// The instant a local wall time names in the zone. In a repeated hour the
// first pass; in a skipped hour the instant that reads as the wall time
// moved later by the gap (02:30 when the clocks jump from 02:00 to 03:00
// becomes 03:30).
export function resolveWall(zone: Zone, local: number): number {
  const n = Math.floor(local);
  const o1 = zone.offsetAt(n - DAY);
  const o2 = zone.offsetAt(n + DAY);
  const candidates = [n - o1, n - o2].filter((t) => toLocal(zone, t) === n).sort((a, b) => a - b);
  return candidates.length > 0 ? candidates[0] : n - o1;
}

// The zone the browser runs in, for defaults.
export function browserZoneName(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

// Zone names to suggest in a zone field: the browser's list, with UTC and
// the browser's own zone (which the list may spell another way, as
// Asia/Calcutta for Asia/Kolkata) always in it.
export function zoneNames(): string[] {
  let list: string[] = [];
  try {
    list = (Intl as unknown as { supportedValuesOf?: (k: string) => string[] }).supportedValuesOf?.("timeZone") ?? [];
  } catch {
    list = [];
  }
  const own = browserZoneName();
  const extra = ["UTC", own].filter((z, i, all) => !list.includes(z) && all.indexOf(z) === i);
  return [...extra, ...list];
}

// The zone a typed text stands for: the name itself in any letter case, or
// the one zone whose last part is the text ("new york" for
// America/New_York). Null when no single zone fits.
export function zoneFor(text: string, names: readonly string[]): string | null {
  const t = text.trim().toLowerCase().replace(/ /g, "_");
  if (t === "") return null;
  const exact = names.find((n) => n.toLowerCase() === t);
  if (exact !== undefined) return exact;
  const byCity = names.filter((n) => n.toLowerCase().split("/").pop() === t);
  return byCity.length === 1 ? byCity[0] : null;
}

// ---- Who is on call ----

export const NANO = 1e-6;

// Wall times and instants further than this from 1970 are never reached.
const LIMIT = 9_000_000_000;

export interface Restriction {
  start_minute?: number;
  end_minute?: number;
  days?: number[];
}

export interface Layer {
  name?: string;
  participants: string[];
  rotation_start: number;
  shift_minutes: number;
  restriction?: Restriction;
}

export interface Schedule {
  name?: string;
  timezone?: string;
  layers?: Layer[];
}

export interface Override {
  id: string;
  account_id: string;
  starts_at: number;
  ends_at: number;
  created_at: number;
}

export interface OnCall {
  on_call: boolean;
  account_id: string;
  // "override", or the label of the layer that answered; empty for nobody.
  via: string;
}

const nobody: OnCall = { on_call: false, account_id: "", via: "" };

// The zone a schedule is read in: UTC when it names none or one that does
// not resolve.
export function scheduleZone(s: Schedule): Zone {
  if (s.timezone === undefined || s.timezone === "") return utc;
  return zoneNamed(s.timezone) ?? utc;
}

export function layerLabel(layer: Layer, index: number): string {
  return layer.name !== undefined && layer.name !== "" ? layer.name : `layer ${index + 1}`;
}

function daysMatch(r: Restriction, day: number): boolean {
  return r.days === undefined || r.days.length === 0 || r.days.includes(day);
}

// Whether the daily window is open at a wall time (local seconds). A window
// past midnight belongs to the day it opened on.
export function activeAt(r: Restriction, local: number): boolean {
  const start = r.start_minute ?? 0;
  const end = r.end_minute ?? 0;
  const m = minuteOfDay(local);
  const d = weekday(local);
  if (start === 0 && end === 0) return daysMatch(r, d);
  if (start < end) return start <= m && m < end && daysMatch(r, d);
  if (m >= start) return daysMatch(r, d);
  if (m < end) return daysMatch(r, (d + 6) % 7);
  return false;
}

// The instant of wall time `wall`: read it as UTC, take the offset there
// (o1), then the offset at that reading minus o1 (o2), and subtract o2.
function civil(zone: Zone, wall: number): number {
  const o1 = zone.offsetAt(wall);
  const o2 = zone.offsetAt(wall - o1);
  return wall - o2;
}

// The first instant from `from` (at most 48 hours on) at which the zone's
// offset is `wanted`; `from` plus NANO when it already is.
function firstInstantAtOffset(zone: Zone, from: number, wanted: number): number {
  if (zone.offsetAt(from) === wanted) return from + NANO;
  let low = Math.floor(from);
  let high = low + 48 * 3600;
  if (zone.offsetAt(high) !== wanted) return from + 48 * 3600;
  while (high - low > 1) {
    const mid = Math.floor((low + high) / 2);
    if (zone.offsetAt(mid) === wanted) high = mid;
    else low = mid;
  }
  return high;
}

// When shift k of the layer begins: the rotation start's wall reading plus
// k shifts of wall-clock minutes. A hand-over whose wall time the clocks
// skip happens where the zone's new offset begins. Infinity beyond reach.
export function boundary(layer: Layer, zone: Zone, startLocal: number, k: number): number {
  const secs = k * layer.shift_minutes * 60 + startLocal;
  if (!Number.isFinite(secs) || secs > LIMIT) return Infinity;
  const at = civil(zone, secs);
  if (minuteOfDay(toLocal(zone, at)) === minuteOfDay(secs)) return at;
  return firstInstantAtOffset(zone, at, zone.offsetAt(at + 6 * 3600));
}

// The number of the shift running at t, from 0; null before the rotation
// starts. Requires shift_minutes above 0.
export function shiftsElapsed(layer: Layer, t: number, zone: Zone): number | null {
  const tSecs = Math.floor(t);
  if (tSecs < layer.rotation_start) return null;
  if (layer.rotation_start < -LIMIT) return null;
  const startLocal = toLocal(zone, layer.rotation_start);
  let n = 0;
  if (layer.shift_minutes <= LIMIT / 60) n = Math.floor((tSecs - layer.rotation_start) / (layer.shift_minutes * 60));
  while (boundary(layer, zone, startLocal, n + 1) <= t) n++;
  while (n > 0 && boundary(layer, zone, startLocal, n) > t) n--;
  return n;
}

function layerOnCallAt(layer: Layer, t: number, local: number, zone: Zone): string | null {
  if (layer.participants.length === 0 || !(layer.shift_minutes > 0)) return null;
  if (layer.restriction !== undefined && layer.restriction !== null && !activeAt(layer.restriction, local)) return null;
  const n = shiftsElapsed(layer, t, zone);
  if (n === null) return null;
  return layer.participants[n % layer.participants.length];
}

// Who is on call at t by the layers alone: the last layer that has someone.
export function onCallAt(s: Schedule, t: number): OnCall {
  const zone = scheduleZone(s);
  const local = toLocal(zone, t);
  const layers = s.layers ?? [];
  for (let i = layers.length - 1; i >= 0; i--) {
    const who = layerOnCallAt(layers[i], t, local, zone);
    if (who !== null) return { on_call: true, account_id: who, via: layerLabel(layers[i], i) };
  }
  return nobody;
}

// The override in force at t: of those that have begun and not ended (in
// whole seconds), the one created last. The API's list does not say which
// of two created in the same second came later; the later in the list wins.
export function activeOverride(overrides: Override[], t: number): Override | null {
  const at = Math.floor(t);
  let best: Override | null = null;
  for (const o of overrides) {
    if (o.starts_at > at || o.ends_at <= at) continue;
    if (best === null || o.created_at >= best.created_at) best = o;
  }
  return best;
}

// Who is on call at t, overrides first.
export function resolve(s: Schedule, overrides: Override[], t: number): OnCall {
  const o = activeOverride(overrides, t);
  if (o !== null) return { on_call: true, account_id: o.account_id, via: "override" };
  return onCallAt(s, t);
}

export interface Segment {
  start: number;
  end: number;
  account_id: string;
  via: string;
}

// Cap on the hand-overs one layer may add to a picture.
const MAX_STEPS = 50000;

// The stretches between from and to in which one person is on call through
// one layer or an override, in order; stretches with nobody on call are
// left out. Who is on call can only change at a hand-over, at the start of
// a rotation, at an override's start or end, where a daily window opens or
// closes, at a local midnight or where the zone's offset changes, so the
// answer is asked at each such instant and holds until the next.
export function timeline(s: Schedule, overrides: Override[], from: number, to: number): Segment[] {
  const zone = scheduleZone(s);
  const points = new Set<number>([from]);
  const add = (t: number) => {
    if (t > from && t < to) points.add(t);
  };
  for (const o of overrides) {
    add(o.starts_at);
    add(o.ends_at);
  }

  // Pieces of constant offset, found by sampling every quarter hour.
  const pieces: { start: number; end: number; offset: number }[] = [];
  {
    let start = from;
    let offset = zone.offsetAt(from);
    for (let t = Math.floor(from) + 900; ; t += 900) {
      const probe = Math.min(t, Math.ceil(to));
      const off = zone.offsetAt(probe);
      if (off !== offset) {
        const change = firstInstantAtOffset(zone, probe - 900, off);
        const at = Math.floor(change);
        pieces.push({ start, end: at, offset });
        add(at);
        start = at;
        offset = off;
      }
      if (probe >= to) break;
    }
    pieces.push({ start, end: to, offset });
  }

  const layers = s.layers ?? [];
  for (const layer of layers) {
    if (layer.participants.length === 0 || !(layer.shift_minutes > 0)) continue;
    add(layer.rotation_start);
    const startLocal = toLocal(zone, layer.rotation_start);
    const n0 = shiftsElapsed(layer, from, zone);
    for (let k = n0 === null ? 1 : n0 + 1, steps = 0; steps < MAX_STEPS; k++, steps++) {
      const b = boundary(layer, zone, startLocal, k);
      if (b >= to) break;
      add(b);
    }
    const r = layer.restriction;
    if (r === undefined || r === null) continue;
    for (const piece of pieces) {
      const firstDay = Math.floor((piece.start + piece.offset) / 86400) - 1;
      const lastDay = Math.floor((piece.end + piece.offset) / 86400) + 1;
      for (let day = firstDay; day <= lastDay; day++) {
        for (const minute of [0, r.start_minute ?? 0, r.end_minute ?? 0]) {
          const t = day * 86400 + minute * 60 - piece.offset;
          if (t > piece.start && t < piece.end) add(t);
        }
      }
    }
  }

  const sorted = [...points].sort((a, b) => a - b);
  const out: Segment[] = [];
  for (let i = 0; i < sorted.length; i++) {
    const start = sorted[i];
    const end = i + 1 < sorted.length ? sorted[i + 1] : to;
    const who = resolve(s, overrides, start);
    if (!who.on_call) continue;
    const last = out[out.length - 1];
    if (last !== undefined && last.end === start && last.account_id === who.account_id && last.via === who.via) last.end = end;
    else out.push({ start, end, account_id: who.account_id, via: who.via });
  }
  return out;
}

// ---- Refusals of a schedule ----

// Places the sentences of a refused schedule beside the fields they are
// about: the server names the layer by its position and the field by its
// key ("schedule \"x\": layer 1: shift_minutes must be ..."), and the
// participant checks name the account.
export function scheduleFieldErrors(
  sentences: string[],
  layers: { participants: string[] }[],
  nameOf: (id: string) => string = (id) => id,
): { fields: Record<string, string>; rest: string[] } {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  const put = (path: string, text: string, asWritten = false) => {
    // A sentence that opens with a body key ("shift_minutes must ...") or
    // an account ID keeps it as written.
    const t = asWritten || /^\w+_\w+/.test(text) ? text : text.length > 0 ? text[0].toUpperCase() + text.slice(1) : text;
    fields[path] = fields[path] !== undefined ? `${fields[path]} ${t}` : t;
  };
  for (const sentence of sentences) {
    if (sentence === "every schedule needs a name") {
      put("name", "Every schedule needs a name.");
      continue;
    }
    const account = /^account ("(?:[^"\\]|\\.)*") (is not a member of this tenant|is a viewer, and viewers cannot be on call)$/.exec(sentence);
    if (account !== null) {
      let id = "";
      try {
        id = JSON.parse(account[1]) as string;
      } catch {
        id = account[1].slice(1, -1);
      }
      const i = layers.findIndex((l) => l.participants.includes(id));
      const why = account[2].startsWith("is a viewer") ? "is a viewer, and viewers cannot be on call." : "is not a member of this team.";
      if (i >= 0) put(`layers[${i}].participants`, `${nameOf(id)} ${why}`, true);
      else rest.push(sentence);
      continue;
    }
    const m = /^schedule "(?:[^"\\]|\\.)*": (.*)$/.exec(sentence);
    if (m === null) {
      rest.push(sentence);
      continue;
    }
    const text = m[1];
    const layer = /^layer (\d+)(?::)? (.*)$/.exec(text);
    if (layer === null) {
      if (text.startsWith("name exceeds")) put("name", `Name ${text.slice(5)}.`);
      else if (text.startsWith("unknown timezone")) put("timezone", `${text}.`);
      else rest.push(text);
      continue;
    }
    const base = `layers[${layer[1]}]`;
    const what = layer[2];
    let key = "";
    if (what.startsWith("name exceeds")) key = "name";
    else if (what.includes("participant")) key = "participants";
    else if (what.startsWith("shift_minutes")) key = "shift_minutes";
    else if (what.startsWith("rotation_start")) key = "rotation_start";
    else if (what.startsWith("restriction")) key = "restriction";
    if (key === "") rest.push(text);
    else put(`${base}.${key}`, `${what}.`);
  }
  return { fields, rest };
}
