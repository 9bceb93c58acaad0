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

// The names the query language reads as fields or the level; any other
// "name:value" is a key term on a line's attributes.
const queryFields = new Set(["source", "service", "env", "host", "run", "trace", "project", "level"]);

// The terms of a query as written, split at the separators the query
// language uses, a quoted phrase or value kept whole. Text that would not
// parse is split all the same: the daemon answers its own error for it.
function rawTerms(q: string): string[] {
  const terms: string[] = [];
  let i = 0;
  const sep = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\r";
  while (i < q.length) {
    while (i < q.length && sep(q[i])) i++;
    if (i >= q.length) break;
    const start = i;
    while (i < q.length && !sep(q[i])) {
      if (q[i] === '"') {
        i++;
        while (i < q.length && q[i] !== '"') i += q[i] === "\\" ? 2 : 1;
      }
      i++;
    }
    terms.push(q.slice(start, i));
  }
  return terms;
}

// Whether a term is a key term ("user:42", "-latency:>250"): a name before
// a colon that is no field of the query language.
function isKeyTerm(term: string): boolean {
  const t = term.startsWith("-") ? term.slice(1) : term;
  if (t.startsWith('"')) return false;
  const colon = t.indexOf(":");
  const quote = t.indexOf('"');
  if (colon <= 0 || (quote >= 0 && quote < colon)) return false;
  return !queryFields.has(t.slice(0, colon).toLowerCase());
}

// The query the live tail is sent, and the key terms it leaves out: the
// tail refuses a query holding any (it cannot test a line's attributes as
// lines stream by), so it follows the rest and the page names these.
export function tailableQuery(q: string): { tail: string; refused: string[] } {
  const terms = rawTerms(q);
  const refused = terms.filter(isKeyTerm);
  if (refused.length === 0) return { tail: q, refused };
  return { tail: terms.filter((t) => !isKeyTerm(t)).join(" "), refused };
}
