// Writing terms of the log query language from values a page holds (a
// facet's value, a level), so a click can add a term to the query box.

// A value as the query language reads it: bare when it has no separator,
// quote or backslash, else quoted with its quotes and backslashes escaped.
export function queryValue(v: string): string {
  if (v !== "" && !/[\s"\\]/.test(v)) return v;
  return `"${v.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`;
}

// The query with one more term, unless it already holds that term.
export function addTerm(q: string, term: string): string {
  const parts = q.split(/[ \t\r\n]+/).filter((s) => s !== "");
  if (parts.includes(term)) return q;
  return q.trim() === "" ? term : `${q.trim()} ${term}`;
}

// The word of a level's class: 100 debug, 200 info, 300 warn, 400 error,
// 500 and above critical.
export function levelWord(level: number): string {
  if (level >= 500) return "critical";
  if (level >= 400) return "error";
  if (level >= 300) return "warn";
  if (level >= 200) return "info";
  return "debug";
}

// The character index under which a byte offset of the query falls, for a
// caret under the place the daemon names (its offsets count UTF-8 bytes).
export function charAtByte(q: string, offset: number): number {
  const bytes = new TextEncoder().encode(q);
  return new TextDecoder().decode(bytes.slice(0, Math.min(Math.max(offset, 0), bytes.length))).length;
}
