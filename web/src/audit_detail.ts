// An audit entry's detail with its IDs made readable: an ID that names a
// member of the team is shown as the member's name, an alert's ID links to
// the alert, a status page, component or phase is named by its page, an
// incident reference links to the incident and names the entry or alert
// it was about, and everything else stays as the daemon wrote it.
//
//   auditDetailParts("member.role", "7e14c1c2...: member -> admin", (id) => id === "7e14c1c2...")
//   // [{ kind: "account", id: "7e14c1c2..." }, { kind: "text", text: ": member -> admin" }]
//   auditDetailParts("incident.entry.create", "INC-1/99b01cf3...", () => false)
//   // [{ kind: "incident", number: 1 }, { kind: "entry", number: 1, id: "99b01cf3..." }]

export type DetailPart =
  | { kind: "text"; text: string }
  | { kind: "account"; id: string }
  | { kind: "alert"; id: string }
  | { kind: "status_page"; id: string }
  | { kind: "component"; page: string; id: string }
  | { kind: "phase"; component: string; id: string }
  | { kind: "incident"; number: number }
  | { kind: "entry"; number: number; id: string };

const HEX = /^[0-9a-f]{1,64}$/;

// The details whose shape the action fixes: a status page's ID, a
// component's page and ID, a phase's component and ID, or an incident
// reference ("INC-" and the number) alone, followed by "/" and an entry
// or alert ID, or by a blank and a resolution's reason. Null when the
// detail does not have its action's shape.
function shapedParts(action: string, detail: string): DetailPart[] | null {
  const pair = (): [string, string] | null => {
    const [a, b, ...rest] = detail.split("/");
    return rest.length === 0 && b !== undefined && HEX.test(a) && HEX.test(b) ? [a, b] : null;
  };
  if (action.startsWith("status_page.")) return HEX.test(detail) ? [{ kind: "status_page", id: detail }] : null;
  if (action.startsWith("status_component.")) {
    const ids = pair();
    return ids === null ? null : [{ kind: "component", page: ids[0], id: ids[1] }];
  }
  if (action.startsWith("status_phase.")) {
    const ids = pair();
    return ids === null ? null : [{ kind: "phase", component: ids[0], id: ids[1] }];
  }
  if (!action.startsWith("incident.")) return null;
  const m = /^INC-([0-9]{1,18})(?:([/ ])(.*))?$/s.exec(detail);
  if (m === null) return null;
  const number = Number(m[1]);
  const parts: DetailPart[] = [{ kind: "incident", number }];
  const [, , sep, rest] = m;
  if (sep === "/" && HEX.test(rest) && action.startsWith("incident.entry.")) parts.push({ kind: "entry", number, id: rest });
  else if (sep === "/" && HEX.test(rest) && action === "incident.alerts.detach") parts.push({ kind: "alert", id: rest });
  else if (sep !== undefined) parts.push({ kind: "text", text: sep + rest });
  return parts;
}

const ID = /[0-9a-f]{12,64}/g;

export function auditDetailParts(action: string, detail: string, isMember: (id: string) => boolean): DetailPart[] {
  const shaped = shapedParts(action, detail);
  if (shaped !== null) return shaped;
  const parts: DetailPart[] = [];
  let at = 0;
  const text = (t: string) => {
    if (t === "") return;
    const last = parts[parts.length - 1];
    if (last !== undefined && last.kind === "text") last.text += t;
    else parts.push({ kind: "text", text: t });
  };
  for (const m of detail.matchAll(ID)) {
    const id = m[0];
    const start = m.index ?? 0;
    const before = detail.slice(at, start);
    // Only a whole word: part of a longer token (a hash in a URL) is text.
    const whole = (start === 0 || /[^0-9a-z]/i.test(detail[start - 1])) && (start + id.length === detail.length || /[^0-9a-z]/i.test(detail[start + id.length]));
    if (!whole) continue;
    if (isMember(id)) {
      text(before);
      parts.push({ kind: "account", id });
    } else if ((action.startsWith("alert.") && start === 0 && id.length === detail.length) || before.endsWith("alert=")) {
      text(before.endsWith("alert=") ? before.slice(0, -"alert=".length) : before);
      parts.push({ kind: "alert", id });
    } else {
      continue;
    }
    at = start + id.length;
  }
  text(detail.slice(at));
  return parts;
}

// An incident entry's first words, to name it by: its title, else the
// start of its text with the commonest Markdown marks (emphasis, code,
// headings, quotes, links) left out.
export function entryWords(title: string | undefined, markdown: string): string {
  const text =
    title !== undefined && title.trim() !== ""
      ? title.trim()
      : markdown
          .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
          .replace(/\*\*|__|~~|`/g, "")
          .replace(/(^|[^\w])[*_]([^*_\s](?:[^*_]*[^*_\s])?)[*_](?![\w])/g, "$1$2")
          .replace(/^\s*(?:#+|>)\s*/gm, "")
          .replace(/\s+/g, " ")
          .trim();
  return text.length > 60 ? `${text.slice(0, 59)}…` : text;
}
