// What the caller may do in a team, from the route rules and the caller's
// permissions that GET /v1/roles exports. Pages hide what this refuses.
import type { CallerRoles } from "./api";

const rank: Record<string, number> = { viewer: 1, responder: 2, member: 3, admin: 4, owner: 5 };

// Whether the caller passes the rule of the route "METHOD /path/{param}".
// A route the table does not know is refused: the server would refuse it too.
export function can(roles: CallerRoles | null, route: string): boolean {
  if (roles === null) return false;
  const rule = roles.routes[route];
  if (rule === undefined) return false;
  if (rule.unrestricted_only && roles.projects !== null) return false;
  if (rule.permission !== "") return roles.permissions.includes(rule.permission);
  // A rule without a permission is decided by rank; a custom role ranks as
  // the least built-in role, which is what every member is at least.
  const mine = rank[roles.role] ?? rank.viewer;
  return mine >= (rank[rule.min_role] ?? rank.owner);
}
