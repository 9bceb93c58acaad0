// An audit entry's detail with its IDs made readable: an ID that names a
// member of the team is shown as the member's name, an alert's ID links to
// the alert, and everything else stays as the daemon wrote it.
//
//   auditDetailParts("member.role", "7e14c1c2...: member -> admin", (id) => id === "7e14c1c2...")
//   // [{ kind: "account", id: "7e14c1c2..." }, { kind: "text", text: ": member -> admin" }]

export type DetailPart = { kind: "text"; text: string } | { kind: "account"; id: string } | { kind: "alert"; id: string };

const ID = /[0-9a-f]{12,64}/g;

export function auditDetailParts(action: string, detail: string, isMember: (id: string) => boolean): DetailPart[] {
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
