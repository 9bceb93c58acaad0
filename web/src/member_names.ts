// The names pages show for the account IDs the API answers with (alert
// reporters, incident owners, key owners, audit actors), read from the
// team's members where the caller may list them. member_api stays free of
// UI imports; this hook is its page-side half.
import { useMemo } from "preact/hooks";
import { listMembersIf, MEMBER_ROUTES, memberNames } from "./member_api";
import { can } from "./perms";
import { useLoad } from "./ui";
import type { TeamContext } from "./pages/teams";

// Account IDs named by their members' names, read once per team. Empty
// until the list is read, and for a caller who may not list the members
// (their pages show the IDs). A list that was read is never empty: it
// holds the caller.
export function useMemberNames(team: TeamContext): Map<string, string> {
  const allowed = can(team.roles, MEMBER_ROUTES.list);
  const load = useLoad(() => listMembersIf(allowed, team.tid), [team.tid, allowed]);
  return useMemo(() => memberNames(load.data), [load.data]);
}
