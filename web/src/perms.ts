// What the caller may do in a team, from the route rules and the caller's
// permissions that role_api reads. Pages hide what this refuses.
import type { CallerRoles } from "./role_api";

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

// Whether the caller passes the route's rule for an action on one project's
// object (an alert, a rule). A project-limited member is judged, as the
// server judges them, by the role their grant on that project gives, and
// refused without a grant; anyone else as by `can`.
export function canIn(roles: CallerRoles | null, route: string, project: string): boolean {
  if (roles === null) return false;
  const rule = roles.routes[route];
  if (rule === undefined) return false;
  if (roles.projects === null || rule.scope === "team") return can(roles, route);
  if (rule.unrestricted_only) return false;
  const grant = roles.projects.find((g) => g.project === project);
  if (grant === undefined) return false;
  if (rule.permission !== "") {
    const def = roles.role_defs.find((d) => d.id === grant.role);
    return def !== undefined && def.permissions.includes(rule.permission);
  }
  return (rank[grant.role] ?? rank.viewer) >= (rank[rule.min_role] ?? rank.owner);
}

// Whether this daemon serves a route at all, whatever the caller's role:
// the role rules list every served route and only those. A page hides the
// options of a feature the daemon does not serve yet.
export function served(roles: CallerRoles | null, route: string): boolean {
  return roles !== null && roles.routes[route] !== undefined;
}
