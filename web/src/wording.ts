// A form's own words for the daemon's field errors. The daemon words its
// errors for the API ("ends_at fails a comparison against another field",
// "shift_minutes must be between 1 and 5256000"); beside an input the
// person sees the form's label and unit instead. Each form keeps one table
// in its own module; a field error the table does not know keeps the
// daemon's sentence, made to read like the form's where it names fields.
//
//   const words: Wording = { sentences: { ends_at: { gtfield: "Must be after the start." } }, names: { starts_at: "the start" } };
//   const fields = wordFields(action.error, words);
import type { ApiError } from "./api";

export interface Wording {
  // The sentence for a field, by its path with list indexes written as "[]"
  // ("layers[].shift_minutes") and by the rule that failed; "*" stands for
  // any rule, and for errors that come without one.
  sentences?: Record<string, Record<string, string>>;
  // How the form names a field when a daemon sentence mentions it by key:
  // { starts_at: "the start" } reads "must be after starts_at" as "must be
  // after the start".
  names?: Record<string, string>;
}

function capitalize(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

function escapeRe(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The rule of each failed field, from the answer's field list.
function rulesOf(err: ApiError): Record<string, string> {
  const out: Record<string, string> = {};
  const list = err.body?.fields;
  if (!Array.isArray(list)) return out;
  for (const f of list) {
    if (f !== null && typeof f === "object" && !Array.isArray(f) && typeof f.field === "string" && typeof f.rule === "string") {
      out[f.field] = f.rule;
    }
  }
  return out;
}

// One field's sentence in the form's words.
export function wordField(path: string, rule: string, daemon: string, w: Wording): string {
  const pattern = path.replace(/\[\d+\]/g, "[]");
  const own = w.sentences?.[pattern];
  const chosen = own?.[rule] ?? own?.["*"];
  if (chosen !== undefined) return chosen;
  let text = daemon;
  // The comparisons of the shared validator, in words.
  text = text.replace(/\b([Mm]ust be) >= (-?\d+)/g, "$1 at least $2").replace(/\b([Mm]ust be) <= (-?\d+)/g, "$1 at most $2");
  for (const [key, name] of Object.entries(w.names ?? {})) {
    // The field's own key opening the sentence is written capitalised.
    const lead = new RegExp(`^${escapeRe(capitalize(key))}(?=\\b|\\s)`);
    if (lead.test(text)) text = text.replace(lead, capitalize(name));
    text = text.replace(new RegExp(`(^|[^\\w.])${escapeRe(key)}(?![\\w.\\[])`, "g"), `$1${name}`);
  }
  return text;
}

// The field errors of a failed action in the form's words, by path; an
// action without an error has none.
export function wordFields(err: ApiError | null, w: Wording): Record<string, string> {
  if (err === null) return {};
  const rules = rulesOf(err);
  const out: Record<string, string> = {};
  for (const [path, message] of Object.entries(err.fields)) out[path] = wordField(path, rules[path] ?? "", message, w);
  return out;
}
