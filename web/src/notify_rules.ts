// The pure rules behind the notification, member and account pages: how
// the integration checks' sentences land beside their fields, what to say
// about a switched-off or failing endpoint and a refused destination,
// which roles the caller may hand out, when a role change asks for the
// password again, and what deleting an account does to each of its teams.
import type { CallerRoles } from "./role_api";

// "deploy, alert.firing , " -> ["deploy", "alert.firing"].
export function parseEvents(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// The integration checks answer 422 with a list of sentences, each about
// one key ("webhook_url must be an http or https URL"). Each is put beside
// the field it names; the others stay the form's general message.
const sentenceFields: [RegExp, string][] = [
  [/^webhook_url\b/, "webhook_url"],
  [/^url\b/, "url"],
  [/^secret\b/, "secret"],
  [/^token\b/, "token"],
  [/^chat_id\b/, "chat_id"],
  [/^name\b/, "name"],
  [/^(too many events|event name)/, "events"],
];

export function fieldsOfSentences(sentences: string[]): { fields: Record<string, string>; rest: string[] } {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const s of sentences) {
    const text = s.length > 0 ? s[0].toUpperCase() + s.slice(1) : s;
    const hit = sentenceFields.find(([re]) => re.test(s));
    if (hit === undefined) rest.push(text);
    else fields[hit[1]] = fields[hit[1]] !== undefined ? `${fields[hit[1]]} ${text}` : text;
  }
  return { fields, rest };
}

export interface EndpointHealth {
  enabled: boolean;
  last_error: string;
  consecutive_failures: number;
}

// The sentence beside a switched-off or failing endpoint; null for a
// healthy one. The daemon switches an endpoint off after a run of failed
// deliveries and keeps the streak and the last error; a hand switch-off
// (or a departing member's) leaves no streak.
export function healthText(e: EndpointHealth): string | null {
  if (!e.enabled) {
    if (e.consecutive_failures > 0 && e.last_error !== "") {
      return `Switched off after ${e.consecutive_failures} failed deliveries in a row. Last error: ${e.last_error}`;
    }
    if (e.last_error !== "") return `Switched off. Last error: ${e.last_error}`;
    return "Switched off: nothing is sent until it is enabled again.";
  }
  if (e.consecutive_failures > 0) {
    const n = e.consecutive_failures;
    const last = e.last_error !== "" ? `. Last error: ${e.last_error}` : "";
    return `${n} failed deliver${n === 1 ? "y" : "ies"} in a row${last}. It is switched off after repeated failures.`;
  }
  return null;
}

// The guarded outbound client's refusal, as the daemon words it in a test
// send's answer and an endpoint's last error.
const REFUSED_ADDRESS = "refusing to connect: the host does not resolve, or resolves to a blocked address";

// What to do about that refusal, said beside it; null for any other error.
// Only loopback receivers can be let through, by the operator.
export function refusedAddressHint(error: string | undefined): string | null {
  if (error === undefined || !error.includes(REFUSED_ADDRESS)) return null;
  return (
    "Deliveries go only to public addresses. A receiver on the daemon's own machine (127.0.0.1 or ::1) is reached only " +
    "when the operator starts the daemon with --unsafe-loopback-webhooks, for development; private network addresses " +
    "are always refused. The same error is given for a host name that does not resolve."
  );
}

// Whether the caller's role may hand out `role`: only an owner gives
// owner, and a role is given only by one holding all its permissions. The
// server decides; this only hides what it would refuse.
export function mayGrant(roles: CallerRoles, role: string): boolean {
  if (role === "owner") return roles.role === "owner";
  const def = roles.role_defs.find((r) => r.id === role);
  if (def === undefined) return false;
  return def.permissions.every((perm) => roles.permissions.includes(perm));
}

// Whether the caller outranks a member: may grant the member's role and
// the role of each of the member's project grants.
export function outranks(roles: CallerRoles, m: { role: string; projects: { role: string }[] | null }): boolean {
  return mayGrant(roles, m.role) && (m.projects ?? []).every((g) => mayGrant(roles, g.role));
}

// Granting the owner role, or one that manages members, asks the granter
// for their password again; so does demoting an owner.
export function roleChangeNeedsPassword(roles: CallerRoles, from: string, to: string): boolean {
  if (from === to) return false;
  if (from === "owner" || to === "owner") return true;
  const def = roles.role_defs.find((r) => r.id === to);
  return def !== undefined && def.permissions.includes("members:write");
}

// What deleting the account does to one team, worked out from its member
// list before anything is sent: the server deletes a team the account is
// alone in, refuses while the account is the last owner of a team with
// other members, and otherwise takes the account out of the team. Without
// the list (a role that may not read it) an owner's outcome stays open.
export type TeamFate = "erased" | "blocked" | "leaves" | "unknown";

export function teamFate(me: string, myRole: string, members: { account_id: string; role: string }[] | null): TeamFate {
  if (members === null) return myRole === "owner" ? "unknown" : "leaves";
  const others = members.filter((m) => m.account_id !== me);
  if (others.length === 0) return "erased";
  if (myRole === "owner" && !others.some((m) => m.role === "owner")) return "blocked";
  return "leaves";
}
